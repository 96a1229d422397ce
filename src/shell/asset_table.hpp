// The page's files as compiled into the program (generated at build time): each file's URL
// path with its brotli-compressed content, the shell's bridge script with its policy hash, and
// the window icon's pixels.
#pragma once

#include <span>
#include <string_view>

namespace vessik::shell {

struct EmbeddedAsset {
    std::string_view path;  // "/index.html"
    std::span<const unsigned char> brotli;
};

std::span<const EmbeddedAsset> asset_table();

// The script the shell injects before the page's own scripts, and its SHA-256 in the policy's
// quoted hash-source form ("'sha256-…'").
std::string_view bridge_script();
std::string_view bridge_script_hash();

// 32x32 pixels, 8-bit red, green, blue and alpha, rows top to bottom, not premultiplied.
std::span<const unsigned char, 4096> window_icon_rgba();

}  // namespace vessik::shell
