// Building, signing and finding EFI loaders for the boot check's tests.
#include "efi_loaders.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "cli.hpp"

namespace vessik::testing {
namespace {

constexpr std::uint32_t file_alignment = 0x200;
constexpr std::uint32_t section_alignment = 0x1000;
constexpr std::uint32_t headers_size = 0x400;

void put16(std::vector<std::byte>& b, std::size_t at, std::uint32_t v) {
    b[at] = std::byte(v & 0xff);
    b[at + 1] = std::byte((v >> 8) & 0xff);
}
void put32(std::vector<std::byte>& b, std::size_t at, std::uint32_t v) {
    put16(b, at, v & 0xffff);
    put16(b, at + 2, v >> 16);
}
void put_text(std::vector<std::byte>& b, std::size_t at, const std::string& text) {
    for (std::size_t i = 0; i < text.size(); ++i) b[at + i] = std::byte(text[i]);
}

// The resource tree of a boot manager: RT_RCDATA / "BOOTMGRSECURITYVERSIONNUMBER" / 0x409,
// holding the four-byte version. Offsets are from the section's start at `rva`.
std::vector<std::byte> svn_resources(std::uint32_t rva, std::uint32_t svn) {
    std::vector<std::byte> r(file_alignment);
    put16(r, 14, 1);                          // root: one ID entry
    put32(r, 16, 10);                         // RT_RCDATA
    put32(r, 20, 0x80000000u | 0x18);         // -> names
    put16(r, 0x18 + 12, 1);                   // one named entry
    put32(r, 0x18 + 16, 0x80000000u | 0x60);  // its name string
    put32(r, 0x18 + 20, 0x80000000u | 0x30);  // -> languages
    put16(r, 0x30 + 14, 1);
    put32(r, 0x30 + 16, 0x409);
    put32(r, 0x30 + 20, 0x48);  // the data entry
    put32(r, 0x48, rva + 0x58);
    put32(r, 0x4c, 4);
    put32(r, 0x58, svn);
    const std::u16string name = u"BOOTMGRSECURITYVERSIONNUMBER";
    put16(r, 0x60, static_cast<std::uint32_t>(name.size()));
    for (std::size_t i = 0; i < name.size(); ++i) put16(r, 0x62 + 2 * i, name[i]);
    return r;
}

}  // namespace

std::vector<std::byte> make_pe(const PeSpec& spec) {
    struct Section {
        std::string name;
        std::vector<std::byte> data;
        std::uint32_t characteristics;
    };
    std::vector<Section> sections;
    std::vector<std::byte> code(file_alignment);
    put_text(code, 0, spec.code);
    sections.push_back({".text", code, 0x60000020});
    if (spec.sbat) {
        std::vector<std::byte> data((spec.sbat->size() / file_alignment + 1) * file_alignment);
        put_text(data, 0, *spec.sbat);
        sections.push_back({".sbat", data, 0x40000040});
    }
    const auto rsrc_rva = static_cast<std::uint32_t>(section_alignment * (sections.size() + 1));
    if (spec.svn) sections.push_back({".rsrc", svn_resources(rsrc_rva, *spec.svn), 0x40000040});

    std::vector<std::byte> b(headers_size);
    put16(b, 0, 0x5a4d);
    put32(b, 0x3c, 0x80);
    put32(b, 0x80, 0x00004550);
    const std::size_t coff = 0x84;
    const std::uint32_t optional_size = spec.pe32 ? 224 : 240;
    put16(b, coff, spec.machine);
    put16(b, coff + 2, static_cast<std::uint32_t>(sections.size()));
    put16(b, coff + 16, optional_size);
    put16(b, coff + 18, spec.pe32 ? 0x0102 : 0x0022);
    const std::size_t opt = coff + 20;
    put16(b, opt, spec.pe32 ? 0x10b : 0x20b);
    put32(b, opt + 16, section_alignment);  // entry point
    put32(b, opt + 20, section_alignment);  // base of code
    put32(b, opt + 32, section_alignment);
    put32(b, opt + 36, file_alignment);
    put32(b, opt + 56, static_cast<std::uint32_t>(section_alignment * (sections.size() + 1)));
    put32(b, opt + 60, headers_size);
    put16(b, opt + 68, 10);  // EFI application
    const std::size_t count_at = opt + (spec.pe32 ? 92 : 108);
    const std::size_t dirs = opt + (spec.pe32 ? 96 : 112);
    put32(b, count_at, 16);
    if (spec.svn) {
        put32(b, dirs + 16, rsrc_rva);
        put32(b, dirs + 20, file_alignment);
    }
    std::size_t table = opt + optional_size;
    for (std::size_t i = 0; i < sections.size(); ++i) {
        const auto& s = sections[i];
        const std::size_t at = table + 40 * i;
        put_text(b, at, s.name);
        put32(b, at + 8, static_cast<std::uint32_t>(s.data.size()));
        put32(b, at + 12, static_cast<std::uint32_t>(section_alignment * (i + 1)));
        put32(b, at + 16, static_cast<std::uint32_t>(s.data.size()));
        put32(b, at + 20, static_cast<std::uint32_t>(b.size()));
        put32(b, at + 36, s.characteristics);
        b.insert(b.end(), s.data.begin(), s.data.end());
        // the next header entry's offset is the file's end at that point
    }
    return b;
}

TestCa make_test_ca(const fs::path& dir, const std::string& ca_name) {
    TestCa ca{dir / "ca.pem", dir / "ca.der", dir / "signer.pem", dir / "signer.key"};
    const auto ok = [](const std::vector<std::string>& args) {
        const auto run = run_cli("/usr/bin/openssl", args);
        ASSERT_EQ(run.exit_code, 0) << run.err;
    };
    // EC keys: made in milliseconds, where RSA keys take a second each.
    ok({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-subj", "/CN=" + ca_name, "-days", "3650", "-keyout", (dir / "ca.key").string(), "-out",
        ca.ca_cert.string()});
    ok({"x509", "-in", ca.ca_cert.string(), "-outform", "DER", "-out", ca.ca_der.string()});
    ok({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj",
        "/CN=Vessik Test Signer", "-keyout", ca.signer_key.string(), "-out",
        (dir / "signer.csr").string()});
    ok({"x509", "-req", "-in", (dir / "signer.csr").string(), "-CA", ca.ca_cert.string(), "-CAkey",
        (dir / "ca.key").string(), "-CAcreateserial", "-days", "3650", "-out",
        ca.signer_cert.string()});
    return ca;
}

void sign_pe(const fs::path& in, const fs::path& out, const TestCa& ca, bool with_ca) {
    auto chain = ca.signer_cert;
    if (with_ca) {
        chain = fs::path(ca.signer_cert).replace_extension(".chain.pem");
        std::ofstream(chain) << std::ifstream(ca.signer_cert).rdbuf()
                             << std::ifstream(ca.ca_cert).rdbuf();
    }
    const auto run = run_cli("/usr/bin/osslsigncode",
                             {"sign", "-certs", chain.string(), "-key", ca.signer_key.string(),
                              "-h", "sha256", "-in", in.string(), "-out", out.string()});
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
}

std::string osslsigncode_digest(const fs::path& file) {
    const auto run = run_cli("/usr/bin/osslsigncode", {"verify", "-in", file.string()});
    const std::string key = "Calculated message digest : ";
    const auto at = run.out.find(key);
    if (at == std::string::npos) return {};
    std::string digest = run.out.substr(at + key.size(), 64);
    for (auto& c : digest) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return digest;
}

std::optional<fs::path> debian_loader(const std::string& name) {
    const fs::path path = fs::path("/var/cache/vessik-test") / name;
    std::error_code error;
    if (!fs::is_regular_file(path, error)) return std::nullopt;
    return path;
}

std::vector<std::byte> bytes_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> chars((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::byte> out(chars.size());
    for (std::size_t i = 0; i < chars.size(); ++i) out[i] = std::byte(chars[i]);
    return out;
}

void write_bytes(const fs::path& path, const std::vector<std::byte>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

}  // namespace vessik::testing
