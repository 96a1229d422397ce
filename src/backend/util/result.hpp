// util/: small pieces every layer uses: results, system error texts, descriptors, UTF-8, channels.
//
// Failures are values: every operation that can fail returns its result or the finished,
// user-facing text of what went wrong.
#pragma once

#include <expected>
#include <string>

namespace vessik {

template <class T>
using Result = std::expected<T, std::string>;

using Outcome = Result<void>;

inline std::unexpected<std::string> fail(std::string text) {
    return std::unexpected(std::move(text));
}

}  // namespace vessik
