// What the firmware of today's PCs will make of each loader on the medium, and what to tell the
// user before anything is erased.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "backend/util/result.hpp"
#include "backend/write/image_file.hpp"
#include "boot_check/medium.hpp"
#include "boot_check/secureboot_data.hpp"

namespace vessik::boot_check {

struct LoaderReport {
    std::string path;
    std::string arch;                 // x64, ia32, aa64, arm, riscv64, unknown
    std::string authenticode_sha256;  // lower-case hex
    std::vector<std::string> signers;
    std::vector<std::pair<std::string, std::string>> sbat;  // [component, generation]
    std::optional<std::string> svn;                         // "major.minor" of a boot manager
    std::optional<std::string> revoked;                     // dbx, sbat, svn, certificate
};

struct Finding {
    std::string level;  // info, warning, refuse
    std::string text;   // the system's own text; English through the catalogue
};

struct CheckReport {
    std::string image;
    Mode mode = Mode::raw;
    std::vector<LoaderReport> loaders;
    std::vector<Finding> findings;

    bool refused() const;
};

// Reads the medium and judges every loader against `data`.
Result<CheckReport> check_image(const backend::ImageFile& image, Mode mode,
                                const SecureBootData& data);

// The verdict on a medium already read: what check_image adds to read_medium.
CheckReport judge_medium(const std::string& image, Mode mode, const Medium& medium,
                         const SecureBootData& data);

// One loader's analysis: machine, Authenticode digest, signers, SBAT, security version and
// whether an up-to-date PC refuses it.
LoaderReport analyse_loader(const LoaderFile& loader, const SecureBootData& data);

// "raw" or "windows".
std::string_view mode_name(Mode mode);

// {"image","mode","loaders":[…],"findings":[…]}
nlohmann::json to_json(const CheckReport& report);

}  // namespace vessik::boot_check
