// The decoders against files made by the real xz, gzip, zstd, bzip2 and lzip tools: format told
// by content, the size each format records, byte-for-byte output over several streams or
// frames, padding after the end, the offset named when a file is corrupt or cut short, and a
// file named as compressed whose content is none of the formats.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <fstream>
#include <random>

#include "backend/decode/decoded_image.hpp"
#include "backend/decode/image_decoder.hpp"
#include "backend/tools/process.hpp"
#include "backend/util/unique_fd.hpp"
#include "backend/write/image_file.hpp"
#include "support/tool_env.hpp"

namespace vessik::testing {
namespace {

using backend::ImageFormat;

// Compressible text and incompressible noise, so that every format holds real compressed
// blocks and some stored ones; not a multiple of any block size.
std::string image_bytes() {
    std::string data;
    std::mt19937_64 random(7);
    for (int part = 0; data.size() < (3u << 20); ++part) {
        if (part % 3 == 2) {
            for (int i = 0; i < 200000; ++i) data.push_back(static_cast<char>(random()));
        } else {
            for (int i = 0; i < 20000; ++i) data += "sector " + std::to_string(part * i) + "\n";
        }
    }
    data.resize((3u << 20) + 12345);
    return data;
}

void shell(const std::string& script, const fs::path& dir) {
    const auto run = backend::run_tool("sh", {"-c", "cd '" + dir.string() + "' && " + script});
    ASSERT_TRUE(run && run->succeeded()) << script << ": " << (run ? run->err : "not started");
}

// Writes the file's decompressed size into the LZMA header of `file`, as encoders that know the
// size ahead do (xz writes "unknown").
constexpr const char* patch_lzma_size = R"(python3 - file image <<'EOF'
import os, sys
data = bytearray(open(sys.argv[1], 'rb').read())
data[5:13] = os.path.getsize(sys.argv[2]).to_bytes(8, 'little')
open(sys.argv[1], 'wb').write(data)
EOF)";

class Decoding : public ::testing::Test {
  protected:
    void SetUp() override {
        image_ = image_bytes();
        std::ofstream(env_.dir() / "image", std::ios::binary) << image_;
        std::ofstream(env_.dir() / "half1", std::ios::binary) << image_.substr(0, 1500000);
        std::ofstream(env_.dir() / "half2", std::ios::binary) << image_.substr(1500000);
    }

    backend::UniqueFd open(const std::string& name) const {
        return backend::UniqueFd(::open((env_.dir() / name).c_str(), O_RDONLY | O_CLOEXEC));
    }

    // Detects the format and decodes all of `name` with reads of an odd size.
    Result<std::string> decode(const std::string& name, ImageFormat& format) const {
        const auto fd = open(name);
        char head[backend::image_head_size] = {};
        (void)::pread(fd.get(), head, sizeof head, 0);
        format = backend::detect_image_format(std::string_view(head, sizeof head));
        auto decoder = backend::make_image_decoder(format, fd.get());
        if (!decoder) return fail(decoder.error());
        std::string out;
        std::string buffer(1000003, '\0');
        for (;;) {
            auto n = (*decoder)->read(buffer);
            if (!n) return fail(n.error());
            if (*n == 0) return out;
            out.append(buffer.data(), *n);
        }
    }

    Result<std::optional<std::uint64_t>> recorded(const std::string& name,
                                                  ImageFormat format) const {
        const auto fd = open(name);
        return backend::recorded_image_size(format, fd.get(), fs::file_size(env_.dir() / name));
    }

    ToolEnv env_;
    std::string image_;
};

TEST_F(Decoding, EachFormatIsToldByContentAndDecodedWhole) {
    const std::optional<std::uint64_t> whole = image_bytes().size();
    const std::optional<std::uint64_t> unknown;
    const struct {
        const char* label;
        std::string make;  // writes "file" from "image" (and the halves)
        ImageFormat format;
        std::optional<std::uint64_t> recorded;
    } cases[] = {
        {"plain, named .xz", "cp image file", ImageFormat::plain, whole},
        {"xz in 1 MiB blocks, several threads", "xz -0 -T4 --block-size=1MiB -c image > file",
         ImageFormat::xz, whole},
        {"two xz streams", "xz -0 -c half1 > file && xz -0 -c half2 >> file", ImageFormat::xz,
         whole},
        {"gzip", "gzip -c image > file", ImageFormat::gzip, unknown},
        {"two gzip members", "gzip -c half1 > file && gzip -c half2 >> file", ImageFormat::gzip,
         unknown},
        {"zstd with its content size", "zstd -q -c image > file", ImageFormat::zstd, whole},
        {"skippable frame, then two zstd frames",
         "printf 'P*M\\030\\004\\000\\000\\000abcd' > file && zstd -q -c half1 >> file && "
         "zstd -q -c half2 >> file",
         ImageFormat::zstd, whole},
        {"zstd with a 128 MiB window (--long)", "zstd -q --long -c image > file", ImageFormat::zstd,
         whole},
        {"zstd from a pipe: no content size", "zstd -q -c < image > file", ImageFormat::zstd,
         unknown},
        {"bzip2", "bzip2 -1 -c image > file", ImageFormat::bzip2, unknown},
        {"two bzip2 streams", "bzip2 -1 -c half1 > file && bzip2 -1 -c half2 >> file",
         ImageFormat::bzip2, unknown},
        {"lzma (xz --format=lzma)", "xz --format=lzma -0 -c image > file", ImageFormat::lzma,
         unknown},
        {"lzma -6: an 8 MiB dictionary", "xz --format=lzma -6 -c image > file", ImageFormat::lzma,
         unknown},
        {"lzma with its size in the header (end marker as well)",
         "xz --format=lzma -0 -c image > file && " + std::string(patch_lzma_size),
         ImageFormat::lzma, whole},
        {"lzip", "lzip -0 -c image > file", ImageFormat::lzip, unknown},
        {"two lzip members", "lzip -0 -c half1 > file && lzip -0 -c half2 >> file",
         ImageFormat::lzip, unknown},
        // Padding after the end, as a tape or a block device leaves it: the tools accept it.
        {"gzip, then zeros", "gzip -c image > file && head -c 70000 /dev/zero >> file",
         ImageFormat::gzip, unknown},
        {"bzip2, then zeros", "bzip2 -1 -c image > file && head -c 1000 /dev/zero >> file",
         ImageFormat::bzip2, unknown},
        {"two gzip members, then 1 MiB and more of zeros",
         "gzip -c half1 > file && gzip -c half2 >> file && head -c 1100000 /dev/zero >> file",
         ImageFormat::gzip, unknown},
        {"lzip, then zeros", "lzip -0 -c image > file && head -c 512 /dev/zero >> file",
         ImageFormat::lzip, unknown},
        {"xz, then stream padding", "xz -0 -c image > file && head -c 4096 /dev/zero >> file",
         ImageFormat::xz, whole},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        shell(c.make, env_.dir());
        ImageFormat format{};
        const auto decoded = decode("file", format);
        EXPECT_EQ(format, c.format);
        ASSERT_TRUE(decoded) << decoded.error();
        EXPECT_TRUE(*decoded == image_) << "decoded " << decoded->size() << " bytes";
        const auto size = recorded("file", format);
        ASSERT_TRUE(size) << size.error();
        EXPECT_EQ(*size, c.recorded);
    }
}

TEST_F(Decoding, CorruptOrCutShortFilesNameTheOffset) {
    const auto text = [](std::uint64_t offset, std::string_view detail) {
        return backend::corrupt_image_text(offset, detail);
    };
    for (const char* tool :
         {"gzip", "bzip2 -1", "zstd -q --no-check", "xz -0", "xz --format=lzma -0", "lzip -0"}) {
        SCOPED_TRACE(tool);
        shell(std::string(tool) + " -c image > whole && head -c 400000 whole > cut", env_.dir());
        ImageFormat format{};
        const auto decoded = decode("cut", format);
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error(), text(400000, backend::truncated_detail));
    }

    // Damaged bytes near the start: named where the library notices them, at the latest when
    // a checksum fails at the end of the stream.
    for (const char* tool : {"gzip", "bzip2 -1", "zstd -q", "xz -0", "lzip -0"}) {
        SCOPED_TRACE(tool);
        shell(std::string(tool) +
                  " -c image > damaged && printf 'XXXXXXXX' | "
                  "dd of=damaged bs=1 seek=2000 conv=notrunc status=none",
              env_.dir());
        ImageFormat format{};
        const auto decoded = decode("damaged", format);
        ASSERT_FALSE(decoded);
        const std::string prefix = "镜像解压失败（压缩文件偏移 ";
        ASSERT_TRUE(decoded.error().starts_with(prefix)) << decoded.error();
        const auto offset = std::stoull(decoded.error().substr(prefix.size()));
        EXPECT_GE(offset, 2000u) << decoded.error();
        EXPECT_LE(offset, fs::file_size(env_.dir() / "damaged")) << decoded.error();
    }

    // What follows the last gzip member or bzip2 stream must be another one, or zeros to the
    // end of the file: anything else, also after zeros, is named where it starts.
    const struct {
        const char* label;
        const char* make;  // writes "trailing"
        std::uint64_t garbage_from_end;
    } trailing[] = {
        {"gzip, then garbage", "gzip -c image > trailing && printf 'garbage!' >> trailing", 8},
        {"gzip, zeros, then garbage",
         "gzip -c image > trailing && head -c 1000 /dev/zero >> trailing && printf 'x' >> trailing",
         1},
        {"bzip2, zeros, then garbage",
         "bzip2 -1 -c image > trailing && head -c 2000000 /dev/zero >> trailing && "
         "printf 'x' >> trailing",
         1},
    };
    for (const auto& c : trailing) {
        SCOPED_TRACE(c.label);
        shell(c.make, env_.dir());
        ImageFormat format{};
        const auto decoded = decode("trailing", format);
        ASSERT_FALSE(decoded);
        const std::string prefix = "镜像解压失败（压缩文件偏移 ";
        ASSERT_TRUE(decoded.error().starts_with(prefix)) << decoded.error();
        const auto offset = std::stoull(decoded.error().substr(prefix.size()));
        const auto size = fs::file_size(env_.dir() / "trailing");
        EXPECT_GE(offset, size - c.garbage_from_end) << decoded.error();
        EXPECT_LE(offset, size) << decoded.error();
    }
}

// A file named as compressed is opened as the writers open it: content that is no format's
// (xz's own test file bad-0-header_magic.xz is an xz file with its first byte damaged) is
// refused, never taken for a plain image; the name alone decides nothing otherwise.
TEST_F(Decoding, NamedAsCompressedButNoFormatIsRefusedAsDamaged) {
    const struct {
        const char* name;
        const char* make;                   // writes the file from "image"
        std::optional<ImageFormat> format;  // nothing: refused as damaged
    } cases[] = {
        {"bad-0-header_magic.xz",
         "xz -0 -c image > bad-0-header_magic.xz && printf '\\001' | "
         "dd of=bad-0-header_magic.xz bs=1 conv=notrunc status=none",
         std::nullopt},
        {"image.IMG.GZ", "cp image image.IMG.GZ", std::nullopt},
        {"image.img.zst", "head -c 100 /dev/zero > image.img.zst && cat image >> image.img.zst",
         std::nullopt},
        {"image.img.bz2", "cp image image.img.bz2", std::nullopt},
        {"image.img.lzma", "cp image image.img.lzma", std::nullopt},
        {"image.img.Lz", "cp image image.img.Lz", std::nullopt},
        // Content decides where there is one: named .xz, made by gzip.
        {"gzip.img.xz", "gzip -c image > gzip.img.xz", ImageFormat::gzip},
        {"plain.img", "cp image plain.img", ImageFormat::plain},
        {"plain.xz.img", "cp image plain.xz.img", ImageFormat::plain},
        {"plain.tlz.iso", "cp image plain.tlz.iso", ImageFormat::plain},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        shell(c.make, env_.dir());
        auto opened = backend::open_image((env_.dir() / c.name).string());
        ASSERT_TRUE(opened) << opened.error();
        const auto decoded = backend::decode_image(*opened);
        if (!c.format) {
            ASSERT_FALSE(decoded);
            EXPECT_EQ(decoded.error(), backend::damaged_image_text);
            continue;
        }
        ASSERT_TRUE(decoded) << decoded.error();
        EXPECT_EQ(decoded->format, *c.format);
        std::string out(image_.size() + 1, '\0');
        const auto n = backend::read_full(*decoded->source, out.data(), out.size());
        ASSERT_TRUE(n) << n.error();
        out.resize(*n);
        EXPECT_TRUE(out == image_) << "decoded " << out.size() << " bytes";
    }
}

// Rewrites the LZMA2 dictionary size in the first block header of the xz file `file` to 4 GiB
// and recomputes the header's CRC32, so that only the dictionary size is wrong.
constexpr const char* patch_xz_dictionary = R"(python3 - file <<'EOF'
import sys, zlib
data = bytearray(open(sys.argv[1], 'rb').read())
start = 12                                   # the block follows the stream header
size = (data[start] + 1) * 4
flags = data[start + 1]
pos = start + 2
def skip_vli(pos):
    while data[pos] & 0x80: pos += 1
    return pos + 1
if flags & 0x40: pos = skip_vli(pos)          # compressed size
if flags & 0x80: pos = skip_vli(pos)          # uncompressed size
assert data[pos] == 0x21 and data[pos + 1] == 1, 'one LZMA2 filter'
data[pos + 2] = 40                            # 4 GiB - 1
crc = zlib.crc32(bytes(data[start:start + size - 4]))
data[start + size - 4:start + size] = crc.to_bytes(4, 'little')
open(sys.argv[1], 'wb').write(data)
EOF)";

// Decodes `path` in a child process and answers the child's peak resident memory in bytes and
// the text of the failure it met (empty when it decoded everything).
std::pair<std::uint64_t, std::string> decode_in_child(const fs::path& path, bool recorded) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return {0, "pipe"};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipe_fds[0]);
        const backend::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        char head[backend::image_head_size] = {};
        (void)::pread(fd.get(), head, sizeof head, 0);
        const auto format = backend::detect_image_format(std::string_view(head, sizeof head));
        std::string failure;
        if (recorded) {
            auto size = backend::recorded_image_size(format, fd.get(), fs::file_size(path));
            if (!size) failure = size.error();
        } else if (auto decoder = backend::make_image_decoder(format, fd.get()); !decoder) {
            failure = decoder.error();
        } else {
            std::vector<char> buffer(4 << 20);
            for (;;) {
                auto n = (*decoder)->read(buffer);
                if (!n) failure = n.error();
                if (!n || *n == 0) break;
            }
        }
        (void)::write(pipe_fds[1], failure.data(), failure.size());
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string failure;
    char buffer[512];
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
        failure.append(buffer, n);
    ::close(pipe_fds[0]);
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    return {static_cast<std::uint64_t>(usage.ru_maxrss) * 1024, failure};
}

// Files whose headers ask for more memory than any real image: each would make the decoder
// fill hundreds of MiB (here 256 MiB of zeros go through the window) if it were obeyed.
TEST(DecoderMemory, OversizedDictionaryOrWindowIsRefusedBeforeTheMemoryIsTaken) {
    ToolEnv env;
    const struct {
        const char* label;
        std::string make;  // writes "file"
        std::string text;
        bool recorded_refuses;  // the size check before writing refuses it already
    } cases[] = {
        {"xz, dictionary patched to 4 GiB",
         "head -c 256M /dev/zero | xz -0 -T1 -c > file && " + std::string(patch_xz_dictionary),
         backend::memory_limit_text(backend::xz_memory_limit), false},
        {"zstd --long=31", "head -c 256M /dev/zero | zstd -q --long=31 -c > file",
         backend::memory_limit_text(128u << 20), true},
        {"zstd --long=28", "head -c 256M /dev/zero | zstd -q --long=28 -c > file",
         backend::memory_limit_text(128u << 20), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        shell(c.make, env.dir());
        const auto [peak, failure] = decode_in_child(env.dir() / "file", false);
        EXPECT_EQ(failure, c.text);
        EXPECT_LT(peak, 128u << 20);
        if (c.recorded_refuses) {
            EXPECT_EQ(decode_in_child(env.dir() / "file", true).second, c.text);
        }
    }
}

TEST(ImageFormat, MagicBytesDecide) {
    using namespace std::string_view_literals;
    const struct {
        std::string_view head;
        ImageFormat format;
    } cases[] = {
        {"\xFD"
         "7zXZ\0\0"sv,
         ImageFormat::xz},
        {"\xFD"
         "7zXZ"sv,
         ImageFormat::plain},  // cut short
        {"\x1F\x8B\x08"sv, ImageFormat::gzip},
        {"\x1F\x8B\x08\x08"sv, ImageFormat::gzip},   // with the file's name
        {"\x1F\x8B\x09\x00"sv, ImageFormat::plain},  // no method gzip has
        {"\x1F\x8B\x08\x20"sv, ImageFormat::plain},  // a reserved flag
        {"\x28\xB5\x2F\xFD"sv, ImageFormat::zstd},
        {"\x5F\x2A\x4D\x18"sv, ImageFormat::zstd},  // a skippable frame
        {"\x60\x2A\x4D\x18"sv, ImageFormat::plain},
        {"BZh9"sv, ImageFormat::bzip2},
        {"BZh0"sv, ImageFormat::plain},
        {"\xEB\x63\x90"sv, ImageFormat::plain},  // a boot sector
        {""sv, ImageFormat::plain},
        {"LZIP\x01"sv, ImageFormat::lzip},
        // LZMA: properties, dictionary size, decompressed size, the range coder's 0.
        {"\x5D\x00\x00\x80\x00\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x00"sv, ImageFormat::lzma},
        {"\x5D\x00\x00\x00\x04\x00\x30\x00\x00\x00\x00\x00\x00\x00"sv,
         ImageFormat::lzma},  // 64 MiB dictionary, its size recorded
        {"\x5D\x00\x00\xC0\x00\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x00"sv,
         ImageFormat::lzma},  // 12 MiB: 2^n + 2^(n-1)
        {"\x5D\x00\x00\x80\x00\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv,
         ImageFormat::plain},  // cut short
        {"\x5D\x00\x00\x80\x00\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x01"sv,
         ImageFormat::plain},  // the coder's first byte is never 1
        {"\xE1\x00\x00\x80\x00\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x00"sv,
         ImageFormat::plain},  // properties past 224
        {"\x5D\x00\x00\xA0\x00\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x00"sv,
         ImageFormat::plain},  // 10 MiB is no encoder's dictionary
        {"\x5D\x00\x00\x80\x00\x00\x00\x00\x00\x40\x00\x00\x00\x00"sv,
         ImageFormat::plain},  // 256 GiB recorded
        {std::string_view("\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 14),
         ImageFormat::plain},  // an image that opens with zeros
    };
    for (const auto& c : cases)
        EXPECT_EQ(backend::detect_image_format(c.head), c.format)
            << ::testing::PrintToString(c.head);
}

}  // namespace
}  // namespace vessik::testing
