// Our own declarations of the few CoreFoundation names the macOS sources use, as Apple's
// headers declare them, so that those sources compile here (never link: there is no
// CoreFoundation on this machine).
#pragma once

#include <stdint.h>

typedef const struct __CFString* CFStringRef;
typedef const struct __CFAllocator* CFAllocatorRef;
typedef const void* CFTypeRef;
typedef uint32_t CFStringEncoding;

#ifdef __cplusplus
extern "C" {
#endif
extern const CFAllocatorRef kCFAllocatorDefault;
CFStringRef CFStringCreateWithCString(CFAllocatorRef alloc, const char* cStr,
                                      CFStringEncoding encoding);
void CFRelease(CFTypeRef cf);
CFStringRef __CFStringMakeConstantString(const char* cStr);
#ifdef __cplusplus
}
#endif

enum { kCFStringEncodingUTF8 = 0x08000100 };
#define CFSTR(cStr) __CFStringMakeConstantString("" cStr "")
