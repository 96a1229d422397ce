// Loading the Secure Boot data, from the copy built in or from a folder the user names: the
// signature lists of each DBX update, the security version floors and revoked certificates of
// Microsoft's JSON, the trusted CA certificates and shim's latest SBAT level. Each file is read
// with a size bound and a damaged one fails with a text that names it.
#include "boot_check/secureboot_data.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/sha.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>

#include "backend/util/system_error.hpp"
#include "backend/util/unique_fd.hpp"
#include "boot_check/secureboot_files.hpp"
#include "boot_check/text_lines.hpp"

namespace vessik::boot_check {
namespace {

namespace fs = std::filesystem;

// No file of this data comes near this; a bigger one is not what it claims to be.
constexpr std::uint64_t max_file_size = 64ull << 20;

// Compared as exact text with what guid_text prints, so it has to keep the braces and lower-case
// digits.
constexpr std::string_view boot_manager_guid = "{9d132b61-59d5-4388-ab1c-185c3cb2eb92}";
// EFI_CERT_SHA256_GUID c1c41626-504c-4092-aca9-41f936934328, as stored (little-endian fields).
constexpr std::array<std::uint8_t, 16> cert_sha256_guid = {
    0x26, 0x16, 0xc4, 0xc1, 0x4c, 0x50, 0x92, 0x40, 0xac, 0xa9, 0x41, 0xf9, 0x36, 0x93, 0x43, 0x28};
// The DBX update of each architecture, by the name the PE machine gives it.
constexpr std::pair<std::string_view, std::string_view> dbx_files[] = {
    {"x64", "dbx/DBXUpdate-amd64.bin"},
    {"ia32", "dbx/DBXUpdate-x86.bin"},
    {"aa64", "dbx/DBXUpdate-arm64.bin"},
    {"arm", "dbx/DBXUpdate-arm.bin"},
};
constexpr std::string_view json_file = "dbx/dbx_info_msft_latest.json";
// Like the other relative paths here, this one serves both sources: it is appended to the user's
// folder and matched character for character against the built-in paths.
constexpr std::string_view sbat_file = "sbat/SbatLevel_Variable.txt";

// Returning the bare error type lets functions with different Result types return it directly.
std::unexpected<std::string> damaged(const std::string& name) {
    return fail("安全启动数据文件损坏: " + name);
}

// Does no bounds check: the caller must know that at + 4 bytes exist. The cast through unsigned
// char keeps a byte of 0x80 or more from being sign-extended and setting the bits above it.
std::uint32_t le32(std::string_view b, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

// Reads two digits per byte, high half first, so "1A" gives 0x1a. An odd length or any other
// character, including a "0x" prefix, gives nullopt. Empty text gives an empty vector instead, so
// callers still have to check the length.
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text) {
    if (text.size() % 2) return std::nullopt;
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        unsigned value = 0;
        for (const char c : text.substr(i, 2)) {
            value <<= 4;
            if (c >= '0' && c <= '9')
                value |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f')
                value |= static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                value |= static_cast<unsigned>(c - 'A' + 10);
            else
                return std::nullopt;
        }
        out.push_back(static_cast<std::uint8_t>(value));
    }
    return out;
}

// Needs 16 readable bytes at g. The first three fields are stored little-endian and are printed
// reversed, the last eight bytes in order: 61 2b 13 9d d5 59 88 43 ab 1c ... becomes
// {9d132b61-59d5-4388-ab1c-.... The text is 38 characters plus the NUL, which fits the buffer.
std::string guid_text(const std::uint8_t* g) {
    char text[40];
    std::snprintf(text, sizeof text,
                  "{%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x}", g[3],
                  g[2], g[1], g[0], g[5], g[4], g[7], g[6], g[8], g[9], g[10], g[11], g[12], g[13],
                  g[14], g[15]);
    return text;
}

// Where the files come from: the folder a user named, or the copy built in.
using ReadFile = std::function<Result<std::string>(const std::string& relative)>;

// The thumbprints are needed only while the certificates are being parsed, so they stay outside
// the data that load returns.
struct Loaded {
    SecureBootData data;
    std::set<std::string> revoked_thumbprints;  // lower-case SHA-1 hex
};

// Appends to `out` as it goes, so a failure can leave it partly filled; load then discards it
// whole.
Result<void> parse_json(std::string_view text, const std::string& name, Loaded& out) {
    // With exceptions turned off, malformed JSON comes back as a discarded value, which the next
    // line turns into an ordinary failure.
    const auto doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return damaged(name);
    const auto svns = doc.find("svns");
    const auto certificates = doc.find("certificates");
    if (svns == doc.end() || !svns->is_array() || certificates == doc.end() ||
        !certificates->is_array())
        return damaged(name);
    // The entries are const, and operator[] on a const object is undefined for a missing key, so
    // contains has to be tested first.
    for (const auto& entry : *svns) {
        if (!entry.is_object() || !entry.contains("value") || !entry["value"].is_string())
            return damaged(name);
        // SVN_DATA: a version byte, the application's GUID, then minor and major (UINT16 LE).
        const auto value = from_hex(entry["value"].get<std::string>());
        // 1 + 16 + 2 + 2 = 21 bytes is the least that the reads below need; further bytes are
        // ignored.
        if (!value || value->size() < 21) return damaged(name);
        SvnFloor floor;
        floor.guid = guid_text(value->data() + 1);
        // Minor comes first: bytes 17 to 20 holding 02 00 07 00 mean version 7.2.
        floor.minimum.minor = static_cast<std::uint16_t>((*value)[17] | (*value)[18] << 8);
        floor.minimum.major = static_cast<std::uint16_t>((*value)[19] | (*value)[20] << 8);
        // The file name is optional and stays empty when absent; boot_manager_minimum looks a
        // floor up by GUID alone.
        if (entry.contains("filename") && entry["filename"].is_string())
            floor.filename = entry["filename"].get<std::string>();
        out.data.svns.push_back(std::move(floor));
    }
    for (const auto& entry : *certificates) {
        if (!entry.is_object() || !entry.contains("thumbprint") || !entry["thumbprint"].is_string())
            return damaged(name);
        auto thumbprint = entry["thumbprint"].get<std::string>();
        // Lower case matches the "%02x" digits parse_certificate produces. The unsigned char
        // parameter matters because std::tolower is undefined for negative values.
        std::ranges::transform(thumbprint, thumbprint.begin(),
                               [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        out.revoked_thumbprints.insert(std::move(thumbprint));
    }
    return {};
}

// Turns one DER file into a trusted entry. `revoked` must already be filled from the JSON, or the
// certificate would be marked as not revoked.
Result<TrustedCertificate> parse_certificate(std::string_view der, const std::string& name,
                                             const std::set<std::string>& revoked) {
    // d2i_X509 advances the pointer it is given, so it gets this separate one.
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    const std::unique_ptr<X509, decltype(&X509_free)> cert(
        d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
    if (!cert) return damaged(name);
    TrustedCertificate out;
    const X509_NAME* subject = X509_get_subject_name(cert.get());
    // Starting at -1 searches from the beginning, so the first common name counts; a negative
    // result means there is none.
    const int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (at >= 0) {
        unsigned char* utf8 = nullptr;
        const int length =
            ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at)));
        // On success OpenSSL has allocated the buffer and it must be freed here; a negative length
        // means the conversion failed.
        if (length >= 0) {
            out.name.assign(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(length));
            OPENSSL_free(utf8);
        }
    }
    // Covers a missing common name, a failed conversion and an empty one alike.
    if (out.name.empty()) return damaged(name);
    out.der.assign(der.begin(), der.end());
    unsigned char sha1[SHA_DIGEST_LENGTH];
    // SHA-1 serves here as the certificate's identifier, computed over the DER bytes to compare
    // with the JSON's thumbprints.
    SHA1(out.der.data(), out.der.size(), sha1);
    std::string thumbprint;
    for (const auto b : sha1) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", b);
        thumbprint += hex;
    }
    out.revoked_optionally = revoked.contains(thumbprint);
    // Microsoft's two generations of CAs: the 2011 ones expire in 2026, the 2023 ones replace them.
    out.year = out.name.find("2011") != std::string::npos   ? 2011
               : out.name.find("2023") != std::string::npos ? 2023
                                                            : 0;
    return out;
}

// `read` hides where the bytes come from, so both sources go through the same parsing. The first
// failure ends the load and no partial data is returned. The JSON has to be parsed before the
// certificates, which need its thumbprints.
Result<SecureBootData> load(const ReadFile& read, const std::vector<std::string>& certificates) {
    Loaded loaded;
    // All four architectures must be present and well formed, whichever one the checked medium
    // uses.
    for (const auto& [arch, file] : dbx_files) {
        auto bytes = read(std::string(file));
        if (!bytes) return fail(bytes.error());
        auto hashes = parse_dbx_update(*bytes, std::string(file));
        if (!hashes) return fail(hashes.error());
        loaded.data.dbx[std::string(arch)] = std::move(*hashes);
    }
    auto json = read(std::string(json_file));
    if (!json) return fail(json.error());
    if (auto parsed = parse_json(*json, std::string(json_file), loaded); !parsed)
        return fail(parsed.error());
    auto sbat = read(std::string(sbat_file));
    if (!sbat) return fail(sbat.error());
    auto level = parse_sbat_level(*sbat, std::string(sbat_file), &loaded.data.sbat_level_date);
    if (!level) return fail(level.error());
    loaded.data.sbat_level = std::move(*level);
    if (certificates.empty())
        return fail(std::string("安全启动数据文件缺失: ") + "certificates/*.der");
    for (const auto& file : certificates) {
        auto der = read(file);
        if (!der) return fail(der.error());
        auto cert = parse_certificate(*der, file, loaded.revoked_thumbprints);
        if (!cert) return fail(cert.error());
        loaded.data.certificates.push_back(std::move(*cert));
    }
    // The move is written out because a member of a local is not moved implicitly on return.
    return std::move(loaded.data);
}

// The file type and size are taken from the open descriptor, so they describe the same file that
// is then read.
Result<std::string> read_bounded(const fs::path& folder, const std::string& relative) {
    const auto path = folder / relative;
    // O_NONBLOCK keeps the open from waiting on a FIFO without a writer, and O_NOCTTY keeps a
    // terminal from becoming the controlling one; the S_ISREG test then rejects both.
    const backend::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) {
        if (errno == ENOENT) return fail("安全启动数据文件缺失: " + path.string());
        return fail("无法读取安全启动数据文件 " + path.string() + ": " +
                    backend::last_system_error());
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return fail("无法读取安全启动数据文件 " + path.string() + ": " +
                    backend::last_system_error());
    // A file of exactly 64 MiB still passes.
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > max_file_size)
        return damaged(path.string());
    std::string out(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t done = 0;
    // One read may return fewer bytes than asked for, so it repeats until the size seen by fstat
    // is reached. Bytes added to the file after that are not read.
    while (done < out.size()) {
        const auto n = ::read(fd.get(), out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0)
            return fail("无法读取安全启动数据文件 " + path.string() + ": " +
                        backend::last_system_error());
        // The file became shorter since fstat; the resize below drops the unfilled tail.
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    out.resize(done);
    return out;
}

}  // namespace

// The first matching floor wins if the GUID occurs more than once.
std::optional<SecurityVersion> SecureBootData::boot_manager_minimum() const {
    for (const auto& floor : svns)
        if (floor.guid == boot_manager_guid) return floor.minimum;
    return std::nullopt;
}

// Walks the signature lists and collects the SHA-256 digests; lists of other types are checked for
// consistent sizes and skipped. Duplicate digests collapse in the set. A file that ends right
// after its authentication header yields an empty set, not a failure.
Result<std::set<Sha256>> parse_dbx_update(std::string_view b, const std::string& name) {
    // EFI_VARIABLE_AUTHENTICATION_2: an EFI_TIME (16 bytes), then a WIN_CERTIFICATE_UEFI_GUID
    // whose dwLength covers itself; the signature lists follow it.
    if (b.size() < 16 + 24) return damaged(name);
    // Sizes are widened to 64 bits so that the sums below cannot wrap.
    const std::uint64_t auth_length = le32(b, 16);
    if (auth_length < 24 || auth_length > b.size() - 16) return damaged(name);
    std::set<Sha256> out;
    std::uint64_t at = 16 + auth_length;
    // EFI_SIGNATURE_LIST: type GUID, list size, header size, signature size, header, signatures.
    while (at < b.size()) {
        // The fixed part of a list is 16 + 3 * 4 = 28 bytes, so this also keeps the three le32
        // reads inside the buffer.
        if (b.size() - at < 28) return damaged(name);
        const std::uint64_t list_size = le32(b, at + 16);
        const std::uint64_t header_size = le32(b, at + 20);
        const std::uint64_t signature_size = le32(b, at + 24);
        // The order matters: list_size is known to be at least 28 before 28 is subtracted, and
        // signature_size is known to be nonzero before the modulo. The minimum of 28 also
        // guarantees that the outer loop advances.
        if (list_size < 28 || list_size > b.size() - at || header_size > list_size - 28 ||
            signature_size < 16 || (list_size - 28 - header_size) % signature_size != 0)
            return damaged(name);
        const bool sha256 =
            std::equal(cert_sha256_guid.begin(), cert_sha256_guid.end(), b.begin() + at,
                       [](std::uint8_t g, char c) { return g == static_cast<std::uint8_t>(c); });
        if (sha256 && signature_size != 16 + 32) return damaged(name);
        // With list_size 124, no header and signature_size 48, the 96 remaining bytes give two
        // entries, at offsets 28 and 76 of the list.
        for (std::uint64_t s = at + 28 + header_size; sha256 && s < at + list_size;
             s += signature_size) {
            Sha256 digest;
            // The first 16 bytes of an entry are its owner GUID, which is not kept.
            std::memcpy(digest.data(), b.data() + s + 16, digest.size());
            out.insert(digest);
        }
        at += list_size;
    }
    return out;
}

// Gathers one block at a time in `current` and copies it to `best` when it closes. `block` is
// non-null only while a block is open.
Result<std::vector<std::pair<std::string, std::uint32_t>>> parse_sbat_level(std::string_view text,
                                                                            const std::string& name,
                                                                            std::string* date) {
    // Blocks of the variable's payload: "sbat,1,<date>" and then one "component,generation"
    // line each, up to a line that is not one. The latest date is the level shim applies.
    std::vector<std::pair<std::string, std::uint32_t>> best;
    std::string best_date;
    std::vector<std::pair<std::string, std::uint32_t>>* block = nullptr;
    std::vector<std::pair<std::string, std::uint32_t>> current;
    std::string current_date;
    // Does nothing when no block is open. Dates compare as text, which follows their order when
    // they have equal length; on equal dates the later block wins.
    const auto close = [&] {
        if (block && current_date >= best_date) {
            best = current;
            best_date = current_date;
        }
        block = nullptr;
    };
    while (!text.empty()) {
        const auto line = next_line(text);
        const auto comma = line.find(',');
        const auto last = line.rfind(',');
        if (line.starts_with("sbat,1,") && comma != last) {
            close();
            // Skips the 7 characters of "sbat,1,". A date that is empty or not all digits fails
            // the whole file, whereas a malformed entry line merely ends its block.
            current_date = std::string(line.substr(7));
            if (current_date.empty() ||
                !std::ranges::all_of(current_date, [](char c) { return c >= '0' && c <= '9'; }))
                return damaged(name);
            // The header line is itself an entry, so the result starts with component sbat at
            // generation 1.
            current = {{"sbat", 1}};
            block = &current;
            continue;
        }
        // Lines before the first header, or between a closed block and the next header, are
        // ignored.
        if (!block) continue;
        const auto generation =
            comma == std::string_view::npos ? std::string_view{} : line.substr(comma + 1);
        // Ends the block on a line with no comma, an empty component, more than one comma or a bad
        // number. Nine digits at most means 999999999, which fits 32 bits, so std::stoul below
        // cannot throw.
        if (comma == 0 || comma != last || generation.empty() || generation.size() > 9 ||
            !std::ranges::all_of(generation, [](char c) { return c >= '0' && c <= '9'; })) {
            close();
            continue;
        }
        current.emplace_back(std::string(line.substr(0, comma)),
                             static_cast<std::uint32_t>(std::stoul(std::string(generation))));
    }
    // The last block may run to the end of the text with no line after it to close it.
    close();
    // Accepted dates are never empty, so an empty one here means no header was found.
    if (best_date.empty()) return damaged(name);
    if (date) *date = best_date;
    return best;
}

// The certificate list is taken from the built-in paths by prefix, so it follows whatever that
// table contains.
Result<SecureBootData> builtin_secureboot_data() {
    const auto files = builtin_secureboot_files();
    std::vector<std::string> certificates;
    for (const auto& f : files)
        if (f.path.starts_with("certificates/")) certificates.emplace_back(f.path);
    return load(
        [&](const std::string& relative) -> Result<std::string> {
            // The lambda refers to the local `files`; this is sound because load calls it before
            // returning.
            for (const auto& f : files)
                if (f.path == relative) return std::string(f.bytes);
            return fail("安全启动数据文件缺失: " + relative);
        },
        certificates);
}

Result<SecureBootData> load_secureboot_data(const std::filesystem::path& folder) {
    std::vector<std::string> certificates;
    std::error_code error;
    // The error_code overloads keep a missing or unreadable directory from throwing; if it cannot
    // be opened, the list stays empty and the check below reports it.
    for (fs::directory_iterator it(folder / "certificates", error), end; !error && it != end;
         it.increment(error))
        if (it->path().extension() == ".der")
            certificates.push_back("certificates/" + it->path().filename().string());
    // Directory iteration has no specified order; sorting makes the certificate order, and which
    // bad file is reported first, repeatable.
    std::ranges::sort(certificates);
    // Checked before load's own test so that the message can give the full path in the user's
    // folder.
    if (certificates.empty())
        return fail("安全启动数据文件缺失: " + (folder / "certificates" / "*.der").string());
    return load([&](const std::string& relative) { return read_bounded(folder, relative); },
                certificates);
}

}  // namespace vessik::boot_check
