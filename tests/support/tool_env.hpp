// Stand-in tools for code that runs outside tools: a private scratch directory, the stand-in
// macOS tools first on PATH (the macOS platform has them first on its fixed tool path instead),
// a scenario they answer from, the log of their calls, and the property lists the stand-in
// diskutil prints.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "backend/tools/tool_path.hpp"

namespace vessik::testing {

namespace fs = std::filesystem;

class ToolEnv {
  public:
    ToolEnv();
    ~ToolEnv();
    ToolEnv(const ToolEnv&) = delete;
    ToolEnv& operator=(const ToolEnv&) = delete;

    const fs::path& dir() const { return dir_; }
    fs::path bin() const { return dir_ / "bin"; }

    // Adds an answer for `tool` called with exactly `args` (null: any arguments).
    void answer(const std::string& tool, nlohmann::json args, nlohmann::json response);

    // A script of our own under `name`, first on PATH; on the macOS platform's tool path the
    // stand-in of that name runs it instead of itself.
    void script(const std::string& name, const std::string& body);

    // The stand-in authority's folder (VESSIK_STAND_IN_AUTHORITY): what the stand-in
    // authorization grants, and the dialogs it and the stand-in authopen showed.
    fs::path authority() const { return dir_ / "authority"; }
    // Each dialog shown so far, in order: "authorization\t<right>…" or "authopen\t<path>".
    std::vector<std::string> dialogs() const;
    // Every later authorization is answered with `status` (an OSStatus; 0 allows).
    void answer_authorization(int status) const;

    // Every recorded call as {"tool", "args"}.
    std::vector<nlohmann::json> calls() const;

    // The argument vectors with which `tool` was called.
    std::vector<std::vector<std::string>> calls_of(const std::string& tool) const;

  private:
    void write_scenario() const;

    fs::path dir_;
    std::string old_path_;
    nlohmann::json scenario_ = nlohmann::json::object();
};

// The macOS platform's tool path in the test build: the stand-ins first, then the system's.
backend::ToolPath stand_in_tools();

// Runs a setup tool; the test fails with its error output when it does. Its standard output.
std::string run_ok(const std::string& program, const std::vector<std::string>& args);

// A diskutil "list -plist external physical" property list whose AllDisksAndPartitions holds
// one dict per entry: the identifier and the raw XML of its Size value ("" leaves Size out).
std::string diskutil_list_plist(const std::vector<std::pair<std::string, std::string>>& disks);

// A property-list integer element.
std::string integer(std::uint64_t value);

// An XML property list holding one dict of string members.
std::string plist_dict(const nlohmann::json& members);

// What the macOS platform asks `diskutil info` about for an image file: its volume's device.
std::string volume_device(const fs::path& file);

// `diskutil apfs list -plist`: containers given as {reference: [store identifiers]}.
std::string apfs_list_plist(
    const std::vector<std::pair<std::string, std::vector<std::string>>>& containers);

}  // namespace vessik::testing
