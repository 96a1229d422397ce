// The Secure Boot data: the copy built in agrees with the folder it was built from, a folder
// with a DBX update carrying one more signature list revokes that digest, and each kind of
// missing or damaged file fails with a text that names it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "boot_check/check.hpp"
#include "boot_check/secureboot_data.hpp"
#include "support/efi_loaders.hpp"
#include "support/files.hpp"

namespace vessik::boot_check {
namespace {

using testing::ScratchDir;
namespace fs = std::filesystem;

const fs::path source_data = fs::path(VESSIK_SOURCE_DIR) / "data" / "secureboot";

// A writable copy of the shipped folder.
fs::path copy_of_data(const ScratchDir& dir) {
    const auto to = dir / "secureboot";
    fs::copy(source_data, to, fs::copy_options::recursive);
    for (const auto& entry : fs::recursive_directory_iterator(to))
        fs::permissions(entry.path(), fs::perms::owner_write, fs::perm_options::add);
    return to;
}

// An EFI_SIGNATURE_LIST of one SHA-256 digest.
std::string signature_list(const std::string& hex_digest) {
    std::string list;
    const unsigned char guid[] = {0x26, 0x16, 0xc4, 0xc1, 0x4c, 0x50, 0x92, 0x40,
                                  0xac, 0xa9, 0x41, 0xf9, 0x36, 0x93, 0x43, 0x28};
    list.append(reinterpret_cast<const char*>(guid), 16);
    for (const std::uint32_t v : {28u + 48u, 0u, 48u})
        for (int i = 0; i < 4; ++i) list.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    list.append(16, '\x77');  // the owner
    for (std::size_t i = 0; i < 64; i += 2)
        list.push_back(static_cast<char>(std::stoi(hex_digest.substr(i, 2), nullptr, 16)));
    return list;
}

TEST(BootCheckData, BuiltInCopyHoldsEveryListOfTheShippedFolder) {
    const auto built = builtin_secureboot_data();
    ASSERT_TRUE(built) << built.error();
    const auto folder = load_secureboot_data(source_data);
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(built->dbx, folder->dbx);
    // Every x64 digest of Microsoft's JSON is in the update's lists (more than the first list).
    const auto doc =
        nlohmann::json::parse(testing::read_all(source_data / "dbx" / "dbx_info_msft_latest.json"));
    std::size_t listed = 0;
    for (const auto& image : doc["images"]["x64"]) {
        std::string hex = image["authenticodeHash"];
        Sha256 digest{};
        for (std::size_t i = 0; i < 32; ++i)
            digest[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
        listed += built->dbx.at("x64").contains(digest) ? 1 : 0;
    }
    EXPECT_EQ(listed, doc["images"]["x64"].size());
    EXPECT_EQ(built->boot_manager_minimum(), (SecurityVersion{9, 0}));
    EXPECT_EQ(built->sbat_level_date, "2025051000");
    const std::vector<std::pair<std::string, std::uint32_t>> level = {
        {"sbat", 1}, {"shim", 4}, {"grub", 5}, {"grub.proxmox", 2}};
    EXPECT_EQ(built->sbat_level, level);
    ASSERT_EQ(built->certificates.size(), 5u);
    for (const auto& c : built->certificates)
        EXPECT_EQ(c.revoked_optionally, c.name == "Microsoft Windows Production PCA 2011")
            << c.name;
}

TEST(BootCheckData, ExtraSignatureListInTheDbxRevokesThatLoader) {
    ScratchDir dir;
    const auto data_dir = copy_of_data(dir);
    const auto pe = testing::make_pe({.sbat = "sbat,1,x\n"});
    const auto digest =
        analyse_loader({"a.efi", pe}, *builtin_secureboot_data()).authenticode_sha256;
    const auto bin = data_dir / "dbx" / "DBXUpdate-amd64.bin";
    testing::write_file(bin, testing::read_all(bin) + signature_list(digest));

    const auto data = load_secureboot_data(data_dir);
    ASSERT_TRUE(data) << data.error();
    const Medium medium{.facts = {.gpt = true}, .loaders = {{"EFI/BOOT/BOOTX64.EFI", pe}}};
    const auto report = judge_medium("x.img", Mode::raw, medium, *data);
    EXPECT_EQ(report.loaders[0].revoked, "dbx");
    EXPECT_NE(to_json(report).dump().find("Security Violation"), std::string::npos);
    // The same loader of another architecture's list is not revoked by it.
    const auto ia32 = testing::make_pe({.machine = 0x014c, .pe32 = true, .sbat = "sbat,1,x\n"});
    const Medium other{.facts = {.gpt = true}, .loaders = {{"EFI/BOOT/BOOTIA32.EFI", ia32}}};
    EXPECT_EQ(judge_medium("x.img", Mode::raw, other, *data).loaders[0].revoked, std::nullopt);
}

TEST(BootCheckData, MissingOrDamagedFilesFailNamingTheFile) {
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> damage;
        std::string text;
    };
    const auto cut = [](const std::string& file, std::size_t keep) {
        return [=](const fs::path& d) {
            testing::write_file(d / file, testing::read_all(d / file).substr(0, keep));
        };
    };
    const auto replace = [](const std::string& file, std::string content) {
        return [=](const fs::path& d) { testing::write_file(d / file, content); };
    };
    const std::vector<Case> cases = {
        {"missing update", [](const fs::path& d) { fs::remove(d / "dbx/DBXUpdate-arm64.bin"); },
         "安全启动数据文件缺失: "},
        {"missing json", [](const fs::path& d) { fs::remove(d / "dbx/dbx_info_msft_latest.json"); },
         "安全启动数据文件缺失: "},
        {"no certificates",
         [](const fs::path& d) {
             for (const auto& e : fs::directory_iterator(d / "certificates")) fs::remove(e.path());
         },
         "安全启动数据文件缺失: "},
        {"truncated list", cut("dbx/DBXUpdate-amd64.bin", 24629 - 5), "安全启动数据文件损坏: "},
        {"truncated header", cut("dbx/DBXUpdate-x86.bin", 30), "安全启动数据文件损坏: "},
        {"bad json", replace("dbx/dbx_info_msft_latest.json", "{\"svns\": [}"),
         "安全启动数据文件损坏: "},
        {"json without svns", replace("dbx/dbx_info_msft_latest.json", "{\"certificates\": []}"),
         "安全启动数据文件损坏: "},
        {"bad svn value",
         replace("dbx/dbx_info_msft_latest.json",
                 R"({"certificates": [], "svns": [{"value": "01ZZ"}]})"),
         "安全启动数据文件损坏: "},
        {"certificate not DER", replace("certificates/windows-uefi-ca-2023.der", "not DER"),
         "安全启动数据文件损坏: "},
        {"no SBAT level", replace("sbat/SbatLevel_Variable.txt", "nothing here\n"),
         "安全启动数据文件损坏: "},
    };
    const std::vector<std::string> named = {
        "DBXUpdate-arm64.bin",       "dbx_info_msft_latest.json", "certificates",
        "DBXUpdate-amd64.bin",       "DBXUpdate-x86.bin",         "dbx_info_msft_latest.json",
        "dbx_info_msft_latest.json", "dbx_info_msft_latest.json", "windows-uefi-ca-2023.der",
        "SbatLevel_Variable.txt"};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        ScratchDir dir;
        const auto data_dir = copy_of_data(dir);
        cases[i].damage(data_dir);
        const auto loaded = load_secureboot_data(data_dir);
        ASSERT_FALSE(loaded) << cases[i].name;
        EXPECT_TRUE(loaded.error().starts_with(cases[i].text))
            << cases[i].name << ": " << loaded.error();
        EXPECT_NE(loaded.error().find(named[i]), std::string::npos) << loaded.error();
    }
}

}  // namespace
}  // namespace vessik::boot_check
