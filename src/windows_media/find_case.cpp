// The lookup reports nothing rather than an error: callers turn "not found" into the message
// that names what is missing, which is more useful to the user than why a listing failed.
#include "windows_media/find_case.hpp"

#include "backend/util/utf8.hpp"

namespace vessik::windows_media {
namespace {

char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool same_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

}  // namespace

std::optional<std::filesystem::path> find_case(const std::filesystem::path& dir,
                                               std::string_view name) {
    std::error_code error;
    std::filesystem::directory_iterator it(dir, error);
    if (error) return std::nullopt;
    for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
        const std::string entry = it->path().filename().string();
        if (!backend::utf8_fault(entry) && same_ignoring_ascii_case(entry, name)) return it->path();
    }
    return std::nullopt;
}

}  // namespace vessik::windows_media
