// Opening a disk node the user may not open, through the system's authopen: it asks for an
// administrator's password, naming the file, and hands the opened descriptor back. Nothing of
// ours runs with more rights than the user's.
#pragma once

#include <expected>
#include <string>

#include "backend/macos/disk_authorization.hpp"
#include "backend/tools/tool_path.hpp"
#include "backend/util/unique_fd.hpp"

namespace vessik::backend::macos {

enum class Access { read, read_write };

// `authopen -stdoutpipe [-extauth] [-o O_RDWR] path`, authopen found on `tools`: the descriptor
// it passes back over a socket (SCM_RIGHTS), not inherited by child processes. With
// `authorization` (the job's), its external form is authopen's standard input and authopen asks
// nothing; without, authopen shows a dialog of its own. EACCES when authopen refuses, is
// cancelled or passes nothing back; the errno when it cannot be started.
std::expected<UniqueFd, int> authopen(const ToolPath& tools, const std::string& path, Access access,
                                      const JobAuthorization* authorization = nullptr);

}  // namespace vessik::backend::macos
