// Opening the image as the user who asked for the job, so that nobody can have the helper copy
// a file they could not read themselves.
#pragma once

#include <sys/types.h>

#include <string>

#include "backend/write/image_file.hpp"
#include "backend/util/result.hpp"

namespace vessik::helper {

// open_image with the effective user, group and supplementary groups of `uid`, back to our own
// identity before it answers: open_image's texts, so "无法读取镜像: " + the system's text when
// the user may not open the file. Call it while the process has one thread: the identity
// switch is process-wide.
Result<backend::ImageFile> open_image_as(uid_t uid, const std::string& path);

}  // namespace vessik::helper
