// vessik-cli check and the check that write runs first, on real images: a GPT disk image whose
// EFI system partition holds signed loaders, and a Windows-like ISO made with xorriso that has
// no MBR and no GPT. Exit statuses, the JSON report, and a refused raw write that leaves a real
// loop device untouched.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "backend/tools/process.hpp"
#include "boot_check/check.hpp"
#include "support/cli.hpp"
#include "support/efi_loaders.hpp"
#include "support/files.hpp"
#include "support/loop_device.hpp"
#include "support/tool_env.hpp"

namespace vessik::testing {
namespace {

using nlohmann::json;

void sh(const std::string& script) {
    const auto run = backend::run_tool("sh", {"-c", "set -e; " + script});
    ASSERT_TRUE(run && run->succeeded()) << script;
}

std::vector<json> json_lines(const std::string& out) {
    std::vector<json> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
    return lines;
}

class CheckCli : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto& d = env_.dir();
        // A loader signed with a CA of our own; Debian's shim beside it when the machine has it.
        const auto ca_dir = d / "ca";
        fs::create_directory(ca_dir);
        const auto ca = make_test_ca(ca_dir, "Vessik Test CA");
        PeSpec grub;
        grub.sbat = "sbat,1,x\ngrub,3,x\n";
        write_bytes(d / "plain.efi", make_pe(grub));
        sign_pe(d / "plain.efi", d / "grubx64.efi", ca, true);
        shim_ = debian_loader("shimx64.efi.signed");
        const auto boot = shim_ ? shim_->string() : (d / "grubx64.efi").string();

        // A GPT disk image with an EFI system partition at 1 MiB.
        const auto esp = (d / "esp.img").string(), disk = (d / "disk.img").string();
        sh("mkfs.fat -C '" + esp + "' 8192 >/dev/null && mmd -i '" + esp +
           "' ::/EFI ::/EFI/BOOT && mcopy -i '" + esp + "' '" + boot +
           "' ::/EFI/BOOT/BOOTX64.EFI && mcopy -i '" + esp + "' '" + (d / "grubx64.efi").string() +
           "' ::/EFI/BOOT/grubx64.efi && truncate -s 12M '" + disk +
           "' && echo "
           "'label: gpt\nstart=2048, size=16384, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B' | "
           "sfdisk -q '" +
           disk + "' && dd if='" + esp + "' of='" + disk +
           "' bs=1M seek=1 conv=notrunc status=none");
        // A Windows-like installer ISO: its files, but no MBR, no GPT and no El Torito image.
        const auto tree = d / "win";
        write_file(tree / "sources" / "install.wim", "wim");
        write_file(tree / "bootmgr", "bootmgr");
        fs::create_directories(tree / "efi" / "boot");
        fs::copy_file(d / "grubx64.efi", tree / "efi" / "boot" / "bootx64.efi");
        sh("xorriso -as mkisofs -quiet -J -R -o '" + (d / "win.iso").string() + "' '" +
           tree.string() + "'");
    }

    CliRun cli(const std::vector<std::string>& args) { return run_cli(VESSIK_TEST_CLI, args); }

    ToolEnv env_;
    std::optional<fs::path> shim_;
};

TEST_F(CheckCli, ExitStatusSaysWhetherTheImageWasRead) {
    const auto disk = (env_.dir() / "disk.img").string();
    const struct {
        std::vector<std::string> args;
        int status;
        std::string err;  // a part of the error output
    } cases[] = {
        {{"check"}, 2, "IMAGE is required"},
        {{"check", disk, "-m", "dos"}, 2, "check --help"},
        {{"check", disk, "--json", "--bogus"}, 2, "check --help"},
        {{"check", (env_.dir() / "none.img").string()}, 1, "无法读取镜像"},
        {{"check", disk, "--secureboot-data", (env_.dir() / "none").string()},
         1,
         "安全启动数据文件缺失"},
        {{"check", disk}, 0, ""},
        {{"check", (env_.dir() / "win.iso").string()}, 0, ""},  // refused to write, still read
    };
    for (const auto& c : cases) {
        const auto run = cli(c.args);
        EXPECT_EQ(run.exit_code, c.status) << ::testing::PrintToString(c.args) << run.err;
        EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
    }
}

TEST_F(CheckCli, JsonReportsEachLoaderOfTheEspInTheGpt) {
    const auto run = cli({"check", (env_.dir() / "disk.img").string(), "--json"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const auto report = json::parse(run.out);
    EXPECT_EQ(report["mode"], "raw");
    std::map<std::string, json> loaders;
    for (const auto& l : report["loaders"]) loaders[l["path"].get<std::string>()] = l;
    ASSERT_TRUE(loaders.contains("EFI/BOOT/BOOTX64.EFI")) << report.dump(1);
    ASSERT_TRUE(loaders.contains("EFI/BOOT/grubx64.efi")) << report.dump(1);
    const auto& grub = loaders["EFI/BOOT/grubx64.efi"];
    EXPECT_EQ(grub["arch"], "x64");
    EXPECT_EQ(grub["signers"], json::array({"Vessik Test CA"}));
    EXPECT_EQ(grub["sbat"], (json::array({{"sbat", "1"}, {"grub", "3"}})));
    EXPECT_EQ(grub["revoked"], "sbat");  // grub,3 is below shim's grub,5
    EXPECT_EQ(grub["svn"], nullptr);
    EXPECT_EQ(grub["authenticode_sha256"], osslsigncode_digest(env_.dir() / "grubx64.efi"));
    if (shim_) {
        EXPECT_EQ(loaders["EFI/BOOT/BOOTX64.EFI"]["signers"],
                  json::array({"Microsoft Corporation UEFI CA 2011", "Microsoft UEFI CA 2023"}));
    }
    const auto findings = report["findings"].dump();
    EXPECT_NE(findings.find("SBAT self-check failed"), std::string::npos) << findings;
    EXPECT_EQ(findings.find("refuse"), std::string::npos) << findings;

    // The person's view: one line per loader, then the findings, in English when asked.
    const auto human =
        run_cli(VESSIK_TEST_CLI, {"check", (env_.dir() / "disk.img").string()}, english_locale);
    EXPECT_NE(human.out.find("EFI/BOOT/grubx64.efi  x64  signed by Vessik Test CA  sbat sbat,1 "
                             "grub,3  REVOKED (sbat)\n"),
              std::string::npos)
        << human.out;
    EXPECT_NE(human.out.find("warning: EFI/BOOT/grubx64.efi: its SBAT generation is below"),
              std::string::npos)
        << human.out;
}

TEST_F(CheckCli, WindowsIsoIsRefusedInModeRawAndItsLoadersReadInModeWindows) {
    const auto iso = (env_.dir() / "win.iso").string();
    const auto raw = json::parse(cli({"check", iso, "-j"}).out);
    ASSERT_FALSE(raw["findings"].empty());
    EXPECT_EQ(raw["findings"][0]["level"], "refuse") << raw.dump(1);

    const auto run = cli({"check", iso, "-j", "-m", "windows"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const auto windows = json::parse(run.out);
    EXPECT_EQ(windows["mode"], "windows");
    ASSERT_EQ(windows["loaders"].size(), 1u) << windows.dump(1);
    EXPECT_EQ(windows["loaders"][0]["path"], "efi/boot/bootx64.efi");
    EXPECT_EQ(windows.dump().find("\"refuse\""), std::string::npos) << windows.dump(1);
}

// The refusal comes before the confirmation and before anything touches the disk: the check
// event is the first line and the disk still reads as it did.
TEST_F(CheckCli, RefusedRawWriteLeavesTheDiskUntouched) {
    const auto backing = env_.dir() / "backing.usb-stick";
    const std::string pattern = "vessik stick before the write\n";
    std::string content;
    while (content.size() < 4 * MiB) content += pattern;
    content.resize(4 * MiB);
    write_file(backing, content);
    std::string why;
    auto loop = LoopDevice::attach(backing, why);
    if (!loop) GTEST_SKIP() << why;
    fs::create_symlink(VESSIK_FAKES_DIR "/lsblk-usb", env_.dir() / "bin" / "lsblk");

    const auto run =
        cli({"write", (env_.dir() / "win.iso").string(), loop->path(), "--yes", "--json"});
    EXPECT_EQ(run.exit_code, 1) << run.err;
    const auto lines = json_lines(run.out);
    ASSERT_GE(lines.size(), 2u) << run.out;
    EXPECT_EQ(lines.front()["event"], "check");
    EXPECT_EQ(lines.front()["mode"], "raw");
    EXPECT_EQ(lines.front()["findings"][0]["level"], "refuse");
    EXPECT_EQ(lines.back()["event"], "failed");
    EXPECT_NE(lines.back()["text"].get<std::string>().find("请选择“Windows 安装盘”方式"),
              std::string::npos);
    EXPECT_TRUE(read_prefix(loop->path(), content.size()) == content);
}

}  // namespace
}  // namespace vessik::testing
