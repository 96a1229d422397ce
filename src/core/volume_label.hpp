// The name of a stick's new FAT32 or exFAT volume: what both file systems, and every system
// that reads them, accept as a label.
#pragma once

#include <string>
#include <string_view>

#include "backend/util/result.hpp"

namespace vessik::core {

inline constexpr std::string_view default_volume_label = "VESSIK";

// The label as it is written (lower-case letters in upper case, as FAT keeps them): 1 to 11
// printable ASCII characters, not beginning with a space, none of " * + , . / : ; < = > ? [ \ ] |.
Result<std::string> volume_label(std::string_view text);

}  // namespace vessik::core
