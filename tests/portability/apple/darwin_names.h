/* Forced in front of every source of the Apple-toolchain check: the few names that only
 * Apple's own headers define, with the values of the macOS kernel's <sys/fcntl.h>
 * (apple-oss-distributions/xnu, bsd/sys/fcntl.h), so that code written for a Mac compiles
 * against this machine's C headers. Nothing compiled this way is ever run. */
#include <fcntl.h>

#ifndef F_NOCACHE
#define F_NOCACHE 48
#endif
#ifndef F_FULLFSYNC
#define F_FULLFSYNC 51
#endif
#ifndef F_SETNOSIGPIPE
#define F_SETNOSIGPIPE 73
#endif
