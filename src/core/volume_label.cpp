// ASCII only: FAT stores a label in the OEM code page of whoever wrote it, so anything else
// reads differently elsewhere.
#include "core/volume_label.hpp"

namespace vessik::core {

Result<std::string> volume_label(std::string_view text) {
    constexpr std::string_view forbidden = "\"*+,./:;<=>?[\\]|";
    const auto refused = [] {
        return fail(
            "卷标无效：最多 11 个 ASCII 字符，不以空格开头，不含 \" * + , . / : ; < = > ? [ \\ ] "
            "|");
    };
    if (text.empty() || text.size() > 11 || text.front() == ' ') return refused();
    std::string label;
    for (const char c : text) {
        if (c < 0x20 || c > 0x7e || forbidden.find(c) != std::string_view::npos) return refused();
        label.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    }
    return label;
}

}  // namespace vessik::core
