// A result as readable text for comparisons in tests.
#pragma once

#include <expected>
#include <string>

namespace vessik::testing {

// "ok", or the error text.
template <class T>
std::string outcome_text(const std::expected<T, std::string>& result) {
    return result ? std::string("ok") : result.error();
}

}  // namespace vessik::testing
