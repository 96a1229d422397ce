// Listing errors, whether on opening or while reading, become the system error text; the
// caller passes it on unprefixed.
#include "windows_media/directory_listing.hpp"

#include "backend/util/system_error.hpp"

namespace vessik::windows_media {

Result<std::vector<std::filesystem::directory_entry>> list_directory(
    const std::filesystem::path& dir) {
    std::error_code error;
    std::filesystem::directory_iterator it(dir, error);
    if (error) return fail(backend::system_error_text(error.value()));
    std::vector<std::filesystem::directory_entry> entries;
    for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
        entries.push_back(*it);
    }
    if (error) return fail(backend::system_error_text(error.value()));
    return entries;
}

}  // namespace vessik::windows_media
