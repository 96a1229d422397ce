// vessik-cli check: the image is opened as the user, its medium read without mounting, and each
// EFI loader judged against the Secure Boot data; nothing is written anywhere.
#include "cli/check_command.hpp"

#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>

#include "backend/util/utf8.hpp"
#include "core/english_texts.hpp"

namespace vessik::cli {
namespace {

// Names from the medium reach the terminal as text, never as control sequences.
std::string shown(std::string_view text) {
    std::string out;
    // Bytes of 0x80 and above pass unchanged, so multi-byte characters survive this byte-by-byte
    // walk.
    for (const char c : backend::lossy_utf8(text)) {
        const auto byte = static_cast<unsigned char>(c);
        // ESC (0x1b) comes out as the four characters \x1b. A newline is escaped too, so callers
        // must add their own line ends outside this call.
        if (byte < 0x20 || byte == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            out += escaped;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string joined(const std::vector<std::string>& parts, const char* separator) {
    std::string out;
    // The separator goes in only once something has been collected, so an empty first part leaves
    // no separator behind: "" and "a" give "a".
    for (const auto& p : parts) out += (out.empty() ? "" : separator) + p;
    return out;
}

}  // namespace

Result<boot_check::SecureBootData> secureboot_data(const std::string& folder) {
    if (folder.empty()) return boot_check::builtin_secureboot_data();
    return boot_check::load_secureboot_data(folder);
}

Result<boot_check::CheckReport> check_file(const std::string& image, const std::string& mode,
                                           const boot_check::SecureBootData& data) {
    auto file = backend::open_image(image);
    if (!file) return fail(std::move(file.error()));
    // Any mode text other than "windows" is checked as raw, without an error.
    return boot_check::check_image(
        *file, mode == "windows" ? boot_check::Mode::windows : boot_check::Mode::raw, data);
}

std::string human_report(const boot_check::CheckReport& report, bool chinese) {
    std::string out;
    for (const auto& l : report.loaders) {
        // Each pair keeps its comma, as in "shim,4", so the pairs are later joined with a space to
        // stay distinguishable.
        std::vector<std::string> sbat;
        for (const auto& [component, generation] : l.sbat)
            sbat.push_back(component + "," + generation);
        out += shown(l.path) + "  " + l.arch + "  " +
               (l.signers.empty() ? "unsigned" : "signed by " + joined(l.signers, ", "));
        if (!sbat.empty()) out += "  sbat " + joined(sbat, " ");
        if (l.svn) out += "  svn " + *l.svn;
        if (l.revoked) out += "  REVOKED (" + *l.revoked + ")";
        out += "\n";
    }
    if (report.loaders.empty()) out += "no EFI loader found\n";
    // The text is put into the reader's language first and escaped last, so the escaping covers
    // exactly what is printed.
    for (const auto& f : report.findings)
        out += f.level + ": " + shown(core::for_reader(f.text, chinese)) + "\n";
    return out;
}

std::string json_report(const boot_check::CheckReport& report, const std::string& event) {
    nlohmann::ordered_json line;
    if (!event.empty()) line["event"] = event;
    const auto body = boot_check::to_json(report);
    // This list fixes both the choice and the order of keys: a key newly added to to_json stays
    // out until named here, and a missing one makes at() throw.
    for (const char* key : {"image", "mode", "loaders", "findings"}) line[key] = body.at(key);
    // An indent of -1 keeps everything on one line, and replace substitutes invalid UTF-8 where
    // dump would otherwise throw.
    return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

int check(const CheckOptions& options) {
    const bool chinese = core::chinese_locale();
    // Loaded before the image is opened, so an unusable data folder ends the command first.
    auto data = secureboot_data(options.secureboot_data);
    if (!data) {
        std::cerr << shown(core::for_reader(data.error(), chinese)) << "\n";
        return 1;
    }
    auto report = check_file(options.image, options.mode, *data);
    if (!report) {
        std::cerr << shown(core::for_reader(report.error(), chinese)) << "\n";
        return 1;
    }
    if (options.json)
        std::cout << json_report(*report, "") << std::endl;
    else
        std::cout << human_report(*report, chinese) << std::flush;
    // Even a "refuse" finding ends here with 0; it is write that stops on that level.
    return 0;
}

}  // namespace vessik::cli
