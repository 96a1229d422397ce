// vessik-cli check, and the same check that write runs before it asks to confirm: what the
// firmware of today's PCs will make of the image's EFI loaders, read as the user.
#pragma once

#include <string>

#include "backend/util/result.hpp"
#include "boot_check/check.hpp"

namespace vessik::cli {

struct CheckOptions {
    std::string image;
    std::string mode = "raw";
    bool json = false;
    std::string secureboot_data;  // a newer data folder; empty: the copy built in
};

// Exit status 0 when the image was read, whatever the findings; 1 when it could not be.
int check(const CheckOptions& options);

// The data folder named, or the copy built in.
Result<boot_check::SecureBootData> secureboot_data(const std::string& folder);

// Opens and checks `image` in `mode` ("raw" or "windows").
Result<boot_check::CheckReport> check_file(const std::string& image, const std::string& mode,
                                           const boot_check::SecureBootData& data);

// The report for a person: one line per loader, then one per finding; control characters and
// invalid UTF-8 of the medium's names shown harmless.
std::string human_report(const boot_check::CheckReport& report, bool chinese);

// The report as one JSON line; `event` non-empty puts {"event": event} first.
std::string json_report(const boot_check::CheckReport& report, const std::string& event);

}  // namespace vessik::cli
