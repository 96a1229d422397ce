// The open panel's filter "Disk images": ISO and raw images and the compressed forms that mode
// raw writes, in any letter case, as the toolkits match their patterns (fnmatch globs).
#include <fnmatch.h>
#include <gtest/gtest.h>

#include "core/image_kinds.hpp"

namespace vessik::core {
namespace {

const struct {
    const char* name;
    bool image;
} names[] = {
    {"debian-12.iso", true},
    {"WIN11.ISO", true},
    {"raspios.img.xz", true},
    {"disk.IMG.XZ", true},
    {"disk.Img.Gz", true},
    {"fedora.raw.zst", true},
    {"yocto.wic", true},
    {"archive.bz2", true},
    {"old.lzma", true},
    {"old.lz", true},
    {"disk.raw", true},
    {"notes.txt", false},
    {"image.img.sha256", false},
    {"iso", false},
    {".iso", false},
    {"disk.img.xz.part", false},
    {"lz", false},
    {"x.xzz", false},
};

TEST(ImageKinds, NamesTheFilterAdmits) {
    for (const auto& n : names) {
        SCOPED_TRACE(n.name);
        EXPECT_EQ(is_image_name(n.name), n.image);
    }
}

// The globs handed to the GTK chooser (and a desktop portal) admit the same names.
TEST(ImageKinds, AnyCaseGlobsAdmitTheSameNames) {
    EXPECT_EQ(any_case_pattern("img.xz"), "*.[iI][mM][gG].[xX][zZ]");
    for (const auto& n : names) {
        SCOPED_TRACE(n.name);
        bool matched = false;
        for (const auto extension : image_extensions)
            matched = matched || ::fnmatch(any_case_pattern(extension).c_str(), n.name, 0) == 0;
        // fnmatch's "*" may be empty, so ".iso" passes the glob; the chooser shows it as well.
        EXPECT_EQ(matched, n.image || std::string_view(n.name) == ".iso") << n.name;
    }
}

}  // namespace
}  // namespace vessik::core
