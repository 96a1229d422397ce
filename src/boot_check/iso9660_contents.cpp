// The ISO9660 side of an ISO, read by libarchive (Rock Ridge and Joliet names where present)
// through callbacks on the medium's bytes: no path is opened again, a decoded stream is read
// as well as a file, and what is passed over (a multi-gigabyte install.wim) is skipped, never
// read.
#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <string>

#include "boot_check/fat_volume.hpp"
#include "boot_check/iso_contents.hpp"

namespace vessik::boot_check {
namespace {

constexpr std::size_t max_entries = 1'000'000;
constexpr std::size_t piece = 64 << 10;

struct Client {
    explicit Client(MediumBytes& b) : bytes(b) {}
    MediumBytes& bytes;
    std::uint64_t position = 0;
    std::vector<std::byte> buffer = std::vector<std::byte>(piece);
    std::string error;  // ours, where a read of the medium failed
};

la_ssize_t read_piece(struct archive* a, void* data, const void** out) {
    auto& c = *static_cast<Client*>(data);
    auto n = c.bytes.read_at(c.position, c.buffer);
    if (!n) {
        c.error = n.error();
        archive_set_error(a, EIO, "%s", c.error.c_str());
        return -1;
    }
    c.position += *n;
    *out = c.buffer.data();
    return static_cast<la_ssize_t>(*n);
}

la_int64_t skip(struct archive*, void* data, la_int64_t request) {
    auto& c = *static_cast<Client*>(data);
    if (request <= 0) return 0;
    auto step = static_cast<std::uint64_t>(request);
    if (const auto size = c.bytes.size()) {
        step = c.position >= *size ? 0 : std::min(step, *size - c.position);
    }
    c.position += step;
    return static_cast<la_int64_t>(step);
}

la_int64_t seek(struct archive*, void* data, la_int64_t offset, int whence) {
    auto& c = *static_cast<Client*>(data);
    std::int64_t base = 0;
    if (whence == SEEK_CUR) base = static_cast<std::int64_t>(c.position);
    if (whence == SEEK_END) {
        const auto size = c.bytes.size();
        if (!size) return ARCHIVE_FATAL;
        base = static_cast<std::int64_t>(*size);
    }
    if (base + offset < 0) return ARCHIVE_FATAL;
    c.position = static_cast<std::uint64_t>(base + offset);
    return static_cast<la_int64_t>(c.position);
}

struct ArchiveFree {
    void operator()(struct archive* a) const { archive_read_free(a); }
};

std::string entry_path(struct archive_entry* e) {
    const char* name = archive_entry_pathname_utf8(e);
    if (!name) name = archive_entry_pathname(e);
    std::string path = name ? name : "";
    while (path.starts_with("./")) path.erase(0, 2);
    while (path.starts_with('/')) path.erase(0, 1);
    return path;
}

}  // namespace

Result<IsoContents> read_iso9660_contents(MediumBytes& bytes) {
    Client client{bytes};
    std::unique_ptr<struct archive, ArchiveFree> a(archive_read_new());
    if (!a) return fail(damaged_text("ISO9660"));
    archive_read_support_format_iso9660(a.get());
    archive_read_set_callback_data(a.get(), &client);
    archive_read_set_read_callback(a.get(), read_piece);
    archive_read_set_skip_callback(a.get(), skip);
    archive_read_set_seek_callback(a.get(), seek);
    auto failed = [&]() -> std::string {
        return client.error.empty() ? damaged_text("ISO9660") : client.error;
    };
    if (archive_read_open1(a.get()) != ARCHIVE_OK) return fail(failed());

    IsoContents out;
    struct archive_entry* entry = nullptr;
    for (std::size_t count = 0;; ++count) {
        if (count > max_entries) return fail(failed());
        const int r = archive_read_next_header(a.get(), &entry);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return fail(failed());
        if (archive_entry_filetype(entry) != AE_IFREG) continue;
        const std::string path = entry_path(entry);
        if (marks_windows_installer(path)) out.windows_installer = true;
        if (!is_windows_loader(path)) continue;
        const la_int64_t size = archive_entry_size(entry);
        if (size < 0 || static_cast<std::uint64_t>(size) > max_loader_size) continue;
        LoaderFile loader{path, std::vector<std::byte>(static_cast<std::size_t>(size))};
        std::size_t done = 0;
        while (done < loader.bytes.size()) {
            const la_ssize_t n =
                archive_read_data(a.get(), loader.bytes.data() + done, loader.bytes.size() - done);
            if (n < 0) return fail(failed());
            if (n == 0) break;
            done += static_cast<std::size_t>(n);
        }
        if (done < loader.bytes.size()) return fail(failed());
        out.loaders.push_back(std::move(loader));
    }
    return out;
}

}  // namespace vessik::boot_check
