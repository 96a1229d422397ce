// EFI loaders for the boot check's tests: small PE images built to order (machine, .sbat, a boot
// manager's security version resource), signed with a CA made on the spot, and Debian's real
// signed shim and GRUB when the test machine has them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vessik::testing {

namespace fs = std::filesystem;

struct PeSpec {
    std::uint16_t machine = 0x8664;
    bool pe32 = false;                        // PE32 (ia32, arm) rather than PE32+
    std::optional<std::string> sbat;          // the .sbat section's text
    std::optional<std::uint32_t> svn;         // BOOTMGRSECURITYVERSIONNUMBER: major << 16 | minor
    std::string code = "vessik test loader";  // what .text holds, to tell images apart
};

// A well-formed unsigned PE image (EFI application) as `spec` says.
std::vector<std::byte> make_pe(const PeSpec& spec);

// A CA and a signer certificate it issued, made with openssl in `dir`.
struct TestCa {
    fs::path ca_cert;  // PEM
    fs::path ca_der;
    fs::path signer_cert;
    fs::path signer_key;
};
TestCa make_test_ca(const fs::path& dir, const std::string& ca_name);

// Signs `in` into `out` with osslsigncode; `with_ca` puts the CA's certificate in the signature.
void sign_pe(const fs::path& in, const fs::path& out, const TestCa& ca, bool with_ca);

// The Authenticode digest osslsigncode computes for a signed file (lower-case hex), or empty
// when it cannot read the file.
std::string osslsigncode_digest(const fs::path& file);

// Debian's signed loaders, extracted by scripts/install-deps into /var/cache/vessik-test;
// null when absent (the test then skips).
std::optional<fs::path> debian_loader(const std::string& name);  // shimx64.efi.signed, ...

std::vector<std::byte> bytes_of(const fs::path& path);
void write_bytes(const fs::path& path, const std::vector<std::byte>& bytes);

}  // namespace vessik::testing
