// check_image: the medium's readers and the verdict on what they found, kept apart from the
// verdict itself so that judging a medium needs no reader.
#include "boot_check/check.hpp"

namespace vessik::boot_check {

Result<CheckReport> check_image(const backend::ImageFile& image, Mode mode,
                                const SecureBootData& data) {
    auto medium = read_medium(image, mode);
    if (!medium) return fail(std::move(medium.error()));
    return judge_medium(image.path(), mode, *medium, data);
}

}  // namespace vessik::boot_check
