// The boot check's loader analysis on real and made-to-order EFI loaders: Debian's signed shim
// and GRUB, PE images of each machine, with .sbat, with a boot manager's security version, and
// signed with a CA made here; the Authenticode digest against osslsigncode's; hostile images.
#include <gtest/gtest.h>

#include <algorithm>

#include "boot_check/check.hpp"
#include "boot_check/pe_image.hpp"
#include "boot_check/secureboot_data.hpp"
#include "core/english_texts.hpp"
#include "support/efi_loaders.hpp"
#include "support/files.hpp"

namespace vessik::boot_check {
namespace {

using testing::ScratchDir;
namespace fs = std::filesystem;

const SecureBootData& builtin() {
    static const SecureBootData data = [] {
        auto d = builtin_secureboot_data();
        if (!d) throw std::runtime_error(d.error());
        return std::move(*d);
    }();
    return data;
}

LoaderFile loader_from(const fs::path& path, const std::string& name) {
    return {name, testing::bytes_of(path)};
}

bool has_finding(const CheckReport& r, const std::string& level, const std::string& part) {
    return std::ranges::any_of(r.findings, [&](const Finding& f) {
        return f.level == level && f.text.find(part) != std::string::npos;
    });
}

TEST(BootCheckLoaders, DebiansSignedShimAndGrubAreReadAsTheFirmwareSeesThem) {
    const auto shim = testing::debian_loader("shimx64.efi.signed");
    const auto grub = testing::debian_loader("grubx64.efi.signed");
    if (!shim || !grub)
        GTEST_SKIP() << "Debian's signed shim and GRUB are not in /var/cache/vessik-test "
                        "(scripts/install-deps fetches them)";

    const auto s = analyse_loader(loader_from(*shim, "EFI/BOOT/BOOTX64.EFI"), builtin());
    EXPECT_EQ(s.arch, "x64");
    // Two certificate-table entries, each leading to a Microsoft CA found by its key.
    ASSERT_EQ(s.signers.size(), 2u);
    EXPECT_EQ(s.signers[0], "Microsoft Corporation UEFI CA 2011");
    EXPECT_EQ(s.signers[1], "Microsoft UEFI CA 2023");
    EXPECT_NE(std::ranges::find(s.sbat, std::pair<std::string, std::string>{"shim", "4"}),
              s.sbat.end());
    EXPECT_EQ(s.revoked, std::nullopt);
    EXPECT_EQ(s.svn, std::nullopt);

    const auto g = analyse_loader(loader_from(*grub, "EFI/BOOT/grubx64.efi"), builtin());
    EXPECT_EQ(g.arch, "x64");
    EXPECT_EQ(g.signers, std::vector<std::string>{"Debian Secure Boot CA"});
    EXPECT_NE(std::ranges::find(g.sbat, std::pair<std::string, std::string>{"grub", "5"}),
              g.sbat.end());
    EXPECT_EQ(g.authenticode_sha256, testing::osslsigncode_digest(*grub));
    EXPECT_EQ(g.revoked, std::nullopt);
}

TEST(BootCheckLoaders, ShimWithItsSbatGenerationLoweredIsRevokedBySbat) {
    const auto shim = testing::debian_loader("shimx64.efi.signed");
    if (!shim) GTEST_SKIP() << "Debian's signed shim is not in /var/cache/vessik-test";
    auto bytes = testing::bytes_of(*shim);
    const std::string from = "\nshim,4,", to = "\nshim,3,";
    auto* begin = reinterpret_cast<char*>(bytes.data());
    auto* at = std::search(begin, begin + bytes.size(), from.begin(), from.end());
    ASSERT_NE(at, begin + bytes.size()) << "no shim,4 in the shim's .sbat";
    std::ranges::copy(to, at);

    const Medium medium{.facts = {.gpt = true}, .loaders = {{"EFI/BOOT/BOOTX64.EFI", bytes}}};
    const auto report = judge_medium("x.img", Mode::raw, medium, builtin());
    ASSERT_EQ(report.loaders.size(), 1u);
    EXPECT_EQ(report.loaders[0].revoked, "sbat");
    EXPECT_TRUE(has_finding(report, "warning", "SBAT self-check failed"));
    EXPECT_FALSE(report.refused());
}

// Machines, formats and contents of made-to-order images.
TEST(BootCheckLoaders, MadeImagesGiveTheirMachineSbatAndSecurityVersion) {
    struct Case {
        testing::PeSpec spec;
        std::string arch;
        std::vector<std::pair<std::string, std::string>> sbat;
        std::optional<std::string> svn;
    };
    const std::vector<Case> cases = {
        {{.machine = 0x8664}, "x64", {}, {}},
        {{.machine = 0x014c, .pe32 = true}, "ia32", {}, {}},
        {{.machine = 0xaa64}, "aa64", {}, {}},
        {{.machine = 0x01c2, .pe32 = true}, "arm", {}, {}},
        {{.machine = 0x5064}, "riscv64", {}, {}},
        {{.machine = 0x0200}, "unknown", {}, {}},
        {{.sbat = "sbat,1,SBAT Version,sbat,1,https://x\r\ngrub,3,Free Software Foundation,grub,"
                  "2.06,https://x\n\ngrub.debian,4,Debian,grub2,2.06,https://x\n"},
         "x64",
         {{"sbat", "1"}, {"grub", "3"}, {"grub.debian", "4"}},
         {}},
        {{.svn = 0x00090002}, "x64", {}, "9.2"},
    };
    for (const auto& c : cases) {
        const auto bytes = testing::make_pe(c.spec);
        const auto pe = parse_pe(bytes);
        ASSERT_TRUE(pe) << pe.error();
        EXPECT_EQ(pe->arch, c.arch);
        EXPECT_EQ(pe->sbat, c.sbat);
        EXPECT_EQ(pe->svn ? std::optional(pe->svn->text()) : std::nullopt, c.svn);
    }
}

// The firmware's floor for boot managers is 9.0 in the data shipped: below it an updated PC
// refuses, at it and above it starts.
TEST(BootCheckLoaders, BootManagerBelowTheMinimumSecurityVersionIsRevoked) {
    ASSERT_EQ(builtin().boot_manager_minimum(), (SecurityVersion{9, 0}));
    const std::vector<std::pair<std::uint32_t, std::optional<std::string>>> cases = {
        {0x00080000, "svn"},
        {0x0008ffff, "svn"},
        {0x00090000, std::nullopt},
        {0x000a0000, std::nullopt}};
    for (const auto& [svn, revoked] : cases) {
        const Medium medium{.facts = {.iso9660 = true},
                            .loaders = {{"efi/boot/bootx64.efi", testing::make_pe({.svn = svn})}}};
        const auto report = judge_medium("w.iso", Mode::windows, medium, builtin());
        EXPECT_EQ(report.loaders[0].revoked, revoked) << std::hex << svn;
        EXPECT_EQ(has_finding(report, "warning", "Secure boot version check failed"),
                  revoked.has_value());
    }
}

class BootCheckSigned : public ::testing::Test {
  protected:
    void SetUp() override {
        ca_ = testing::make_test_ca(dir_.path(), "Vessik Test CA");
        fs::create_directory(dir_ / "spoof");
        spoof_ = testing::make_test_ca(dir_ / "spoof", "Vessik Test CA");
        testing::write_bytes(dir_ / "plain.efi", testing::make_pe({.sbat = "sbat,1,x\n"}));
    }
    // The built-in data with the test CA in the firmware's db, as a 2011 CA that the optional
    // update revokes.
    SecureBootData with_test_ca() const {
        auto data = builtin();
        const auto der = testing::read_all(ca_.ca_der);
        data.certificates.push_back({.name = "Vessik Test CA",
                                     .der = {der.begin(), der.end()},
                                     .revoked_optionally = true,
                                     .year = 2011});
        return data;
    }
    ScratchDir dir_;
    testing::TestCa ca_, spoof_;
};

TEST_F(BootCheckSigned, DigestMatchesOsslsigncodeAndSignerIsTheChainsIssuer) {
    for (const bool with_ca : {false, true}) {
        const auto signed_file = dir_ / (with_ca ? "chain.efi" : "leaf.efi");
        testing::sign_pe(dir_ / "plain.efi", signed_file, ca_, with_ca);
        const auto report = analyse_loader(loader_from(signed_file, "a.efi"), builtin());
        EXPECT_EQ(report.authenticode_sha256, testing::osslsigncode_digest(signed_file));
        EXPECT_EQ(report.signers, std::vector<std::string>{"Vessik Test CA"});
        // Signing changes neither the digest of the image nor what it is.
        EXPECT_EQ(report.authenticode_sha256,
                  analyse_loader(loader_from(dir_ / "plain.efi", "a.efi"), builtin())
                      .authenticode_sha256);
    }
}

// A CA of the same name but another key is not the trusted one: trust follows the key.
TEST_F(BootCheckSigned, TrustedCaIsFoundByItsKeyNotItsName) {
    const auto data = with_test_ca();
    testing::sign_pe(dir_ / "plain.efi", dir_ / "genuine.efi", ca_, false);
    testing::sign_pe(dir_ / "plain.efi", dir_ / "spoof.efi", spoof_, true);
    const Medium medium{.facts = {.iso9660 = true, .el_torito_efi = true},
                        .loaders = {loader_from(dir_ / "genuine.efi", "efi/boot/bootx64.efi"),
                                    loader_from(dir_ / "spoof.efi", "efi/boot/bootia32.efi")}};
    const auto report = judge_medium("w.iso", Mode::windows, medium, data);
    EXPECT_EQ(report.loaders[0].revoked, "certificate");
    EXPECT_TRUE(has_finding(report, "info", "--boot-manager 2023"));
    EXPECT_EQ(report.loaders[1].revoked, std::nullopt);
    EXPECT_TRUE(has_finding(report, "info", "efi/boot/bootia32.efi: 由 Vessik Test CA 签名"));
}

TEST_F(BootCheckSigned, UnsignedLoaderStartsOnlyWithSecureBootOff) {
    const Medium medium{.facts = {.gpt = true},
                        .loaders = {loader_from(dir_ / "plain.efi", "EFI/BOOT/BOOTX64.EFI")}};
    const auto report = judge_medium("x.img", Mode::raw, medium, builtin());
    EXPECT_TRUE(report.loaders[0].signers.empty());
    EXPECT_TRUE(has_finding(report, "warning", "没有签名"));
    EXPECT_FALSE(report.refused());
}

// Every prefix of a signed image, and images with each header byte changed, are read without
// reading past their end (the sanitizer builds catch what this cannot see).
TEST_F(BootCheckSigned, DamagedImagesNeverReadPastTheirEnd) {
    testing::sign_pe(dir_ / "plain.efi", dir_ / "signed.efi", ca_, true);
    const auto whole = testing::bytes_of(dir_ / "signed.efi");
    const SecureBootData no_data;
    for (std::size_t length = 0; length < whole.size(); length += 5) {
        const std::vector<std::byte> prefix(whole.begin(), whole.begin() + length);
        (void)analyse_loader({"p.efi", prefix}, no_data);
    }
    for (std::size_t at = 0; at < 0x400; ++at) {
        for (const std::byte value : {std::byte{0xff}, std::byte{0x00}}) {
            auto changed = whole;
            changed[at] = value;
            (void)analyse_loader({"c.efi", changed}, no_data);
        }
    }
    const auto report = analyse_loader({"x.efi", {std::byte{'M'}, std::byte{'Z'}}}, builtin());
    EXPECT_EQ(report.arch, "unknown");
    EXPECT_TRUE(report.authenticode_sha256.empty());
}

// What the medium's first structures say, in each mode: a Windows installer ISO without MBR or
// GPT is refused in mode raw only; an image with nothing bootable, or no x64 loader, is told.
TEST(BootCheckFindings, MediumFactsDecideTheRawModeVerdict) {
    struct Case {
        MediumFacts facts;
        Mode mode;
        bool x64_loader;
        std::string level;  // of the finding whose text holds `part`; empty: none holds it
        std::string part;
    };
    const std::vector<Case> cases = {
        {{.iso9660 = true, .el_torito_efi = true, .windows_installer = true},
         Mode::raw,
         true,
         "refuse",
         "请选择“Windows 安装盘”方式"},
        {{.iso9660 = true, .el_torito_efi = true, .windows_installer = true},
         Mode::windows,
         true,
         "",
         "请选择“Windows 安装盘”方式"},
        {{.mbr_boot_signature = true, .iso9660 = true, .windows_installer = true},
         Mode::raw,
         true,
         "",
         "请选择“Windows 安装盘”方式"},
        {{.gpt = true, .iso9660 = true, .windows_installer = true},
         Mode::raw,
         true,
         "",
         "请选择“Windows 安装盘”方式"},
        {{}, Mode::raw, false, "warning", "无法从它启动"},
        {{.el_torito_efi = true}, Mode::raw, true, "", "无法从它启动"},
        {{.mbr_boot_signature = true}, Mode::raw, false, "warning", "没有 x64 引导程序"},
        {{.mbr_boot_signature = true}, Mode::raw, true, "", "没有 x64 引导程序"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        Medium medium{.facts = c.facts, .loaders = {}};
        medium.loaders.push_back(
            {"EFI/BOOT/BOOT.EFI",
             testing::make_pe(
                 {.machine = c.x64_loader ? std::uint16_t{0x8664} : std::uint16_t{0xaa64}})});
        const auto report = judge_medium("i.iso", c.mode, medium, builtin());
        const auto found = std::ranges::find_if(report.findings, [&](const Finding& f) {
            return f.text.find(c.part) != std::string::npos;
        });
        EXPECT_EQ(found == report.findings.end() ? "" : found->level, c.level) << "case " << i;
        EXPECT_EQ(report.refused(), c.level == "refuse") << "case " << i;
        // Each finding reads in English too, its variable parts kept.
        for (const auto& f : report.findings) {
            const auto english = core::english(f.text);
            EXPECT_NE(english, f.text);
            EXPECT_EQ(english.find("。"), std::string::npos) << english;
        }
    }
}

}  // namespace
}  // namespace vessik::boot_check
