// The boot check's readers of hostile bytes: an EFI loader from a medium (headers, sections,
// .sbat, the resource tree, the certificate table and its PKCS#7 signatures) and the Secure
// Boot data's DBX updates and SBAT levels. None may read past its input; the analysis always
// names an architecture and a digest of the right length or none.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "boot_check/check.hpp"
#include "boot_check/secureboot_data.hpp"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vessik::boot_check;
    static const SecureBootData secureboot = [] {
        auto built = builtin_secureboot_data();
        check(built.has_value());
        return std::move(*built);
    }();
    const auto* bytes = reinterpret_cast<const std::byte*>(data);
    const auto report = analyse_loader({"f.efi", {bytes, bytes + size}}, secureboot);
    check(report.authenticode_sha256.empty() || report.authenticode_sha256.size() == 64);
    check(!report.arch.empty());
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)parse_dbx_update(text, "f.bin");
    (void)parse_sbat_level(text, "f.txt");
    return 0;
}
