// The job's authorization on a Mac, from Security.framework: one AuthorizationCopyRights call
// with every right of the job, interaction allowed, extended and pre-authorized, shows the one
// dialog; its external form is what each authopen -extauth reads. The rights are destroyed when
// the job lets go of it, so a later job asks again.
#include <Security/Authorization.h>

#include <cstring>

#include "backend/macos/disk_authorization.hpp"

namespace vessik::backend::macos {
namespace {

class SecurityAuthorization final : public JobAuthorization {
  public:
    explicit SecurityAuthorization(AuthorizationRef authorization)
        : authorization_(authorization) {}
    ~SecurityAuthorization() override {
        ::AuthorizationFree(authorization_, kAuthorizationFlagDestroyRights);
    }
    AuthorizationRef get() const { return authorization_; }
    const ExternalForm& external_form() const override { return form_; }
    void set_external_form(const AuthorizationExternalForm& form) {
        std::memcpy(form_.data(), form.bytes, form_.size());
    }

  private:
    AuthorizationRef authorization_;
    ExternalForm form_{};
};

static_assert(sizeof(AuthorizationExternalForm) == external_form_length);

}  // namespace

Result<std::unique_ptr<JobAuthorization>> authorize(const std::vector<std::string>& rights) {
    AuthorizationRef created = nullptr;
    OSStatus status = ::AuthorizationCreate(nullptr, kAuthorizationEmptyEnvironment,
                                            kAuthorizationFlagDefaults, &created);
    if (status != errAuthorizationSuccess) return fail(authorization_failed(status));
    auto authorization = std::make_unique<SecurityAuthorization>(created);

    std::vector<AuthorizationItem> items;
    items.reserve(rights.size());
    for (const auto& right : rights) items.push_back({right.c_str(), 0, nullptr, 0});
    const AuthorizationRights wanted{static_cast<UInt32>(items.size()), items.data()};
    const AuthorizationFlags flags = kAuthorizationFlagInteractionAllowed |
                                     kAuthorizationFlagExtendRights |
                                     kAuthorizationFlagPreAuthorize;
    status = ::AuthorizationCopyRights(authorization->get(), &wanted,
                                       kAuthorizationEmptyEnvironment, flags, nullptr);
    if (status != errAuthorizationSuccess) return fail(authorization_failed(status));

    AuthorizationExternalForm form;
    status = ::AuthorizationMakeExternalForm(authorization->get(), &form);
    if (status != errAuthorizationSuccess) return fail(authorization_failed(status));
    authorization->set_external_form(form);
    return authorization;
}

}  // namespace vessik::backend::macos
