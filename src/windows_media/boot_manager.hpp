// The boot manager signed by the Windows UEFI CA 2023, for sticks that PCs which no longer trust
// the 2011 certificates still start: taken from the image's own sources/boot.wim (image 1),
// where recent Windows media carry it beside the older one, and put where the firmware and the
// boot manager look (efi/boot/bootx64.efi, and its fonts in efi/microsoft/boot/fonts).
#pragma once

#include <filesystem>

#include "backend/platform/platform.hpp"
#include "backend/util/result.hpp"
#include "windows_media/file_copy.hpp"

namespace vessik::windows_media {

// Where the 2023 files lie in boot.wim's first image.
inline constexpr const char* boot_manager_2023_path = "/Windows/Boot/EFI_EX/bootmgfw_EX.efi";
inline constexpr const char* fonts_2023_pattern = "/Windows/Boot/Fonts_EX/*_EX.ttf";

// The name the 2023 boot manager has in `folder` once extracted.
inline constexpr const char* boot_manager_2023_name = "bootmgfw_EX.efi";

// Extracts the 2023 boot manager and its fonts from the boot.wim read through `boot_wim` (an
// open, checked descriptor) into `folder`, flat. "boot.wim 中没有 Windows UEFI CA 2023 签名的
// 启动管理器（…）" when the image holds no such boot manager; "提取 2023 启动管理器失败: " + the
// tool's error text when the tool fails.
Outcome extract_boot_manager_2023(const backend::Platform& platform, int boot_wim,
                                  const std::filesystem::path& folder);

// Puts the extracted files on the copied volume: the boot manager as efi/boot/bootx64.efi, the
// fonts (named without "_EX") as the whole of efi/microsoft/boot/fonts. Each file settled;
// "复制失败: " + the system error text on failure.
Outcome place_boot_manager_2023(const std::filesystem::path& folder,
                                const std::filesystem::path& volume, const SettleFile& settle);

}  // namespace vessik::windows_media
