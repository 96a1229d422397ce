// The Secure Boot data folder as the build embedded it: each file by its path in the folder.
#pragma once

#include <span>
#include <string_view>

namespace vessik::boot_check {

struct EmbeddedFile {
    std::string_view path;  // e.g. "dbx/DBXUpdate-amd64.bin"
    std::string_view bytes;
};

std::span<const EmbeddedFile> builtin_secureboot_files();

}  // namespace vessik::boot_check
