// vessik-cli write in mode raw on the Linux platform, on real loop devices that lsblk presents
// as USB sticks, through the test build's helper: compressed images written byte for byte, the
// read-back verification on a good disk and on a stick of ours that silently drops writes past
// 8 MiB, and the JSON lines.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>

#include "backend/tools/process.hpp"
#include "support/cli.hpp"
#include "support/eio_mount.hpp"
#include "support/files.hpp"
#include "support/loop_device.hpp"
#include "support/tool_env.hpp"

namespace vessik::testing {
namespace {

using nlohmann::json;

struct StreamRun : CliRun {
    std::vector<json> lines;  // stdout parsed as JSON lines
};

StreamRun run_stream_cli(const std::vector<std::string>& args) {
    StreamRun result{run_cli(VESSIK_TEST_CLI, args), {}};
    std::istringstream out(result.out);
    for (std::string line; std::getline(out, line);) {
        auto parsed = json::parse(line, nullptr, /*allow_exceptions=*/false);
        EXPECT_TRUE(parsed.is_object()) << "not a JSON object line: " << line;
        result.lines.push_back(std::move(parsed));
    }
    return result;
}

// Text with runs of noise: compresses, yet every block differs. Byte 8 MiB is never zero.
std::string image_bytes(std::uint64_t size) {
    std::string data;
    std::mt19937_64 random(size);
    while (data.size() < size) {
        for (int i = 0; i < 4000; ++i) data += "block " + std::to_string(data.size()) + "\n";
        for (int i = 0; i < 20000; ++i) data.push_back(static_cast<char>(random()));
    }
    data.resize(size);
    if (size > 8 * MiB) data[8 * MiB] = 'x';
    return data;
}

std::string read_device(const std::string& path, std::uint64_t size) {
    std::string data(size, '\0');
    backend::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECT));
    // Direct reads: what the device holds, not what this process's writes left in the cache.
    auto buffer = static_cast<char*>(std::aligned_alloc(4096, (size + 4095) / 4096 * 4096));
    const ssize_t n = ::pread(fd.get(), buffer, (size + 4095) / 4096 * 4096, 0);
    if (n >= static_cast<ssize_t>(size)) data.assign(buffer, size);
    std::free(buffer);
    return data;
}

void zero_device(const std::string& path, std::uint64_t size) {
    backend::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    const std::string zeros(size, '\0');
    ASSERT_EQ(::pwrite(fd.get(), zeros.data(), size, 0), static_cast<ssize_t>(size));
    ASSERT_EQ(::fsync(fd.get()), 0);
}

class StreamCli : public ::testing::Test {
  protected:
    // A loop device over `backing`, presented by lsblk as a USB disk; skips when impossible.
    bool attach(const fs::path& backing) {
        std::string why;
        loop_ = LoopDevice::attach(backing, why);
        if (!loop_) {
            skip_ = why;
            return false;
        }
        fs::create_symlink(VESSIK_FAKES_DIR "/lsblk-usb", env_.dir() / "bin" / "lsblk");
        ::setenv("VESSIK_USB_DISKS", loop_->path().substr(5).c_str(), 1);
        return true;
    }
    bool sparse_disk(std::uint64_t size) {
        // The name that the test helper's lsblk knows a stick by.
        const auto backing = env_.dir() / "backing.usb-stick";
        sparse_file(backing, size);
        return attach(backing);
    }
    void TearDown() override {
        loop_.reset();
        ::unsetenv("VESSIK_USB_DISKS");
    }

    // Writes `data` to `name` in the scratch directory and runs `compress` on it there.
    fs::path image(const std::string& data, const std::string& compress) {
        std::ofstream(env_.dir() / "image", std::ios::binary) << data;
        if (compress.empty()) return env_.dir() / "image";
        const auto run = backend::run_tool(
            "sh", {"-c", "cd '" + env_.dir().string() + "' && " + compress + " > image.c"});
        EXPECT_TRUE(run && run->succeeded()) << compress;
        return env_.dir() / "image.c";
    }

    // The attached loop device's node; a test that has none has skipped before asking.
    std::string disk() const { return loop_ ? loop_->path() : std::string(); }

    StreamRun write(const fs::path& image, std::vector<std::string> extra) {
        std::vector<std::string> args{"write", image.string(), disk(), "--yes"};
        args.insert(args.end(), extra.begin(), extra.end());
        return run_stream_cli(args);
    }

    ToolEnv env_;
    std::optional<LoopDevice> loop_;
    std::string skip_;
};

TEST_F(StreamCli, EveryFormatIsWrittenByteForByteAndVerified) {
    constexpr std::uint64_t disk_size = 16 * MiB;
    if (!sparse_disk(disk_size)) GTEST_SKIP() << skip_;
    const std::string data = image_bytes(12 * MiB + 777);
    const json size = data.size();
    const struct {
        const char* compress;
        json total;  // what the progress lines give as the total
    } cases[] = {
        {"", size},
        {"xz -T0 -0 -c image", size},
        {"gzip -c image", nullptr},
        {"zstd -q -c image", size},
        {"bzip2 -1 -c image", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.compress);
        zero_device(disk(), disk_size);
        const auto run = write(image(data, c.compress), {"--verify", "--json"});

        EXPECT_EQ(run.exit_code, 0) << run.err;
        ASSERT_FALSE(run.lines.empty());
        std::vector<json> progress, verify;
        for (const auto& line : run.lines) {
            const auto event = line.value("event", "");
            if (event == "progress") progress.push_back(line);
            if (event == "verify") verify.push_back(line);
            EXPECT_TRUE(event == "check" || event == "progress" || event == "status" ||
                        event == "verify" || event == "done")
                << line;
        }
        EXPECT_EQ(
            run.lines.back(),
            (json{{"event", "done"}, {"text", "制作完成，请安全弹出设备。"}, {"verified", true}}));
        ASSERT_FALSE(progress.empty());
        EXPECT_EQ(progress.back()["bytes"], size);
        for (const auto& p : progress) {
            EXPECT_EQ(p["total"], c.total);
            EXPECT_TRUE(p["rate"].is_number());
        }
        ASSERT_FALSE(verify.empty());
        EXPECT_EQ(verify.back()["bytes"], size);
        EXPECT_TRUE(read_device(disk(), data.size()) == data);
    }
}

// The stick keeps the first 8 MiB and acknowledges the rest without storing it. The writes and
// the flush all succeed; only a read-back that bypasses every cache sees the loss, and names
// the start of the first 64 KiB piece that differs.
TEST_F(StreamCli, VerifyNamesTheFirstByteAStickDropped) {
    constexpr std::uint64_t disk_size = 16 * MiB;
    std::string why;
    EioMount stick(env_.dir(), disk_size, 8 * MiB, why, EioMount::Kind::drop, "eio.usb-stick");
    if (!stick) GTEST_SKIP() << why;
    if (!attach(stick.file())) GTEST_SKIP() << skip_;
    const auto xz = image(image_bytes(12 * MiB), "xz -T0 -0 -c image");

    const auto unverified = write(xz, {"--json"});
    EXPECT_EQ(unverified.exit_code, 0) << unverified.err;

    const std::string text = "校验失败：U 盘上偏移 8388608 字节起的数据与写入时不同";
    const auto verified = write(xz, {"--verify", "--json"});
    EXPECT_EQ(verified.exit_code, 1);
    ASSERT_FALSE(verified.lines.empty());
    EXPECT_EQ(verified.lines.back(), (json{{"event", "failed"}, {"text", text}}));

    const auto plain = write(xz, {"--verify"});
    EXPECT_EQ(plain.exit_code, 1);
    EXPECT_EQ(plain.out, "");
    EXPECT_TRUE(plain.err.ends_with(text + "\n")) << plain.err;
    loop_.reset();  // detach before the file system goes
}

TEST_F(StreamCli, FullDiskCorruptStreamAndTooLargeImageFailWithTheirTexts) {
    constexpr std::uint64_t disk_size = 6 * MiB;
    if (!sparse_disk(disk_size)) GTEST_SKIP() << skip_;
    const std::string data = image_bytes(12 * MiB);
    const struct {
        const char* label;
        const char* compress;
        std::string text;
        std::uint64_t written;  // how much of the image the disk holds afterwards
    } cases[] = {
        // gzip does not record the size: the disk fills up, cut at its end, every byte counted.
        {"gzip larger than the disk", "gzip -c image",
         "写入失败（已写入 6291456 字节）: No space left on device (os error 28)", disk_size},
        // xz records it: refused before anything is written.
        {"xz larger than the disk", "xz -T0 -0 -c image", "目标磁盘容量小于镜像文件", 0},
        {"cut-short gzip", "head -c 2000000 image | gzip -c | head -c 100000",
         "镜像解压失败（压缩文件偏移 100000 字节）: unexpected end of compressed data", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        zero_device(disk(), disk_size);
        const auto run = write(image(data, c.compress), {"--json"});
        EXPECT_EQ(run.exit_code, 1);
        ASSERT_FALSE(run.lines.empty());
        EXPECT_EQ(run.lines.back(), (json{{"event", "failed"}, {"text", c.text}}));
        const auto on_disk = read_device(disk(), disk_size);
        EXPECT_TRUE(on_disk.substr(0, c.written) == data.substr(0, c.written));
        if (c.written == 0) {
            EXPECT_EQ(on_disk.substr(0, 1 << 16), std::string(1 << 16, '\0'));
        }
    }
}

void fill_device(const std::string& path, std::uint64_t size, char byte) {
    backend::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    const std::string bytes(size, byte);
    ASSERT_EQ(::pwrite(fd.get(), bytes.data(), size, 0), static_cast<ssize_t>(size));
    ASSERT_EQ(::fsync(fd.get()), 0);
}

// The span ("a-b") and checksum of the `n`th range of a map file.
std::pair<std::string, std::string> nth_range(const std::string& map, int n) {
    std::size_t at = 0;
    for (int i = 0; i <= n; ++i) at = map.find("<Range ", at + 1);
    const auto sum_at = map.find('"', at) + 1;
    const auto sum = map.substr(sum_at, map.find('"', sum_at) - sum_at);
    const auto span_at = map.find('>', at) + 1;
    auto span = map.substr(span_at, map.find('<', span_at) - span_at);
    span.erase(0, span.find_first_not_of(' '));
    span.erase(span.find_last_not_of(' ') + 1);
    return {span, sum};
}

// A sparse image with three stretches of data and the map bmaptool makes of it, on a stick full
// of 0x5a bytes: only the mapped blocks are written (the holes keep the stick's old bytes) and
// read back; the map is found beside a compressed image by name; a range whose data is not what
// the map says fails naming it; a map damaged since it was made (its own checksum no longer
// matches) or made for another image is refused before anything is written.
TEST_F(StreamCli, SparseImageWritesOnlyItsMappedRangesAndChecksEach) {
    if (!backend::run_tool("bmaptool", {"--version"}))
        GTEST_SKIP() << "bmaptool (Debian's bmap-tools) is not installed";
    constexpr std::uint64_t disk_size = 16 * MiB;
    if (!sparse_disk(disk_size)) GTEST_SKIP() << skip_;
    const std::string device = disk();
    const auto dir = env_.dir();
    const std::string noise = image_bytes(2 * MiB);
    const struct {
        std::uint64_t offset, length;
    } stretches[] = {{0, std::uint64_t{300} * 1024}, {4 * MiB, MiB + 5}, {11 * MiB, MiB}};
    std::string expected(12 * MiB, '\x5a');
    {
        sparse_file(dir / "image", 12 * MiB);
        std::fstream file(dir / "image", std::ios::in | std::ios::out | std::ios::binary);
        for (const auto& s : stretches) {
            file.seekp(static_cast<std::streamoff>(s.offset));
            file.write(noise.data(), static_cast<std::streamsize>(s.length));
            expected.replace(s.offset, s.length, noise.substr(0, s.length));
            // The rest of a block the stretch ends in is mapped too: zeros from the image.
            const auto end = (s.offset + s.length + 4095) / 4096 * 4096;
            expected.replace(s.offset + s.length, end - s.offset - s.length,
                             end - s.offset - s.length, '\0');
        }
    }
    ASSERT_TRUE(backend::run_tool(
        "bmaptool", {"create", "-o", (dir / "image.bmap").string(), (dir / "image").string()}));
    const auto map = read_all(dir / "image.bmap");
    const std::uint64_t mapped = (std::uint64_t{300} * 1024) + (MiB + 4096) + MiB;
    std::filesystem::copy_file(dir / "image.bmap", dir / "image.img.bmap");
    ASSERT_TRUE(backend::run_tool(
        "sh", {"-c", "cd '" + dir.string() + "' && xz -0 -c image > image.img.xz"}));

    // The image changed inside the second range after the map was made.
    const auto [span, sum] = nth_range(map, 1);
    std::filesystem::copy_file(dir / "image", dir / "changed");
    {
        std::fstream file(dir / "changed", std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(static_cast<std::streamoff>(4 * MiB + 100));
        file.put(static_cast<char>(~noise[100]));
    }
    // The map with the second range's checksum changed (its first digit).
    auto wrong = map;
    wrong.replace(wrong.find(sum), 1, sum[0] == '0' ? "1" : "0");
    write_file(dir / "wrong.bmap", wrong);
    // The map of an image one block shorter.
    std::filesystem::copy_file(dir / "image", dir / "short");
    std::filesystem::resize_file(dir / "short", 12 * MiB - 4096);

    const struct {
        const char* label;
        std::vector<std::string> args;
        std::string failure;  // empty: succeeds
        bool untouched;
    } cases[] = {
        {"plain image, map named",
         {(dir / "image").string(), "--bmap", (dir / "image.bmap").string()},
         "",
         false},
        {"xz image, map found beside it", {(dir / "image.img.xz").string()}, "", false},
        {"a range's data is not what the map says",
         {(dir / "changed").string(), "--bmap", (dir / "image.bmap").string()},
         "块映射校验失败：块 " + span + " 的数据与块映射中的校验和不同",
         false},
        {"a map changed since it was made",
         {(dir / "image").string(), "--bmap", (dir / "wrong.bmap").string()},
         "块映射文件无效: the map's own checksum does not match: it was changed or damaged",
         true},
        {"a map of another image",
         {(dir / "short").string(), "--bmap", (dir / "image.bmap").string()},
         "块映射与镜像不符",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fill_device(device, disk_size, '\x5a');
        auto args = c.args;
        args.insert(args.begin(), "write");
        args.insert(args.begin() + 2, device);
        for (const char* extra : {"--yes", "--verify", "--json"}) args.push_back(extra);
        const auto run = run_stream_cli(args);
        ASSERT_FALSE(run.lines.empty()) << run.err;
        const auto on_disk = read_device(device, disk_size);
        if (!c.failure.empty()) {
            EXPECT_EQ(run.exit_code, 1);
            EXPECT_EQ(run.lines.back(), (json{{"event", "failed"}, {"text", c.failure}}));
            if (c.untouched) {
                EXPECT_TRUE(on_disk == std::string(disk_size, '\x5a'));
            }
            continue;
        }
        EXPECT_EQ(run.exit_code, 0) << run.err;
        EXPECT_EQ(run.lines.back()["verified"], true) << run.lines.back();
        EXPECT_TRUE(on_disk.substr(0, expected.size()) == expected)
            << "the stick does not hold the mapped blocks, or the holes were written";
        std::uint64_t last_written = 0, last_verified = 0;
        for (const auto& line : run.lines) {
            if (line.value("event", "") == "progress") last_written = line["bytes"];
            if (line.value("event", "") == "verify") last_verified = line["bytes"];
        }
        EXPECT_EQ(last_written, mapped);
        EXPECT_EQ(last_verified, mapped) << "the read-back covers only the mapped blocks";
    }
}

// A map beside the image decides what is written and what "verified" means, so it is taken only
// when no other user can have planted or changed it, and only when its ranges carry checksums;
// otherwise the whole image is written and verified, and the output says why. Named with
// --bmap, a map without checksums is the user's choice and is used.
TEST_F(StreamCli, AMapBesideTheImageIsTakenOnlyFromTheUserAndWithChecksums) {
    if (!backend::run_tool("bmaptool", {"--version"}))
        GTEST_SKIP() << "bmaptool (Debian's bmap-tools) is not installed";
    constexpr std::uint64_t disk_size = 16 * MiB, image_size = 8 * MiB;
    if (!sparse_disk(disk_size)) GTEST_SKIP() << skip_;
    const std::string device = disk();
    const auto dir = env_.dir();
    // Data in the first 256 KiB and at 4 MiB; the rest of the image is a hole.
    const std::string noise = image_bytes(MiB);
    sparse_file(dir / "image", image_size);
    {
        std::fstream file(dir / "image", std::ios::in | std::ios::out | std::ios::binary);
        file.write(noise.data(), 256 * 1024);
        file.seekp(4 * MiB);
        file.write(noise.data(), MiB);
    }
    const auto whole = read_all(dir / "image");
    const std::uint64_t mapped = 256 * 1024 + MiB;
    const auto shared = dir / "shared", own = dir / "own";
    fs::create_directories(shared);
    fs::create_directories(own);
    fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);  // as /tmp is
    const auto place = [&](const fs::path& folder, const std::string& name, bool checksums,
                           uid_t owner) -> std::string {
        // Its holes kept: bmaptool maps what the file holds.
        const auto copied = backend::run_tool(
            "cp", {"--sparse=always", (dir / "image").string(), (folder / name).string()});
        EXPECT_TRUE(copied && copied->succeeded());
        std::vector<std::string> args{"create"};
        if (!checksums) args.push_back("--no-checksum");
        for (const auto& more :
             {std::string("-o"), (folder / (name + ".bmap")).string(), (folder / name).string()})
            args.push_back(more);
        const auto made = backend::run_tool("bmaptool", args);
        EXPECT_TRUE(made && made->succeeded());
        EXPECT_EQ(::chown((folder / (name + ".bmap")).c_str(), owner, owner), 0);
        return (folder / name).string();
    };
    const auto planted = place(shared, "planted.img", true, 65534);
    const auto owned = place(shared, "owned.img", true, 0);
    const auto bare = place(own, "bare.img", false, 0);
    const auto ignored = [](const std::string& image, const std::string& why) {
        return "忽略镜像旁的块映射文件 " + image + ".bmap：" + why;
    };
    const auto used = [](const std::string& map) {
        return "使用块映射文件 " + map + "：只写入其中列出的块";
    };

    const struct {
        const char* label;
        std::vector<std::string> args;
        std::string notice;
        bool with_map;
    } cases[] = {
        {"a map another user planted in a shared sticky folder",
         {planted},
         ignored(planted, "其他用户可以修改或替换它"),
         false},
        {"the user's own map in that folder", {owned}, used(owned + ".bmap"), true},
        {"a map without checksums beside the image",
         {bare},
         ignored(bare, "它不带校验和，只有用 --bmap 指定时才使用"),
         false},
        {"the same map named with --bmap",
         {bare, "--bmap", bare + ".bmap"},
         used(bare + ".bmap"),
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fill_device(device, disk_size, '\x5a');
        std::vector<std::string> args{"write", c.args.front(), device,
                                      "--yes", "--verify",     "--json"};
        args.insert(args.end(), c.args.begin() + 1, c.args.end());
        const auto run = run_stream_cli(args);
        ASSERT_FALSE(run.lines.empty()) << run.err;
        EXPECT_EQ(run.exit_code, 0) << run.err;
        // The image's boot check comes first; the map's notice right after it.
        ASSERT_GE(run.lines.size(), 2u);
        EXPECT_EQ(run.lines.front().value("event", ""), "check");
        EXPECT_EQ(run.lines[1], (json{{"event", "notice"}, {"text", c.notice}}));
        std::uint64_t last_written = 0, last_verified = 0;
        for (const auto& line : run.lines) {
            if (line.value("event", "") == "progress") last_written = line["bytes"];
            if (line.value("event", "") == "verify") last_verified = line["bytes"];
        }
        const auto& done = run.lines.back();
        EXPECT_EQ(done["event"], "done");
        EXPECT_EQ(done["verified"], true);
        const auto on_disk = read_device(device, image_size);
        if (c.with_map) {
            EXPECT_EQ(last_written, mapped);
            EXPECT_EQ(last_verified, mapped);
            EXPECT_EQ(done.value("verified_bytes", std::uint64_t{0}), mapped);
            EXPECT_EQ(done.value("note", ""), "已校验块映射列出的 " + std::to_string(mapped) +
                                                  " 字节；U 盘其余部分未写入，也未校验");
            EXPECT_EQ(on_disk[MiB], '\x5a') << "a hole was written";
        } else {
            EXPECT_EQ(last_written, image_size);
            EXPECT_EQ(last_verified, image_size);
            EXPECT_FALSE(done.contains("verified_bytes"));
            EXPECT_TRUE(on_disk == whole) << "the stick does not hold the whole image";
        }
    }
    // For a person, the same notice and what the verification covered, in the reader's
    // language.
    fill_device(device, disk_size, '\x5a');
    const auto person =
        run_cli(VESSIK_TEST_CLI, {"write", owned, device, "--yes", "--verify"}, english_locale);
    EXPECT_EQ(person.exit_code, 0) << person.err;
    EXPECT_NE(person.err.find("Using the block map " + owned +
                              ".bmap: only the blocks it lists are written\n"),
              std::string::npos)
        << person.err;
    EXPECT_NE(person.err.find("Verified the " + std::to_string(mapped) +
                              " bytes the block map lists; the rest of the stick was neither "
                              "written nor verified\n"),
              std::string::npos)
        << person.err;
}

// Three sticks from one image at once: the third's medium fails past 2 MiB. It ends alone with
// its own text; the others are written, verified and named as done in the summary; every line
// names its disk; the exit status says that not every stick succeeded.
TEST_F(StreamCli, ManySticksAtOnceAStickThatFailsEndsAlone) {
    constexpr std::uint64_t disk_size = 12 * MiB;
    std::string why;
    EioMount bad(env_.dir(), disk_size, 2 * MiB, why, EioMount::Kind::fail, "eio.usb-stick");
    if (!bad) GTEST_SKIP() << why;
    std::vector<LoopDevice> sticks;
    for (const char* name : {"a.usb-stick", "b.usb-stick"}) {
        sparse_file(env_.dir() / name, disk_size);
        auto loop = LoopDevice::attach(env_.dir() / name, why);
        if (!loop) GTEST_SKIP() << why;
        sticks.push_back(std::move(*loop));
    }
    {
        auto loop = LoopDevice::attach(bad.file(), why);
        if (!loop) GTEST_SKIP() << why;
        sticks.push_back(std::move(*loop));
    }
    fs::create_symlink(VESSIK_FAKES_DIR "/lsblk-usb", env_.dir() / "bin" / "lsblk");
    const std::string data = image_bytes(10 * MiB + 333);
    const auto xz = image(data, "xz -T0 -0 -c image");

    const auto run = run_stream_cli({"write", xz.string(), sticks[0].path(), sticks[1].path(),
                                     sticks[2].path(), "--yes", "--verify", "--json"});

    EXPECT_EQ(run.exit_code, 1) << run.err;
    ASSERT_FALSE(run.lines.empty());
    const auto summary = run.lines.back();
    ASSERT_EQ(summary.value("event", ""), "summary") << summary;
    std::map<std::string, std::set<std::string>> events;  // per disk
    for (std::size_t i = 0; i + 1 < run.lines.size(); ++i) {
        const auto& line = run.lines[i];
        if (line.value("event", "") == "check") continue;  // the image's, before any disk's
        ASSERT_TRUE(line.contains("device")) << line;
        events[line["device"].get<std::string>()].insert(line.value("event", ""));
    }
    for (int good : {0, 1}) {
        const auto& path = sticks[good].path();
        EXPECT_EQ(summary["devices"][good],
                  (json{{"device", path}, {"ok", true}, {"text", "制作完成，请安全弹出设备。"}}));
        EXPECT_TRUE(events[path].contains("verify")) << path << " was not read back";
        EXPECT_TRUE(read_device(path, data.size()) == data) << path;
    }
    const auto& failed = summary["devices"][2];
    EXPECT_EQ(failed["device"], sticks[2].path());
    EXPECT_EQ(failed["ok"], false);
    EXPECT_NE(failed["text"].get<std::string>().find("Input/output error (os error 5)"),
              std::string::npos)
        << failed;
    EXPECT_TRUE(events[sticks[2].path()].contains("failed"));
    sticks.clear();  // detach before the file system goes
}

}  // namespace
}  // namespace vessik::testing
