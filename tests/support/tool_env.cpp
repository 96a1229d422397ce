// Stand-in tools for tests; see tool_env.hpp.
#include "support/tool_env.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "backend/macos/volume_device.hpp"
#include "backend/tools/process.hpp"
#include "backend/util/unique_fd.hpp"

namespace vessik::testing {

namespace {

constexpr const char* plist_head = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">)";

}  // namespace

ToolEnv::ToolEnv() {
    char name[] = "/tmp/vessik-test-XXXXXX";
    dir_ = ::mkdtemp(name);
    fs::create_directories(bin());
    old_path_ = ::getenv("PATH") ? ::getenv("PATH") : "";
    ::setenv("PATH", (bin().string() + ":" VESSIK_FAKES_DIR ":" + old_path_).c_str(), 1);
    ::setenv("VESSIK_FAKE_SCENARIO", (dir_ / "scenario.json").c_str(), 1);
    ::setenv("VESSIK_FAKE_LOG", (dir_ / "calls.log").c_str(), 1);
    ::setenv("VESSIK_FAKE_BIN", bin().c_str(), 1);
    fs::create_directories(authority());
    ::setenv("VESSIK_STAND_IN_AUTHORITY", authority().c_str(), 1);
    write_scenario();
}

ToolEnv::~ToolEnv() {
    ::setenv("PATH", old_path_.c_str(), 1);
    ::unsetenv("VESSIK_FAKE_SCENARIO");
    ::unsetenv("VESSIK_FAKE_LOG");
    ::unsetenv("VESSIK_FAKE_BIN");
    ::unsetenv("VESSIK_STAND_IN_AUTHORITY");
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
}

void ToolEnv::answer(const std::string& tool, nlohmann::json args, nlohmann::json response) {
    response["args"] = std::move(args);
    scenario_[tool].push_back(std::move(response));
    write_scenario();
}

void ToolEnv::script(const std::string& name, const std::string& body) {
    const auto path = bin() / name;
    std::ofstream(path) << body;
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

std::vector<std::string> ToolEnv::dialogs() const {
    std::vector<std::string> shown;
    std::ifstream log(authority() / "dialogs");
    for (std::string line; std::getline(log, line);) shown.push_back(line);
    return shown;
}

void ToolEnv::answer_authorization(int status) const {
    std::ofstream(authority() / "answer") << status;
}

std::vector<nlohmann::json> ToolEnv::calls() const {
    std::vector<nlohmann::json> calls;
    std::ifstream log(dir_ / "calls.log");
    for (std::string line; std::getline(log, line);) calls.push_back(nlohmann::json::parse(line));
    return calls;
}

std::vector<std::vector<std::string>> ToolEnv::calls_of(const std::string& tool) const {
    std::vector<std::vector<std::string>> result;
    for (const auto& call : calls())
        if (call["tool"] == tool) result.push_back(call["args"].get<std::vector<std::string>>());
    return result;
}

void ToolEnv::write_scenario() const {
    std::ofstream(dir_ / "scenario.json") << scenario_.dump();
}

backend::ToolPath stand_in_tools() {
    return backend::parse_tool_path(VESSIK_TEST_TOOL_PATH, backend::running_executable_folder());
}

std::string run_ok(const std::string& program, const std::vector<std::string>& args) {
    const auto run = backend::run_tool(program, args);
    if (!run) {
        ADD_FAILURE() << "cannot start " << program;
        return {};
    }
    EXPECT_TRUE(run->succeeded()) << program << ": " << run->err;
    return run->out;
}

std::string diskutil_list_plist(const std::vector<std::pair<std::string, std::string>>& disks) {
    std::string xml = plist_head;
    xml += "<dict><key>AllDisks</key><array/><key>AllDisksAndPartitions</key><array>";
    for (const auto& [id, size] : disks) {
        xml += "<dict><key>Content</key><string>GUID_partition_scheme</string>";
        xml += "<key>DeviceIdentifier</key><string>" + id + "</string>";
        if (!size.empty()) xml += "<key>Size</key>" + size;
        xml += "<key>Partitions</key><array/></dict>";
    }
    return xml + "</array><key>WholeDisks</key><array/></dict></plist>\n";
}

std::string volume_device(const fs::path& file) {
    const backend::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    auto device = backend::macos::volume_device_of(fd.get());
    if (!device) {
        ADD_FAILURE() << file << ": " << device.error();
        return {};
    }
    return *device;
}

std::string integer(std::uint64_t value) {
    return "<integer>" + std::to_string(value) + "</integer>";
}

std::string plist_dict(const nlohmann::json& members) {
    std::string xml = plist_head;
    xml += "<dict>";
    for (const auto& [key, value] : members.items())
        xml += "<key>" + key + "</key><string>" + value.get<std::string>() + "</string>";
    return xml + "</dict></plist>\n";
}

std::string apfs_list_plist(
    const std::vector<std::pair<std::string, std::vector<std::string>>>& containers) {
    std::string xml = plist_head;
    xml += "<dict><key>Containers</key><array>";
    for (const auto& [reference, stores] : containers) {
        xml += "<dict><key>ContainerReference</key><string>" + reference + "</string>";
        xml += "<key>PhysicalStores</key><array>";
        for (const auto& store : stores)
            xml += "<dict><key>DeviceIdentifier</key><string>" + store + "</string></dict>";
        xml += "</array></dict>";
    }
    return xml + "</array></dict></plist>\n";
}

}  // namespace vessik::testing
