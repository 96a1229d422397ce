// vessik-cli: the same core as the desktop app, from a terminal. Every request goes through
// the command table exactly as the page sends it.
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli_commands.hpp"
#include "runtime/runtime.hpp"

namespace {

constexpr std::string_view usage = R"(usage:
  vessik-cli list [--json]
      the external disks that may be written to
  vessik-cli write IMAGE DEVICE_PATH... [--mode raw|windows] [--yes] [--verify] [--bmap FILE]
                  [--json]
      write IMAGE to the disk at DEVICE_PATH (asks to type the path unless --yes);
      in mode raw, to several disks at once, the image read and decompressed once;
      .xz .gz .zst .bz2 images are decompressed while writing (told by their content, not
      their name); a sparse image's block map (--bmap, or IMAGE.bmap beside the image) has
      only its mapped blocks written and checked; --verify reads each disk back from the
      medium and compares; --json prints only JSON lines on standard output (progress,
      status, verify, done|failed, and a summary for several disks, each line naming its
      "device")
  vessik-cli invoke NAME [ARGS_JSON]
      send one request as the page does and print its JSON answer
  vessik-cli --help
)";

int usage_error(std::string_view message) {
    std::cerr << "vessik-cli: " << message << "\n" << usage;
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return usage_error("no command given");
    if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
        std::cout << usage;
        return 0;
    }

    const auto platform = vessik::runtime::make_platform();
    vessik::core::Core core{.shared = {}, .services = vessik::runtime::make_services(*platform)};
    const std::string& verb = args[0];

    if (verb == "invoke") {
        if (args.size() < 2 || args.size() > 3) return usage_error("invoke takes NAME [ARGS_JSON]");
        return vessik::cli::invoke(core, args[1], args.size() == 3 ? args[2] : "{}");
    }
    if (verb == "list") {
        if (args.size() > 2 || (args.size() == 2 && args[1] != "--json"))
            return usage_error("list takes only --json");
        return vessik::cli::list(core, args.size() == 2);
    }
    if (verb == "write") {
        vessik::cli::WriteOptions options;
        std::vector<std::string> positional;
        for (std::size_t i = 1; i < args.size(); ++i) {
            if (args[i] == "--yes") {
                options.yes = true;
            } else if (args[i] == "--verify") {
                options.verify = true;
            } else if (args[i] == "--json") {
                options.json = true;
            } else if (args[i] == "--mode") {
                if (++i == args.size()) return usage_error("--mode needs raw or windows");
                options.mode = args[i];
            } else if (args[i] == "--bmap") {
                if (++i == args.size()) return usage_error("--bmap needs a file");
                options.bmap = args[i];
            } else if (args[i].starts_with("--")) {
                return usage_error("unknown option " + args[i]);
            } else {
                positional.push_back(args[i]);
            }
        }
        if (positional.size() < 2) return usage_error("write takes IMAGE and DEVICE_PATH...");
        if (options.verify && options.mode != "raw")
            return usage_error("--verify is for mode raw only");
        if (!options.bmap.empty() && options.mode != "raw")
            return usage_error("--bmap is for mode raw only");
        if (positional.size() > 2 && options.mode != "raw")
            return usage_error("several disks are for mode raw only");
        options.image = positional[0];
        options.devices.assign(positional.begin() + 1, positional.end());
        return vessik::cli::write(core, *platform, options);
    }
    return usage_error("unknown command " + verb);
}
