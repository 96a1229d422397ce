// The helper's start: who asked for the job, and a process cleared of everything the caller
// could have handed down to a program that runs as root.
#pragma once

#include <sys/types.h>

namespace vessik::helper {

// The user whose rights the image is opened with: the one pkexec names when we run as root
// through it, otherwise whoever really runs us (root itself under sudo or CI).
uid_t caller_uid();

// Empties the environment but for PATH, set to the fixed search path of this build; ignores
// SIGPIPE (a front end that went away must not cut a write short); closes every descriptor but
// the standard three; sets a plain file-creation mask. Call before anything else runs.
void reset_process();

}  // namespace vessik::helper
