// fat_names: which names of one directory become the same name on the FAT32 stick. Windows, the
// reader of the stick, drops trailing dots and spaces from a name and compares long names by
// the upper case of each UTF-16 unit; two names of the image equal under those rules would
// leave one file shadowed or overwritten by the other.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vessik::windows_media {

// The upper case of one character as Windows compares FAT long names (Basic Multilingual Plane
// only; every other character is its own upper case).
char32_t fat_upcase(char32_t c);

// The name as FAT compares it: trailing dots and spaces dropped, each character in upper case.
// Bytes that are not UTF-8 stay distinct from every character and from each other.
std::u32string fat_name_key(std::string_view name);

// "镜像含有仅大小写不同的文件名: A 和 B" for the first pair of `names` (entries of the directory
// `shown_dir`, "" for the root, shown as text) with one key, the pair ordered by key and then
// byte order, so the same pair whatever order the listing came in; nothing when all differ.
std::optional<std::string> fat_name_clash(const std::vector<std::string>& names,
                                          const std::string& shown_dir);

}  // namespace vessik::windows_media
