// Looking a request's path up in the asset table and decompressing what it finds.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "backend/util/result.hpp"

namespace vessik::shell {

struct ServedFile {
    std::string body;
    std::string content_type;
};

// The content type for a path's extension ("text/html; charset=utf-8", ...).
std::string content_type_of(std::string_view path);

// The file at `path` ("/" means the page document), decompressed; nothing when the table has
// no such path; a failure text when the compressed data does not decode.
Result<std::optional<ServedFile>> serve_asset(std::string_view path);

}  // namespace vessik::shell
