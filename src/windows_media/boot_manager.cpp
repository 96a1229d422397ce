// wimlib-imagex extracts by path or pattern; with --nullglob a pattern that matches nothing is
// no error, so one run takes the boot manager and whatever fonts there are, and the absence of
// the boot manager is told by the folder afterwards, not by the tool's wording. Names on the
// volume are looked up without regard to case, as the copy wrote them from the image.
#include "windows_media/boot_manager.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <string>
#include <vector>

#include "backend/tools/process.hpp"
#include "backend/util/system_error.hpp"
#include "backend/util/unique_fd.hpp"
#include "backend/util/utf8.hpp"
#include "windows_media/find_case.hpp"
#include "windows_media/user_tool.hpp"

namespace vessik::windows_media {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view font_suffix = "_EX.ttf";

Outcome copy_failed(int error) {
    return fail("复制失败: " + backend::system_error_text(error));
}

// `dir`'s entry `name` in any case, else `dir`/`name` created as a directory.
Result<fs::path> folder_in(const fs::path& dir, std::string_view name) {
    if (auto found = find_case(dir, name)) return *found;
    fs::path made = dir / name;
    if (::mkdir(made.c_str(), 0755) != 0) return fail("复制失败: " + backend::last_system_error());
    return made;
}

// Writes `from`'s bytes as `to` (replacing a file of that name), settles and closes it.
Outcome install_file(const fs::path& from, const fs::path& to, const SettleFile& settle) {
    const backend::UniqueFd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!in) return copy_failed(errno);
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (out < 0) return copy_failed(errno);
    std::vector<char> buffer(1 << 20);
    const HandOver hand_over = [&settle](int fd) -> std::expected<void, int> {
        const backend::UniqueFd file(fd);
        if (settle) return settle(fd);
        return {};
    };
    if (auto copied = copy_file_contents(in.get(), out, buffer, hand_over); !copied)
        return copy_failed(copied.error());
    return {};
}

}  // namespace

Outcome extract_boot_manager_2023(const backend::Platform& platform, int boot_wim,
                                  const fs::path& folder) {
    // boot.wim is the user's: the tool that parses it runs with their rights.
    auto run = run_wim_tool_into(platform, folder, FolderOwner::job, boot_wim,
                                 [](const std::string& input, const std::string& dest) {
                                     return std::vector<std::string>{"extract",
                                                                     input,
                                                                     "1",
                                                                     boot_manager_2023_path,
                                                                     fonts_2023_pattern,
                                                                     "--dest-dir=" + dest,
                                                                     "--nullglob",
                                                                     "--no-acls"};
                                 });
    if (!run) return fail(std::move(run.error()));
    if (!run->succeeded())
        return fail("提取 2023 启动管理器失败: " + backend::lossy_utf8(run->err));
    std::error_code error;
    if (!fs::is_regular_file(folder / boot_manager_2023_name, error))
        return fail("boot.wim 中没有 Windows UEFI CA 2023 签名的启动管理器（" +
                    std::string(boot_manager_2023_path).substr(1) + "）");
    return {};
}

Outcome place_boot_manager_2023(const fs::path& folder, const fs::path& volume,
                                const SettleFile& settle) {
    auto efi = folder_in(volume, "efi");
    if (!efi) return fail(std::move(efi.error()));
    auto boot = folder_in(*efi, "boot");
    if (!boot) return fail(std::move(boot.error()));
    const fs::path loader = find_case(*boot, "bootx64.efi").value_or(*boot / "bootx64.efi");
    if (auto put = install_file(folder / boot_manager_2023_name, loader, settle); !put) return put;

    std::vector<fs::path> fonts;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        if (name.size() > font_suffix.size() && name.ends_with(font_suffix) &&
            entry.is_regular_file(error))
            fonts.push_back(entry.path());
    }
    if (error) return copy_failed(error.value());
    if (fonts.empty()) return {};
    auto microsoft = folder_in(*efi, "microsoft");
    if (!microsoft) return fail(std::move(microsoft.error()));
    auto microsoft_boot = folder_in(*microsoft, "boot");
    if (!microsoft_boot) return fail(std::move(microsoft_boot.error()));
    auto fonts_dir = folder_in(*microsoft_boot, "fonts");
    if (!fonts_dir) return fail(std::move(fonts_dir.error()));
    // The folder holds the 2023 fonts alone: the older ones are removed first.
    for (const auto& entry : fs::directory_iterator(*fonts_dir, error)) {
        if (entry.is_regular_file(error) && !fs::remove(entry.path(), error)) break;
        if (error) break;
    }
    if (error) return copy_failed(error.value());
    for (const auto& font : fonts) {
        std::string name = font.filename().string();
        name.erase(name.size() - font_suffix.size());
        name += ".ttf";
        if (auto put = install_file(font, *fonts_dir / name, settle); !put) return put;
    }
    return {};
}

}  // namespace vessik::windows_media
