// vessik-cli write in mode raw on the Linux platform, on real loop devices that lsblk presents
// as USB sticks, through the test build's helper: compressed images written byte for byte, the
// read-back verification on a good disk and on a stick of ours that silently drops writes past
// 8 MiB, and the JSON lines.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>
#include <random>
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

    StreamRun write(const fs::path& image, std::vector<std::string> extra) {
        std::vector<std::string> args{"write", image.string(), loop_->path(), "--yes"};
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
        zero_device(loop_->path(), disk_size);
        const auto run = write(image(data, c.compress), {"--verify", "--json"});

        EXPECT_EQ(run.exit_code, 0) << run.err;
        ASSERT_FALSE(run.lines.empty());
        std::vector<json> progress, verify;
        for (const auto& line : run.lines) {
            const auto event = line.value("event", "");
            if (event == "progress") progress.push_back(line);
            if (event == "verify") verify.push_back(line);
            EXPECT_TRUE(event == "progress" || event == "status" || event == "verify" ||
                        event == "done")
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
        EXPECT_TRUE(read_device(loop_->path(), data.size()) == data);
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
        // gzip does not record the size: the disk fills up, cut at its end.
        {"gzip larger than the disk", "gzip -c image",
         "写入失败（已写入 4194304 字节）: No space left on device (os error 28)", disk_size},
        // xz records it: refused before anything is written.
        {"xz larger than the disk", "xz -T0 -0 -c image", "目标磁盘容量小于镜像文件", 0},
        {"cut-short gzip", "head -c 2000000 image | gzip -c | head -c 100000",
         "镜像解压失败（压缩文件偏移 100000 字节）: unexpected end of compressed data", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        zero_device(loop_->path(), disk_size);
        const auto run = write(image(data, c.compress), {"--json"});
        EXPECT_EQ(run.exit_code, 1);
        ASSERT_FALSE(run.lines.empty());
        EXPECT_EQ(run.lines.back(), (json{{"event", "failed"}, {"text", c.text}}));
        const auto on_disk = read_device(loop_->path(), disk_size);
        EXPECT_TRUE(on_disk.substr(0, c.written) == data.substr(0, c.written));
        if (c.written == 0) {
            EXPECT_EQ(on_disk.substr(0, 1 << 16), std::string(1 << 16, '\0'));
        }
    }
}

}  // namespace
}  // namespace vessik::testing
