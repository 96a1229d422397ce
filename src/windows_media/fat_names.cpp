// Windows strips trailing dots and spaces from every name it is given and compares FAT long
// names by an upper-case table of UTF-16 units, so those are the rules applied here. Linux's
// vfat driver, which writes the stick, strips trailing dots itself (and refuses a trailing
// space) and folds case byte by byte through its I/O character set: ASCII and Latin-1 letters
// with the kernel's default iso8859-1, nothing at all with iocharset=utf8 (the volume is then
// case sensitive). Byte-wise folding never makes two different valid UTF-8 names equal that the
// Windows rules keep apart, so refusing what Windows would merge also covers what Linux would
// overwrite while copying.
#include "windows_media/fat_names.hpp"

#include <algorithm>
#include <utility>

#include "backend/util/utf8.hpp"

namespace vessik::windows_media {
namespace {

// Invalid bytes become values above the Unicode range, one per byte value.
constexpr char32_t invalid_byte_base = 0x110000;

// The code point of the well-formed UTF-8 sequence at `bytes[i]` and its length, or nothing.
std::optional<std::pair<char32_t, std::size_t>> decode_at(std::string_view bytes, std::size_t i) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) return std::pair{char32_t{lead}, std::size_t{1}};
    std::size_t length = 0;
    char32_t value = 0;
    char32_t smallest = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, value = lead & 0x1F, smallest = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, value = lead & 0x0F, smallest = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, value = lead & 0x07, smallest = 0x10000;
    } else {
        return std::nullopt;
    }
    if (i + length > bytes.size()) return std::nullopt;
    for (std::size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(bytes[i + k]);
        if ((next & 0xC0) != 0x80) return std::nullopt;
        value = (value << 6) | (next & 0x3F);
    }
    if (value < smallest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return std::nullopt;
    return std::pair{value, length};
}

std::string shown(const std::string& dir, const std::string& name) {
    std::string text = backend::lossy_utf8(dir.empty() ? name : dir + "/" + name);
    std::ranges::replace(text, '\\', '/');
    return text;
}

}  // namespace

std::u32string fat_name_key(std::string_view name) {
    while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.remove_suffix(1);
    std::u32string key;
    key.reserve(name.size());
    for (std::size_t i = 0; i < name.size();) {
        if (const auto decoded = decode_at(name, i)) {
            key.push_back(fat_upcase(decoded->first));
            i += decoded->second;
        } else {
            key.push_back(invalid_byte_base + static_cast<unsigned char>(name[i]));
            ++i;
        }
    }
    return key;
}

std::optional<std::string> fat_name_clash(const std::vector<std::string>& names,
                                          const std::string& shown_dir) {
    std::vector<std::pair<std::u32string, const std::string*>> keyed;
    keyed.reserve(names.size());
    for (const auto& name : names) keyed.emplace_back(fat_name_key(name), &name);
    std::ranges::sort(keyed, [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first < b.first : *a.second < *b.second;
    });
    const auto pair = std::ranges::adjacent_find(
        keyed, [](const auto& a, const auto& b) { return a.first == b.first; });
    if (pair == keyed.end()) return std::nullopt;
    return "镜像含有仅大小写不同的文件名: " + shown(shown_dir, *pair->second) + " 和 " +
           shown(shown_dir, *std::next(pair)->second);
}

}  // namespace vessik::windows_media
