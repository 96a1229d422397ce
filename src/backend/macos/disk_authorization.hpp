// One authorization for a whole job: every right that the job's authopen runs will ask for is
// obtained at once, before the first disk is touched, so the user answers one dialog however
// many disks the job writes; each authopen then gets the authorization's external form on its
// standard input (-extauth) and asks nothing. The build gives one implementation:
// Security.framework on a Mac (authorization/security.cpp), a stand-in elsewhere, which lets the
// tests run the macOS platform here (authorization/stand_in.cpp).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "backend/util/result.hpp"

namespace vessik::backend::macos {

// An AuthorizationExternalForm: kAuthorizationExternalFormLength bytes.
inline constexpr std::size_t external_form_length = 32;
using ExternalForm = std::array<unsigned char, external_form_length>;

// Held for the whole job; its rights are destroyed with it, so nothing the job obtained stays
// usable afterwards.
class JobAuthorization {
  public:
    JobAuthorization() = default;
    virtual ~JobAuthorization() = default;
    JobAuthorization(const JobAuthorization&) = delete;
    JobAuthorization& operator=(const JobAuthorization&) = delete;

    // What `authopen -extauth` reads from its standard input before anything else.
    virtual const ExternalForm& external_form() const = 0;
};

// The right authopen asks for to open `node` for reading and writing.
std::string read_write_right(const std::string& node);

// Asks for all of `rights` at once, the user allowed to answer one dialog. The text when the
// user cancels or is refused, or when the system cannot ask.
Result<std::unique_ptr<JobAuthorization>> authorize(const std::vector<std::string>& rights);

// The text for an authorization that failed with `status` (an OSStatus): cancelled or refused
// are the user's answer; any other status says the system could not ask.
std::string authorization_failed(std::int32_t status);

}  // namespace vessik::backend::macos
