// vessik-cli: the same core as the desktop app, from a terminal. Every request goes through
// the command table exactly as the page sends it. The command line is CLI11's: each command
// has its own --help, options have short forms, and a usage error ends with status 2.
#include <CLI/CLI.hpp>
#include <csignal>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "cli/check_command.hpp"
#include "backend/util/utf8.hpp"
#include "cli/cli_commands.hpp"
#include "cli/documentation.hpp"
#include "cli/own_texts.hpp"
#include "cli/suggest.hpp"
#include "core/build_facts.hpp"
#include "core/english_texts.hpp"
#include "core/volume_label.hpp"
#include "runtime/runtime.hpp"

namespace {

constexpr int usage_status = 2;

// The usage error of the command that was being parsed, and where its help is.
int usage_error(const CLI::App& app, const std::string& what, bool chinese) {
    std::string command = "vessik-cli";
    for (const CLI::App* sub : app.get_subcommands()) command += " " + sub->get_name();
    // The error may quote an argument: its control characters are escaped.
    std::cerr << "vessik-cli: "
              << vessik::backend::terminal_text(vessik::cli::own_text(what, chinese)) << "\n"
              << vessik::cli::own_text("usage: see " + command + " --help", chinese) << "\n";
    return usage_status;
}

// A first word that is no command and no option: a slip of the finger gets the nearest command
// named, from the commands this build really has. Nothing when the word is a command.
std::optional<std::string> unknown_command(const CLI::App& app, const std::string& word) {
    if (word.empty() || word.starts_with('-')) return std::nullopt;
    std::vector<std::string> names;
    for (const CLI::App* sub : app.get_subcommands(std::function<bool(const CLI::App*)>{})) {
        if (sub->check_name(word)) return std::nullopt;
        names.push_back(sub->get_name());
    }
    if (auto near = vessik::cli::nearest_name(word, names))
        return "unknown command '" + word + "'; did you mean '" + *near + "'?";
    std::string all;
    for (const auto& name : names) all += (all.empty() ? "" : ", ") + name;
    return "unknown command '" + word + "'; the commands are " + all;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace vessik;
    const bool chinese = core::chinese_locale();
    CLI::App app{
        "Makes bootable USB sticks: writes an image to a whole disk (mode raw) or "
        "builds a Windows installer stick from a Windows ISO (mode windows).",
        "vessik-cli"};
    app.set_version_flag("--version", std::string(core::build_facts().version));
    app.require_subcommand(1, 1);
    app.fallthrough(false);

    bool list_json = false;
    auto* list = app.add_subcommand("list", "the external disks that may be written to");
    list->add_flag("-j,--json", list_json, "print the inventory as JSON");

    cli::WriteOptions write_options;
    auto* write = app.add_subcommand("write", "write an image to a stick");
    write->footer(
        "Asks to type the disks' paths unless --yes. In mode raw, .xz .gz .zst .bz2 .lzma .lz "
        "images are decompressed while writing, told by their content, not their name (a file so "
        "named whose content is none of them is refused as damaged); several disks are "
        "written at once from one reading of the image; a sparse image's block map (--bmap, or "
        "the .bmap file beside the image) has only its mapped blocks written and checked.");
    write->add_option("IMAGE", write_options.image, "the image file")->required();
    write
        ->add_option("DEVICE", write_options.devices,
                     "the whole disk to write, e.g. /dev/sdb or a link to it in /dev/disk/by-id; "
                     "in mode raw, several")
        ->required();
    write->add_option("-m,--mode", write_options.mode, "raw (the default) or windows")
        ->check(CLI::IsMember({"raw", "windows"}));
    write->add_flag("-y,--yes", write_options.yes, "do not ask to type the disk's path");
    write->add_flag("--verify", write_options.verify,
                    "read the disk back from the medium and compare (mode raw)");
    write->add_option("--bmap", write_options.bmap,
                      "the image's block map (mode raw); by default IMAGE.bmap beside the image");
    write->add_flag("-j,--json", write_options.json,
                    "only JSON lines on standard output: progress, status, verify, done|failed; "
                    "with several disks each names its \"device\", and a summary ends them");
    write->add_flag("--eject", write_options.eject,
                    "power the stick down when it is done, so that it may be pulled out");
    write
        ->add_option("--boot-manager", write_options.boot_manager,
                     "mode windows: 2023 puts on the stick the boot manager signed by the Windows "
                     "UEFI CA 2023, from the image's sources/boot.wim, for PCs that no longer "
                     "trust the 2011 one")
        ->check(CLI::IsMember({"2023"}));

    write->add_option("--secureboot-data", write_options.secureboot_data,
                      "judge the image's loaders by this Secure Boot data folder instead of "
                      "the copy built in");

    cli::CheckOptions check_options;
    auto* check = app.add_subcommand(
        "check", "say what today's PCs will make of an image's EFI loaders; writes nothing");
    check->footer(
        "Reads the image as it is (no mounting, no rights needed) and judges each EFI loader "
        "by Microsoft's revocation list (DBX), the boot managers' minimum security version, "
        "shim's SBAT level and the certificates that signed it. Exit status 0 when the image "
        "was read, whatever was found; 1 when it could not be read; 2 for usage errors.");
    check->add_option("IMAGE", check_options.image, "the image file")->required();
    check->add_option("-m,--mode", check_options.mode, "raw (the default) or windows")
        ->check(CLI::IsMember({"raw", "windows"}));
    check->add_flag("-j,--json", check_options.json, "print the report as one JSON object");
    check->add_option("--secureboot-data", check_options.secureboot_data,
                      "a newer Secure Boot data folder (dbx/, certificates/, sbat/) instead "
                      "of the copy built in");

    cli::RestoreOptions restore_options{.label = std::string(core::default_volume_label)};
    auto* restore = app.add_subcommand("restore", "make a stick an ordinary empty drive again");
    restore->footer(
        "Wipes every old signature (partition tables, ISO 9660 and hybrid marks) and makes one "
        "partition over the whole disk: FAT32 up to 32 GiB, exFAT above. Asks to type the "
        "disk's path unless --yes.");
    restore
        ->add_option("DEVICE", restore_options.device,
                     "the whole disk, e.g. /dev/sdb or a link to it in /dev/disk/by-id")
        ->required();
    restore
        ->add_option("-l,--label", restore_options.label,
                     "the new volume's name (default VESSIK; up to 11 characters)")
        ->transform(CLI::Validator(
            [chinese](std::string& text) {
                auto label = core::volume_label(text);
                if (!label) return core::for_reader(label.error(), chinese);
                text = std::move(*label);
                return std::string();
            },
            "LABEL"));
    restore->add_flag("-y,--yes", restore_options.yes, "do not ask to type the disk's path");
    restore->add_flag("-j,--json", restore_options.json,
                      "only JSON lines on standard output: status, done|failed");

    std::string invoke_name;
    std::string invoke_args = "{}";
    auto* invoke =
        app.add_subcommand("invoke", "send one request as the page does and print its answer");
    invoke->add_option("NAME", invoke_name, "the command's name, e.g. list_devices")->required();
    invoke->add_option("ARGS_JSON", invoke_args, "its arguments as one JSON object");

    cli::add_documentation_option(app, std::string(core::build_facts().version));
    if (argc > 1)
        if (auto unknown = unknown_command(app, argv[1]))
            return usage_error(app, *unknown, chinese);
    try {
        app.parse(argc, argv);
        if (write->parsed() && write_options.verify && write_options.mode != "raw")
            throw CLI::ValidationError("--verify", "--verify is for mode raw only");
        if (write->parsed() && !write_options.bmap.empty() && write_options.mode != "raw")
            throw CLI::ValidationError("--bmap", "--bmap is for mode raw only");
        if (write->parsed() && write_options.devices.size() > 1 && write_options.mode != "raw")
            throw CLI::ValidationError("DEVICE", "several disks are for mode raw only");
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        return usage_error(app, e.what(), chinese);
    }

    // The check reads as the user and needs neither the disks nor the helper.
    if (check->parsed()) return cli::check(check_options);

    // A stop asked for while a job runs is carried out by the job's code; the request to stop
    // written to a helper that has already gone must not end this process.
    auto interrupt = cli::Interrupt::make();
    if (!interrupt) {
        std::cerr << interrupt.error() << "\n";
        return 1;
    }
    std::signal(SIGPIPE, SIG_IGN);
    const auto platform = runtime::make_platform();
    const core::Core core{
        .shared = {},
        .services = runtime::make_services(
            *platform, {.cancel_fd = interrupt->fd(),
                        .eject = write_options.eject,
                        .boot_manager_2023 = write_options.boot_manager == "2023"})};
    if (list->parsed()) return cli::list(core, *platform, list_json);
    if (invoke->parsed()) return cli::invoke(core, invoke_name, invoke_args);
    if (restore->parsed()) return cli::restore(core, *platform, restore_options, *interrupt);
    return cli::write(core, *platform, write_options, *interrupt);
}
