// An oversized install.esd on the installer pipeline, with the FAT32 limit of this build lowered
// to 1 MiB: a small real ESD (solid LZMS, which wimlib-imagex cannot split) is exported by the
// real tool to a WIM in a private temporary folder before the erase, that WIM is split onto the
// stick, and the folder is gone afterwards, whether the job succeeded, failed or was stopped.
#include <algorithm>

#include "integration/windows_create_rig.hpp"
#include "windows_media/inspect_tree.hpp"

namespace vessik::windows_media {
namespace {

constexpr const char* exporting_text = "正在将 install.esd 转换为可拆分的 WIM……";

class EsdExport : public CreateRig {
  public:  // the case table prepares scenarios through these
    void SetUp() override {
        CreateRig::SetUp();
        static_assert(fat32_oversize == 1 << 20, "this suite needs the lowered FAT32 limit");
        fs::remove(tree_ / "sources" / "install.wim");
        make_esd(tree_ / "sources" / "install.esd");
        target_.size = 16'000'000'000;
    }

    // Two images of 1.5 MiB of noise each, captured solid: an ESD as Microsoft ships them.
    void make_esd(const fs::path& esd) {
        std::string bytes(1'500'000, '\0');
        for (int image = 0; image < 2; ++image) {
            std::uint64_t x = 88172645463325252ull + static_cast<std::uint64_t>(image);
            for (auto& b : bytes) {
                x ^= x << 13, x ^= x >> 7, x ^= x << 17;
                b = static_cast<char>(x);
            }
            const fs::path src = env_.dir() / ("esd-src" + std::to_string(image));
            write_file(src / "Windows" / "explorer.exe", bytes);
            const auto made = backend::run_tool(
                "wimlib-imagex", {image == 0 ? "capture" : "append", src.string(), esd.string(),
                                  "Image " + std::to_string(image + 1), "--solid"});
            ASSERT_TRUE(made && made->succeeded()) << (made ? made->err : "not started");
        }
        ASSERT_GT(fs::file_size(esd), fat32_oversize);
        fs::remove(env_.dir() / "calls.log");
    }

    std::vector<std::string> statuses(const std::vector<backend::Event>& events) const {
        std::vector<std::string> texts;
        for (const auto& event : events)
            if (const auto* status = std::get_if<backend::Status>(&event))
                texts.push_back(status->text);
        return texts;
    }
    std::vector<Args> calls_of(const std::string& tool, const std::string& first) const {
        std::vector<Args> calls;
        for (auto& call : tool_calls())
            if (call[0] == tool && call.size() > 1 && call[1] == first) calls.push_back(call);
        return calls;
    }
    bool erased() const { return !calls_of("diskutil", "eraseDisk").empty(); }

    std::unique_ptr<SmallTmpfs> small_tmp_;  // mounted over TMPDIR
};

TEST_F(EsdExport, ExportedBeforeTheEraseThenSplitAndTheTemporaryCopyRemoved) {
    VESSIK_NEED_ROOT("for bind and tmpfs mounts");
    ordinary_machine();

    const auto result = run();
    ASSERT_EQ(outcome_text(result.outcome), "ok");
    EXPECT_EQ(statuses(result.events), (std::vector<std::string>{exporting_text, status_text}));

    // Exported from the checked descriptor into a private folder under TMPDIR, before the erase.
    const auto exports = calls_of("wimlib-imagex", "export");
    ASSERT_EQ(exports.size(), 1u);
    const auto& e = exports[0];
    ASSERT_EQ(e.size(), 6u);
    EXPECT_EQ(e[2], "/dev/stdin");
    EXPECT_EQ(e[3], "all");
    EXPECT_TRUE(e[4].starts_with((tmp_ / "vessik-esd-").string())) << e[4];
    EXPECT_TRUE(e[4].ends_with("/install.wim")) << e[4];
    EXPECT_EQ(e[5], "--compress=LZX");
    const auto calls = tool_calls();
    const auto at = [&](const Args& call) {
        return std::ranges::find(calls, call) - calls.begin();
    };
    EXPECT_LT(at(e), at({"diskutil", "eraseDisk", "MS-DOS", "WINSETUP", "GPT", "/dev/disk4"}));
    EXPECT_EQ(calls_of("wimlib-imagex", "split"),
              (std::vector<Args>{{"wimlib-imagex", "split", "/dev/stdin",
                                  (volume_ / "sources" / "install.swm").string(), "3800"}}));
    // The folder is gone (expect_released checks that TMPDIR is empty), the ESD not copied.
    expect_released(mount_dir());
    EXPECT_FALSE(fs::exists(volume_ / "sources" / "install.esd"));

    // The part holds both images, not solid, whole.
    const fs::path part = volume_ / "sources" / "install.swm";
    const auto verified = backend::run_tool("wimlib-imagex", {"verify", part.string()});
    EXPECT_TRUE(verified && verified->succeeded()) << (verified ? verified->err : "");
    const auto info = backend::run_tool("wimlib-imagex", {"info", part.string()});
    ASSERT_TRUE(info && info->succeeded());
    std::string facts;  // the tool's lines with their runs of spaces made one
    for (const char c : info->out)
        if (c != ' ' || (!facts.empty() && facts.back() != ' ')) facts.push_back(c);
    EXPECT_NE(facts.find("Image Count: 2\n"), std::string::npos) << info->out;
    EXPECT_NE(facts.find("Compression: LZX\n"), std::string::npos) << info->out;
    // 0x10d00: a WIM of plain resources; a solid one says 0xe00 (3584).
    EXPECT_NE(facts.find("Version: 68864\n"), std::string::npos) << info->out;
    const auto applied = backend::run_tool(
        "wimlib-imagex", {"apply", part.string(), "2", (env_.dir() / "applied").string()});
    ASSERT_TRUE(applied && applied->succeeded()) << (applied ? applied->err : "");
    EXPECT_EQ(read_all(env_.dir() / "applied" / "Windows" / "explorer.exe"),
              read_all(env_.dir() / "esd-src1" / "Windows" / "explorer.exe"));
}

struct EndCase {
    const char* label;
    std::function<void(EsdExport&)> prepare;
    std::string expected;  // part of the outcome's text
    bool exported;         // wimlib-imagex export ran
    bool erased;
};

class EsdExportEnd : public EsdExport, public ::testing::WithParamInterface<EndCase> {
    void TearDown() override {
        EsdExport::TearDown();
        small_tmp_.reset();
    }
};

// Each way the job can end early, before the folder exists or after: the stick is erased only
// where the case says, and no temporary copy stays behind.
TEST_P(EsdExportEnd, LeavesNoTemporaryCopy) {
    VESSIK_NEED_ROOT("for bind and tmpfs mounts");
    GetParam().prepare(*this);
    ordinary_machine();

    const auto result = run();
    const std::string text = outcome_text(result.outcome);
    EXPECT_NE(text.find(GetParam().expected), std::string::npos) << text;
    EXPECT_EQ(calls_of("wimlib-imagex", "export").size(), GetParam().exported ? 1u : 0u);
    EXPECT_EQ(erased(), GetParam().erased);
    expect_released(mount_dir());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EsdExportEnd,
    ::testing::Values(
        EndCase{"export fails",
                [](EsdExport& t) {
                    t.env_.answer(
                        "wimlib-imagex", nullptr,
                        {{"args_prefix", {"export"}}, {"stderr", "ERROR: no space"}, {"exit", 1}});
                },
                "install.esd 转换失败: ERROR: no space", true, false},
        // The ESD is 3 MB: 4.5 MB are asked for, and 1 MiB is there.
        EndCase{"the temporary folder is too small",
                [](EsdExport& t) {
                    t.small_tmp_ = std::make_unique<SmallTmpfs>(t.tmp_, "1m");
                    ASSERT_TRUE(t.small_tmp_->mounted());
                },
                "空间不足，无法转换 install.esd（需要 ", false, false},
        EndCase{"stopped before the erase", [](EsdExport& t) { t.stop_requested_ = true; },
                backend::stopped_text, false, false},
        EndCase{"split fails after the erase",
                [](EsdExport& t) {
                    t.env_.answer(
                        "wimlib-imagex", nullptr,
                        {{"args_prefix", {"split"}}, {"stderr", "split broke"}, {"exit", 1}});
                },
                "WIM 拆分失败: split broke", true, true}),
    [](const auto& info) { return test_name(info.param.label); });

}  // namespace
}  // namespace vessik::windows_media
