// The medium as the firmware will meet it. Mode windows: the ISO's files, as the stick will
// hold them, from its UDF side where it has one (as the system mounting the ISO prefers it),
// else its ISO9660 side. Mode raw: the partition tables and El Torito first, then the FAT of
// every EFI image and EFI system partition; an ISO's files only to tell a Windows installer.
#include <memory>

#include "boot_check/el_torito.hpp"
#include "boot_check/fat_volume.hpp"
#include "boot_check/iso_contents.hpp"
#include "boot_check/medium.hpp"
#include "boot_check/medium_bytes.hpp"
#include "boot_check/partition_table.hpp"

namespace vessik::boot_check {
namespace {

Result<IsoContents> iso_contents(MediumBytes& bytes, const IsoBoot& iso) {
    if (iso.udf) {
        auto udf = read_udf_contents(bytes);
        if (!udf) return fail(std::move(udf.error()));
        if (*udf) return std::move(**udf);
    }
    if (iso.iso9660) return read_iso9660_contents(bytes);
    return IsoContents{};
}

// The structures both readings share; the loaders only where `loaders` is set.
Result<Medium> read(const backend::ImageFile& image, Mode mode, bool loaders) {
    auto opened = open_medium_bytes(image);
    if (!opened) return fail(std::move(opened.error()));
    MediumBytes& bytes = **opened;
    Medium medium;

    auto tables = read_partition_tables(bytes);
    if (!tables) return fail(std::move(tables.error()));
    medium.facts.mbr_boot_signature = tables->mbr_boot_signature;
    medium.facts.gpt = tables->gpt;
    auto iso = read_iso_boot(bytes);
    if (!iso) return fail(std::move(iso.error()));
    medium.facts.iso9660 = iso->iso9660;
    medium.facts.el_torito_efi = !iso->efi_images.empty();

    if (iso->iso9660 || iso->udf) {
        auto contents = iso_contents(bytes, *iso);
        if (!contents) return fail(std::move(contents.error()));
        medium.facts.windows_installer = contents->windows_installer;
        if (mode == Mode::windows) medium.loaders = std::move(contents->loaders);
    }
    if (mode == Mode::raw && loaders) {
        std::vector<Extent> volumes = iso->efi_images;
        volumes.insert(volumes.end(), tables->efi_system_partitions.begin(),
                       tables->efi_system_partitions.end());
        for (const auto& extent : volumes) {
            auto found = read_fat_loaders(bytes, extent);
            if (!found) return fail(std::move(found.error()));
            for (auto& l : *found) medium.loaders.push_back(std::move(l));
        }
    }
    medium.facts.bytes_read = bytes.bytes_read();
    return medium;
}

}  // namespace

Result<Medium> read_medium(const backend::ImageFile& image, Mode mode) {
    return read(image, mode, true);
}

Result<MediumFacts> read_medium_facts(const backend::ImageFile& image) {
    auto medium = read(image, Mode::raw, false);
    if (!medium) return fail(std::move(medium.error()));
    return medium->facts;
}

bool windows_iso_without_partitions(const MediumFacts& facts) {
    return facts.windows_installer && !facts.mbr_boot_signature && !facts.gpt;
}

}  // namespace vessik::boot_check
