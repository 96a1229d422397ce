// Our own declarations of IOKit's power-management assertions, as Apple's IOPMLib.h declares
// them, so that the macOS keep-awake source compiles here (never links).
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <stdint.h>

typedef uint32_t IOPMAssertionID;
typedef uint32_t IOPMAssertionLevel;
typedef int IOReturn;

#define kIOPMNullAssertionID 0
#define kIOReturnSuccess 0
#define kIOPMAssertionTypePreventUserIdleSystemSleep CFSTR("PreventUserIdleSystemSleep")
enum { kIOPMAssertionLevelOff = 0, kIOPMAssertionLevelOn = 255 };

#ifdef __cplusplus
extern "C" {
#endif
IOReturn IOPMAssertionCreateWithName(CFStringRef AssertionType, IOPMAssertionLevel AssertionLevel,
                                     CFStringRef AssertionName, IOPMAssertionID* AssertionID);
IOReturn IOPMAssertionRelease(IOPMAssertionID AssertionID);
#ifdef __cplusplus
}
#endif
