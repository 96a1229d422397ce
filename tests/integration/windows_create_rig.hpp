// The installer pipeline's test rig on the macOS platform: a scratch folder with stand-in
// diskutil, hdiutil and wimlib-imagex, a Windows tree as the attached image, and the steps a
// test compares. Shared by the tests that any system runs and by the Linux-only ones.
#pragma once

#include <gtest/gtest.h>

#include <cctype>

#include "backend/macos/macos_platform.hpp"
#include "backend/tools/process.hpp"
#include "support/files.hpp"
#include "support/mounts.hpp"
#include "support/outcome_text.hpp"
#include "support/tool_env.hpp"
#include "support/windows_tree.hpp"
#include "windows_media/create.hpp"

namespace vessik::windows_media {

namespace fs = std::filesystem;
using nlohmann::json;
using Args = std::vector<std::string>;
using namespace vessik::testing;

constexpr std::uint64_t margin = 536'870'912;
constexpr const char* status_text = "正在格式化磁盘并复制 Windows 安装文件……";

// A case label as a test name: letters and digits, everything else an underscore.
inline std::string test_name(std::string label) {
    for (auto& c : label)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return label;
}

class CreateRig : public ::testing::Test {
  public:  // the case tables prepare scenarios through these
    void SetUp() override {
        tmp_ = env_.dir() / "tmp";
        fs::create_directories(tmp_);
        ::setenv("TMPDIR", tmp_.c_str(), 1);
        write_file(env_.dir() / "win.iso", "an image");
        image_ = (env_.dir() / "win.iso").string();
        image_volume_ = volume_device(image_);
        tree_ = env_.dir() / "tree";
        volume_ = env_.dir() / "winsetup";
        windows_tree(tree_);
        // sync is a system tool, not a stand-in: this one only records that it ran.
        env_.script(
            "sync",
            "#!/bin/sh\nprintf '{\"tool\":\"sync\",\"args\":[]}\\n' >> \"$VESSIK_FAKE_LOG\"\n");
    }
    void TearDown() override { ::unsetenv("TMPDIR"); }

    void info(const std::string& what, const json& members) {
        env_.answer("diskutil", Args{"info", "-plist", what}, {{"stdout", plist_dict(members)}});
    }
    void listed(const std::string& id, std::uint64_t size) {
        env_.answer("diskutil", Args{"list", "-plist", "external", "physical"},
                    {{"stdout", diskutil_list_plist({{id, integer(size)}})}});
    }
    // The system on disk1, the image on disk2, both physical; the target listed unchanged;
    // the image attachable and the target unmountable and erasable.
    void ordinary_machine() {
        info("/", {{"ParentWholeDisk", "disk1"}, {"DeviceIdentifier", "disk1s1"}});
        info("disk1", {{"VirtualOrPhysical", "Physical"}});
        info(image_volume_, {{"ParentWholeDisk", "disk2"}, {"DeviceIdentifier", "disk2s1"}});
        info("disk2", {{"VirtualOrPhysical", "Physical"}});
        listed("disk4", target_.size);
        env_.answer("diskutil", Args{"unmountDisk", "/dev/disk4"}, {{"stdout", ""}});
        env_.answer("diskutil", Args{"eraseDisk", "MS-DOS", "WINSETUP", "GPT", "/dev/disk4"},
                    {{"real", true}, {"volume", volume_.string()}});
        env_.answer("hdiutil", nullptr, {{"real", true}, {"images", {{image_, tree_.string()}}}});
    }

    struct Run {
        Outcome outcome;
        std::vector<backend::Event> events;
    };
    // Opens the image as the writer does, then runs the pipeline on the open file; `before`
    // runs between the two (a change to the path that the pipeline must cope with).
    Run run(const std::string& image, const std::function<void()>& before = {}) {
        auto opened = backend::open_image(image);
        if (!opened) return {fail(opened.error()), {}};
        if (before) before();
        auto [sender, receiver] = backend::make_event_channel();
        if (stop_requested_) receiver.request_stop();
        Run result{create(platform_, *opened, target_, std::move(sender), options_), {}};
        while (auto event = receiver.receive()) result.events.push_back(std::move(*event));
        return result;
    }
    Run run() { return run(image_); }
    bool stop_requested_ = false;  // the job is asked to stop from the start
    CreateOptions options_;

    // Every tool call but plutil's, as {tool, args...}.
    std::vector<Args> tool_calls() const {
        std::vector<Args> calls;
        for (const auto& c : env_.calls()) {
            if (c["tool"] == "plutil") continue;
            Args call{c["tool"].get<std::string>()};
            for (const auto& a : c["args"]) call.push_back(a.get<std::string>());
            calls.push_back(std::move(call));
        }
        return calls;
    }
    // The mount directory that attach was given; checks its name on the way.
    std::string mount_dir() const {
        const auto attaches = env_.calls_of("hdiutil");
        if (attaches.empty() || attaches[0].size() != 6) return {};
        const std::string dir = attaches[0][4];
        const std::string prefix = tmp_.string() + "/vessik-" + std::to_string(::getpid()) + "-";
        EXPECT_TRUE(dir.starts_with(prefix)) << dir;
        EXPECT_GT(dir.size(), prefix.size());
        EXPECT_EQ(dir.find_first_not_of("0123456789", prefix.size()), std::string::npos) << dir;
        return dir;
    }
    std::vector<Args> identification() const {
        return {{"diskutil", "info", "-plist", "/"},
                {"diskutil", "info", "-plist", "disk1"},
                {"diskutil", "info", "-plist", image_volume_},
                {"diskutil", "info", "-plist", "disk2"}};
    }
    Args attach(const std::string& dir) const {
        return {"hdiutil", "attach", "-readonly", "-nobrowse", "-mountpoint", dir, image_};
    }
    // The mount directory is gone and nothing is left mounted there.
    void expect_released(const std::string& dir) const {
        EXPECT_FALSE(dir.empty());
        EXPECT_FALSE(is_mount_point(dir));
        EXPECT_FALSE(fs::exists(dir));
        EXPECT_TRUE(fs::is_empty(tmp_));
    }
    static bool only_status(const std::vector<backend::Event>& events) {
        return events.size() == 1 && std::holds_alternative<backend::Status>(events[0]) &&
               std::get<backend::Status>(events[0]).text == status_text;
    }

    // A small real WIM of three resources, built by the real tool (the log is cleared after).
    fs::path small_wim() {
        const fs::path wim = env_.dir() / "small.wim";
        std::string bytes(600'000, '\0');
        for (int i = 0; i < 3; ++i) {
            for (std::size_t j = 0; j < bytes.size(); ++j)
                bytes[j] =
                    static_cast<char>((j * 2654435761u + static_cast<std::size_t>(i) * 97) >> 13);
            write_file(env_.dir() / "wim-src" / ("f" + std::to_string(i)), bytes);
        }
        const auto built = backend::run_tool(
            "wimlib-imagex",
            {"capture", (env_.dir() / "wim-src").string(), wim.string(), "--compress=none"});
        EXPECT_TRUE(built && built->succeeded());
        fs::remove(env_.dir() / "calls.log");
        return wim;
    }
    // An image whose only oversized file is SOURCES/Install.WIM, on a roomy target.
    void oversized_install_wim() {
        fs::remove_all(tree_ / "sources");
        write_file(tree_ / "SOURCES" / "boot.wim", "boot-wim");
        sparse_file(tree_ / "SOURCES" / "Install.WIM", 4ull << 30);
        target_.size = 16'000'000'000;
    }

    ToolEnv env_;
    std::unique_ptr<SmallTmpfs> full_volume_;
    backend::macos::MacosPlatform platform_{testing::stand_in_tools()};
    fs::path tmp_, tree_, volume_;
    std::string image_;
    std::string image_volume_;  // what diskutil is asked about for the image
    backend::Disk target_{"/dev/disk4", "disk4", windows_tree_bytes + margin, false};
};

}  // namespace vessik::windows_media
