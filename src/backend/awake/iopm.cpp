// macOS: a PreventUserIdleSystemSleep assertion from IOKit's power management, released with
// the hold. A refusal leaves nothing held; that is not an error.
#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/pwr_mgt/IOPMLib.h>

#include <string>

#include "backend/platform/keep_awake.hpp"

namespace vessik::backend {
namespace {

class Assertion : public AwakeHold {
  public:
    explicit Assertion(IOPMAssertionID id) : id_(id) {}
    ~Assertion() override { IOPMAssertionRelease(id_); }
    Assertion(const Assertion&) = delete;
    Assertion& operator=(const Assertion&) = delete;

  private:
    IOPMAssertionID id_;
};

}  // namespace

std::unique_ptr<AwakeHold> keep_awake(std::string_view why) {
    const std::string reason(why);
    CFStringRef name =
        CFStringCreateWithCString(kCFAllocatorDefault, reason.c_str(), kCFStringEncodingUTF8);
    if (name == nullptr) return nullptr;
    IOPMAssertionID id = kIOPMNullAssertionID;
    const IOReturn made = IOPMAssertionCreateWithName(kIOPMAssertionTypePreventUserIdleSystemSleep,
                                                      kIOPMAssertionLevelOn, name, &id);
    CFRelease(name);
    if (made != kIOReturnSuccess) return nullptr;
    return std::make_unique<Assertion>(id);
}

}  // namespace vessik::backend
