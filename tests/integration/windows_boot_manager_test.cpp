// The 2023 boot manager on the installer pipeline (macOS platform, stand-in diskutil and
// hdiutil, the real wimlib-imagex): taken from a real boot.wim before the erase, put on the stick
// as efi/boot/bootx64.efi with its fonts as the whole of efi/microsoft/boot/fonts, and refused
// before anything is erased when boot.wim has none.
#include <algorithm>

#include "windows_create_rig.hpp"

namespace vessik::windows_media {
namespace {

class BootManager : public CreateRig {
  public:
    // boot.wim's first image as Windows media carry it: Windows/Boot with the older files and,
    // where `with_2023`, EFI_EX and Fonts_EX beside them.
    void boot_wim(bool with_2023) {
        const fs::path src = env_.dir() / "boot-src";
        write_file(src / "Windows/Boot/EFI/bootmgfw.efi", "MZ 2011 boot manager");
        write_file(src / "Windows/Boot/Fonts/segoe_slboot.ttf", "2011 segoe");
        if (with_2023) {
            write_file(src / "Windows/Boot/EFI_EX/bootmgfw_EX.efi", "MZ 2023 boot manager");
            write_file(src / "Windows/Boot/Fonts_EX/segoe_slboot_EX.ttf", "2023 segoe");
            write_file(src / "Windows/Boot/Fonts_EX/wgl4_boot_EX.ttf", "2023 wgl4");
            write_file(src / "Windows/Boot/Fonts_EX/readme.txt", "not a font");
        }
        const fs::path wim = tree_ / "sources" / "boot.wim";
        fs::remove(wim);
        const auto made = backend::run_tool(
            "wimlib-imagex", {"capture", src.string(), wim.string(), "Setup", "--compress=LZX"});
        ASSERT_TRUE(made && made->succeeded()) << (made ? made->err : "not started");
        // A second image, as boot.wim has: only the first is read.
        write_file(env_.dir() / "pe/Windows/Boot/EFI_EX/bootmgfw_EX.efi", "the wrong image");
        const auto appended = backend::run_tool(
            "wimlib-imagex", {"append", (env_.dir() / "pe").string(), wim.string(), "PE"});
        ASSERT_TRUE(appended && appended->succeeded());
        fs::remove(env_.dir() / "calls.log");
        // The image's own fonts, which the 2023 ones replace.
        write_file(tree_ / "efi/microsoft/boot/fonts/segoe_slboot.ttf", "2011 segoe");
        write_file(tree_ / "efi/microsoft/boot/fonts/chs_boot.ttf", "2011 chs");
        target_.size += 1 << 20;
        options_.boot_manager_2023 = true;
    }
    std::vector<std::string> names(const fs::path& dir) const {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(dir))
            found.push_back(entry.path().filename());
        std::ranges::sort(found);
        return found;
    }
    std::ptrdiff_t position(const std::vector<Args>& calls, const std::string& tool,
                            const std::string& first) const {
        const auto at = std::ranges::find_if(
            calls, [&](const Args& c) { return c[0] == tool && c.size() > 1 && c[1] == first; });
        return at == calls.end() ? -1 : at - calls.begin();
    }
};

TEST_F(BootManager, The2023BootManagerAndFontsReplaceTheImagesOwn) {
    VESSIK_NEED_ROOT("for bind and tmpfs mounts");
    boot_wim(true);
    ordinary_machine();

    const auto result = run();
    ASSERT_EQ(outcome_text(result.outcome), "ok");
    EXPECT_TRUE(only_status(result.events));
    EXPECT_EQ(read_all(volume_ / "efi/boot/bootx64.efi"), "MZ 2023 boot manager");
    EXPECT_EQ(names(volume_ / "efi/microsoft/boot/fonts"),
              (std::vector<std::string>{"segoe_slboot.ttf", "wgl4_boot.ttf"}));
    EXPECT_EQ(read_all(volume_ / "efi/microsoft/boot/fonts/segoe_slboot.ttf"), "2023 segoe");
    EXPECT_EQ(read_all(volume_ / "efi/microsoft/boot/fonts/wgl4_boot.ttf"), "2023 wgl4");
    // The rest of the tree is the image's, boot.wim included.
    EXPECT_EQ(read_all(volume_ / "setup.exe"), read_all(tree_ / "setup.exe"));
    EXPECT_EQ(read_all(volume_ / "sources/boot.wim"), read_all(tree_ / "sources/boot.wim"));

    // Read from the checked descriptor, image 1, before the erase; the folder is gone after.
    const auto calls = tool_calls();
    const auto extract = position(calls, "wimlib-imagex", "extract");
    ASSERT_GE(extract, 0);
    EXPECT_EQ(Args(calls[extract].begin(), calls[extract].begin() + 5),
              (Args{"wimlib-imagex", "extract", "/dev/stdin", "1",
                    "/Windows/Boot/EFI_EX/bootmgfw_EX.efi"}));
    EXPECT_LT(extract, position(calls, "diskutil", "eraseDisk"));
    expect_released(mount_dir());
}

TEST_F(BootManager, ABootWimWithoutItIsRefusedBeforeTheErase) {
    VESSIK_NEED_ROOT("for bind and tmpfs mounts");
    boot_wim(false);
    ordinary_machine();

    const auto result = run();
    EXPECT_EQ(outcome_text(result.outcome),
              "boot.wim 中没有 Windows UEFI CA 2023 签名的启动管理器"
              "（Windows/Boot/EFI_EX/bootmgfw_EX.efi）");
    EXPECT_TRUE(result.events.empty());
    EXPECT_EQ(position(tool_calls(), "diskutil", "eraseDisk"), -1);
    expect_released(mount_dir());
}

// Without the option nothing is extracted and the image's own boot manager stays.
TEST_F(BootManager, NotAskedForNothingChanges) {
    VESSIK_NEED_ROOT("for bind and tmpfs mounts");
    boot_wim(true);
    options_.boot_manager_2023 = false;
    ordinary_machine();

    const auto result = run();
    ASSERT_EQ(outcome_text(result.outcome), "ok");
    EXPECT_EQ(position(tool_calls(), "wimlib-imagex", "extract"), -1);
    EXPECT_EQ(read_all(volume_ / "efi/boot/bootx64.efi"), read_all(tree_ / "efi/boot/bootx64.efi"));
    EXPECT_EQ(names(volume_ / "efi/microsoft/boot/fonts"),
              (std::vector<std::string>{"chs_boot.ttf", "segoe_slboot.ttf"}));
}

}  // namespace
}  // namespace vessik::windows_media
