// Block maps as bmaptool writes them (versions 1.x and 2.0) are read with every number checked
// against the others; a map that disagrees with itself, or that would expand entities of its
// own, is refused before anything could be written. The map beside an image is found by name
// as bmaptool finds it, and read only when no other user can have put it there or changed it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "backend/decode/decoded_image.hpp"
#include "backend/write/block_map.hpp"
#include "support/files.hpp"
#include "support/mounts.hpp"

namespace vessik::testing {
namespace {

using backend::ChecksumType;

const std::string sum256(64, 'a');
const std::string sum1(40, 'b');

// A map of `body` between the header fields given and the closing tag.
std::string map_text(const std::string& version, const std::string& fields,
                     const std::string& ranges) {
    return "<?xml version=\"1.0\" ?>\n<!-- a comment -->\n<bmap version=\"" + version + "\">\n" +
           fields + "<BlockMap>\n" + ranges + "</BlockMap>\n</bmap>\n";
}

std::string fields(std::uint64_t image, std::uint64_t block, std::uint64_t blocks,
                   std::uint64_t mapped, const std::string& type = "sha256") {
    std::string text = "<ImageSize> " + std::to_string(image) + " </ImageSize>\n<BlockSize>" +
                       std::to_string(block) + "</BlockSize>\n<BlocksCount> " +
                       std::to_string(blocks) + "</BlocksCount>\n<MappedBlocksCount>" +
                       std::to_string(mapped) + "   </MappedBlocksCount>\n";
    if (!type.empty()) text += "<ChecksumType> " + type + " </ChecksumType>\n";
    return text;
}

// The field `tag` holding the map's own checksum, zeros until `signed_map` fills it in.
std::string file_checksum_field(const std::string& tag, ChecksumType type) {
    const std::string zeros(type == ChecksumType::sha256 ? 64 : 40, '0');
    return "<" + tag + "> " + zeros + " </" + tag + ">\n";
}

// `xml` with its own checksum filled in as bmaptool writes it: the digest of the whole file
// while the checksum's place holds zeros.
std::string signed_map(std::string xml, ChecksumType type) {
    const std::string zeros(type == ChecksumType::sha256 ? 64 : 40, '0');
    backend::RangeHasher hasher(type);
    hasher.update(xml.data(), xml.size());
    return xml.replace(xml.find(zeros), zeros.size(), hasher.finish());
}

std::string range(const std::string& span, const std::string& sum,
                  const std::string& attribute = "chksum") {
    return "<Range " + attribute + "=\"" + sum + "\"> " + span + " </Range>\n";
}

TEST(BlockMap, ReadsBothVersionsAndTheLastBlockCutByTheImageEnd) {
    // 10 blocks of 4096, the last one holding 100 bytes of the image.
    const std::uint64_t image = 9 * 4096 + 100;
    const auto v2 = backend::parse_block_map(
        map_text("2.0", fields(image, 4096, 10, 4),
                 range("0-1", sum256) + range("5", std::string(64, 'A')) + range("9", sum256)));
    ASSERT_TRUE(v2) << v2.error();
    EXPECT_EQ(v2->checksum_type, ChecksumType::sha256);
    ASSERT_EQ(v2->ranges.size(), 3u);
    EXPECT_EQ(v2->ranges[1].first, 5u);
    EXPECT_EQ(v2->ranges[1].last, 5u);
    EXPECT_EQ(v2->ranges[1].checksum, std::string(64, 'a')) << "checksums compare in lower case";
    EXPECT_EQ(v2->offset(v2->ranges[2]), 9u * 4096);
    EXPECT_EQ(v2->length(v2->ranges[2]), 100u);
    EXPECT_EQ(v2->mapped_bytes(), 3u * 4096 + 100);

    // 1.x before 1.4: SHA-1 in an attribute of that name, no ChecksumType.
    const auto v13 = backend::parse_block_map(
        map_text("1.3", fields(8192, 4096, 2, 1, ""), range("1", sum1, "sha1")));
    ASSERT_TRUE(v13) << v13.error();
    EXPECT_EQ(v13->checksum_type, ChecksumType::sha1);
    EXPECT_EQ(v13->ranges.at(0).checksum, sum1);

    const auto v14 = backend::parse_block_map(
        map_text("1.4", fields(8192, 4096, 2, 1, "sha1"), range("0", sum1)));
    ASSERT_TRUE(v14) << v14.error();
    EXPECT_EQ(v14->checksum_type, ChecksumType::sha1);
}

TEST(BlockMap, RefusesMapsThatDisagreeWithThemselves) {
    const std::string prefix = "块映射文件无效: ";
    const struct {
        const char* label;
        std::string xml;
        std::string detail;
    } cases[] = {
        {"not XML", "<bmap version=\"2.0\"><ImageSize>", "no element found at line 1"},
        {"another root", "<map version=\"2.0\"/>", "the root element is not <bmap>"},
        {"version 3", map_text("3.0", fields(4096, 4096, 1, 1), range("0", sum256)),
         "unsupported version \"3.0\""},
        {"missing image size",
         map_text("2.0", "<BlockSize>4096</BlockSize><BlocksCount>1</BlocksCount>", ""),
         "<ImageSize> is missing"},
        {"negative number", map_text("2.0", "<ImageSize>-1</ImageSize>", ""),
         "<ImageSize> is not a number"},
        {"2.0 without checksum type", map_text("2.0", fields(4096, 4096, 1, 1, ""), ""),
         "<ChecksumType> is missing"},
        {"unknown checksum type", map_text("2.0", fields(4096, 4096, 1, 1, "md5"), ""),
         "unknown checksum type \"md5\""},
        {"block size not a power of two", map_text("2.0", fields(4096, 1000, 5, 0), ""),
         "block size 1000"},
        {"blocks count off by one", map_text("2.0", fields(8192, 4096, 3, 0), ""),
         "BlocksCount does not match ImageSize"},
        {"range past the end", map_text("2.0", fields(8192, 4096, 2, 2), range("1-2", sum256)),
         "range 1-2 lies past the image's end"},
        {"ranges out of order",
         map_text("2.0", fields(16384, 4096, 4, 2), range("3", sum256) + range("1", sum256)),
         "range 1 is out of order"},
        {"overlapping ranges",
         map_text("2.0", fields(16384, 4096, 4, 4), range("0-2", sum256) + range("2-3", sum256)),
         "range 2-3 is out of order"},
        {"backwards range", map_text("2.0", fields(16384, 4096, 4, 2), range("3-2", sum256)),
         "range \"3-2\""},
        {"mapped count off", map_text("2.0", fields(16384, 4096, 4, 3), range("0-1", sum256)),
         "MappedBlocksCount does not match the ranges"},
        {"short checksum", map_text("2.0", fields(4096, 4096, 1, 1), range("0", sum1)),
         "checksum of range 0"},
        {"a field twice",
         map_text("2.0", fields(4096, 4096, 1, 1) + "<BlockSize>512</BlockSize>",
                  range("0", sum256)),
         "<BlockSize> appears twice"},
        // An entity of the file's own could expand to anything; none is ever read.
        {"document type with entities",
         "<?xml version=\"1.0\"?>\n<!DOCTYPE bmap [<!ENTITY n \"4096\">]>\n<bmap version=\"2.0\">"
         "<ImageSize>&n;</ImageSize></bmap>",
         "a document type declaration is not allowed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto map = backend::parse_block_map(c.xml);
        ASSERT_FALSE(map);
        EXPECT_EQ(map.error(), prefix + c.detail);
    }
}

TEST(BlockMap, ChecksumsOfBothTypes) {
    // The digests of "abc" (FIPS 180-2 test vectors), fed in two pieces.
    const struct {
        ChecksumType type;
        const char* digest;
    } cases[] = {
        {ChecksumType::sha1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {ChecksumType::sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    };
    for (const auto& c : cases) {
        backend::RangeHasher hasher(c.type);
        hasher.update("a", 1);
        hasher.update("bc", 2);
        EXPECT_EQ(hasher.finish(), c.digest);
        hasher.update("abc", 3);
        EXPECT_EQ(hasher.finish(), c.digest) << "finish starts afresh";
    }
}

// A map carries a checksum of itself (1.3: SHA-1 in <BmapFileSHA1>; 1.4 and 2.0: of the map's
// checksum type in <BmapFileChecksum>): a map edited or damaged since, say with a range moved,
// would leave part of the image unwritten, and is refused.
TEST(BlockMap, TheMapsOwnChecksumIsChecked) {
    const auto v2 =
        signed_map(map_text("2.0",
                            fields(16384, 4096, 4, 2) +
                                file_checksum_field("BmapFileChecksum", ChecksumType::sha256),
                            range("0", sum256) + range("2", sum256)),
                   ChecksumType::sha256);
    const auto v13 =
        signed_map(map_text("1.3",
                            fields(8192, 4096, 2, 1, "") +
                                file_checksum_field("BmapFileSHA1", ChecksumType::sha1),
                            range("1", sum1, "sha1")),
                   ChecksumType::sha1);
    const auto edited = [](std::string xml, const std::string& from, const std::string& to) {
        return xml.replace(xml.find(from), from.size(), to);
    };
    const auto one_digit_changed = [](std::string xml) {
        const std::string tag = "<BmapFileChecksum> ";
        char& digit = xml[xml.find(tag) + tag.size()];
        digit = digit == '0' ? '1' : '0';
        return xml;
    };
    const std::string wrong =
        "块映射文件无效: the map's own checksum does not match: it was changed or damaged";
    const struct {
        const char* label;
        std::string xml;
        std::string expected;  // empty: taken
    } cases[] = {
        {"2.0 as made", v2, ""},
        {"1.3 as made", v13, ""},
        {"2.0 with a range moved", edited(v2, "> 2 <", "> 3 <"), wrong},
        {"1.3 with a range moved", edited(v13, "> 1 <", "> 0 <"), wrong},
        {"checksum changed", one_digit_changed(v2), wrong},
        {"checksum not hex",
         map_text("2.0", fields(4096, 4096, 1, 0) + "<BmapFileChecksum>xyz</BmapFileChecksum>", ""),
         "块映射文件无效: the map's own checksum is not one"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto map = backend::parse_block_map(c.xml);
        EXPECT_EQ(map ? "" : map.error(), c.expected);
    }
}

TEST(BlockMap, TheMapBesideTheImageIsFoundByName) {
    ScratchDir dir;
    const struct {
        const char* image;
        const char* map;  // the file beside it; "" for none
    } cases[] = {
        {"a.img", "a.img.bmap"}, {"b.img", "b.bmap"},         {"c.img.xz", "c.img.bmap"},
        {"d.img.gz", "d.bmap"},  {"e.wic.zst", "e.wic.bmap"}, {"f.img.bz2", "f.bmap"},
        {"g.img", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.image);
        write_file(dir.path() / c.image, "x");
        if (*c.map) write_file(dir.path() / c.map, "<bmap/>");
        const auto found = backend::find_block_map(dir.path() / c.image);
        if (*c.map) {
            EXPECT_EQ(found, std::optional(dir.path() / c.map));
        } else {
            EXPECT_FALSE(found);
        }
    }
}

// Another user who may write the map, its folder, or a link in its place could make the job
// write and "verify" what they chose; the file and its folder are judged by their descriptors.
TEST(BlockMap, AMapBesideTheImageIsReadOnlyWhenNoOtherUserCanHaveChangedIt) {
    VESSIK_NEED_ROOT("to give files to other users");
    constexpr uid_t user = 4242, other = 65534, root = 0;
    ScratchDir dir;
    const struct {
        const char* label;
        mode_t folder_mode;
        uid_t folder_owner;
        mode_t file_mode;
        uid_t file_owner;
        bool taken;
    } cases[] = {
        {"the user's file in the user's folder", 0755, user, 0644, user, true},
        {"root's file in the user's folder", 0755, user, 0444, root, true},
        {"the user's file in a shared sticky folder", 01777, root, 0600, user, true},
        {"the user's file in the user's sticky shared folder", 01777, user, 0644, user, true},
        {"another user's file in a shared sticky folder", 01777, root, 0644, other, false},
        {"the user's file in a shared folder without the sticky bit", 0777, root, 0644, user,
         false},
        {"the user's file in a folder its group may write", 0775, user, 0644, user, false},
        {"the user's file in another user's folder", 0755, other, 0644, user, false},
        {"the user's file in another user's sticky folder", 01777, other, 0644, user, false},
        {"the user's file that its group may write", 0755, user, 0664, user, false},
        {"the user's file that anyone may write", 0755, user, 0646, user, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto folder = dir / std::to_string(++n);
        fs::create_directory(folder);
        write_file(folder / "os.bmap", "<bmap/>");
        ASSERT_EQ(::chown((folder / "os.bmap").c_str(), c.file_owner, c.file_owner), 0);
        ASSERT_EQ(::chmod((folder / "os.bmap").c_str(), c.file_mode), 0);
        ASSERT_EQ(::chown(folder.c_str(), c.folder_owner, c.folder_owner), 0);
        ASSERT_EQ(::chmod(folder.c_str(), c.folder_mode), 0);
        const auto text = backend::read_block_map_beside(folder / "os.bmap", user);
        if (c.taken) {
            EXPECT_EQ(text.value_or(text.error()), "<bmap/>");
        } else {
            EXPECT_EQ(text ? *text : text.error(), "忽略镜像旁的块映射文件 " +
                                                       (folder / "os.bmap").string() +
                                                       "：其他用户可以修改或替换它");
        }
    }
    // A link, even to the user's own file in the user's own folder, is not followed.
    const auto folder = dir / "link";
    fs::create_directory(folder);
    write_file(folder / "real.bmap", "<bmap/>");
    fs::create_symlink("real.bmap", folder / "os.bmap");
    for (const auto& path : {folder / "real.bmap", folder / "os.bmap", folder})
        ASSERT_EQ(::lchown(path.c_str(), user, user), 0);
    const auto linked = backend::read_block_map_beside(folder / "os.bmap", user);
    EXPECT_FALSE(linked);
    EXPECT_TRUE(backend::read_block_map_beside(folder / "real.bmap", user));
}

}  // namespace
}  // namespace vessik::testing
