// Test fixture for code that runs outside tools: a private scratch directory, the stand-in
// macOS tools first on PATH, a scenario they answer from, and the log of their calls.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace vessik::testing {

namespace fs = std::filesystem;

class ToolEnv {
  public:
    ToolEnv() {
        char name[] = "/tmp/vessik-test-XXXXXX";
        dir_ = ::mkdtemp(name);
        bin_ = dir_ / "bin";
        fs::create_directories(bin_);
        old_path_ = ::getenv("PATH") ? ::getenv("PATH") : "";
        ::setenv("PATH", (bin_.string() + ":" VESSIK_FAKES_DIR ":" + old_path_).c_str(), 1);
        ::setenv("VESSIK_FAKE_SCENARIO", (dir_ / "scenario.json").c_str(), 1);
        ::setenv("VESSIK_FAKE_LOG", (dir_ / "calls.log").c_str(), 1);
        write_scenario();
    }
    ~ToolEnv() {
        ::setenv("PATH", old_path_.c_str(), 1);
        ::unsetenv("VESSIK_FAKE_SCENARIO");
        ::unsetenv("VESSIK_FAKE_LOG");
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    ToolEnv(const ToolEnv&) = delete;
    ToolEnv& operator=(const ToolEnv&) = delete;

    const fs::path& dir() const { return dir_; }

    // Adds an answer for `tool` called with exactly `args` (null: any arguments).
    void answer(const std::string& tool, nlohmann::json args, nlohmann::json response) {
        response["args"] = std::move(args);
        scenario_[tool].push_back(std::move(response));
        write_scenario();
    }

    // A script of our own, first on PATH, under `name`.
    void script(const std::string& name, const std::string& body) {
        const auto path = bin_ / name;
        std::ofstream(path) << body;
        fs::permissions(path,
                        fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    }

    // Every recorded call as {"tool", "args"}.
    std::vector<nlohmann::json> calls() const {
        std::vector<nlohmann::json> calls;
        std::ifstream log(dir_ / "calls.log");
        for (std::string line; std::getline(log, line);)
            calls.push_back(nlohmann::json::parse(line));
        return calls;
    }

    // The argument vectors with which `tool` was called.
    std::vector<std::vector<std::string>> calls_of(const std::string& tool) const {
        std::vector<std::vector<std::string>> result;
        for (const auto& c : calls())
            if (c["tool"] == tool) result.push_back(c["args"].get<std::vector<std::string>>());
        return result;
    }

  private:
    void write_scenario() const { std::ofstream(dir_ / "scenario.json") << scenario_.dump(); }

    fs::path dir_;
    fs::path bin_;
    std::string old_path_;
    nlohmann::json scenario_ = nlohmann::json::object();
};

// A diskutil "list -plist external physical" property list whose AllDisksAndPartitions holds
// one dict per entry: the identifier and the raw XML of its Size value ("" leaves Size out).
inline std::string diskutil_list_plist(
    const std::vector<std::pair<std::string, std::string>>& disks) {
    std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict><key>AllDisks</key><array/><key>AllDisksAndPartitions</key><array>)";
    for (const auto& [id, size] : disks) {
        xml += "<dict><key>Content</key><string>GUID_partition_scheme</string>";
        xml += "<key>DeviceIdentifier</key><string>" + id + "</string>";
        if (!size.empty()) xml += "<key>Size</key>" + size;
        xml += "<key>Partitions</key><array/></dict>";
    }
    return xml + "</array><key>WholeDisks</key><array/></dict></plist>\n";
}

inline std::string integer(std::uint64_t value) {
    return "<integer>" + std::to_string(value) + "</integer>";
}

}  // namespace vessik::testing
