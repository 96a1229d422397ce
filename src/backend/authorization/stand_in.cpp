// The job's authorization where there is no Security.framework: a stand-in authority for running
// the macOS platform in tests. Its authority is the folder named by VESSIK_STAND_IN_AUTHORITY:
// each request is one dialog, a line appended to "dialogs" (the rights asked for, tab-separated);
// a number in "answer" is the status the user's answer gives (0 or no file: allowed). An allowed
// request is a file named by the external form's bytes in hexadecimal that lists the rights
// granted, one a line; the stand-in authopen reads it to decide whether the form grants what it
// is asked to open. Freeing the authorization removes that file, as destroying the rights does.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "backend/macos/disk_authorization.hpp"
#include "backend/util/unique_fd.hpp"

namespace vessik::backend::macos {
namespace {

constexpr std::int32_t internal_error = -60008;  // errAuthorizationInternal

class StandInAuthorization final : public JobAuthorization {
  public:
    StandInAuthorization(std::filesystem::path grant, const ExternalForm& form)
        : grant_(std::move(grant)), form_(form) {}
    ~StandInAuthorization() override { ::unlink(grant_.c_str()); }
    const ExternalForm& external_form() const override { return form_; }

  private:
    std::filesystem::path grant_;
    ExternalForm form_;
};

bool write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool random_form(ExternalForm& form) {
    const UniqueFd source(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
    if (!source) return false;
    std::size_t got = 0;
    while (got < form.size()) {
        const ssize_t n = ::read(source.get(), form.data() + got, form.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

std::string hex(const ExternalForm& form) {
    constexpr const char* digits = "0123456789abcdef";
    std::string text;
    for (const unsigned char byte : form) {
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

}  // namespace

Result<std::unique_ptr<JobAuthorization>> authorize(const std::vector<std::string>& rights) {
    const char* folder_name = std::getenv("VESSIK_STAND_IN_AUTHORITY");
    if (!folder_name || !*folder_name) return fail(authorization_failed(internal_error));
    const std::filesystem::path folder(folder_name);

    std::string dialog = "authorization";
    for (const auto& right : rights) dialog += "\t" + right;
    const UniqueFd dialogs(
        ::open((folder / "dialogs").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
    if (!dialogs || !write_all(dialogs.get(), dialog + "\n"))
        return fail(authorization_failed(internal_error));

    std::int32_t answer = 0;
    if (std::ifstream answer_file(folder / "answer"); answer_file && !(answer_file >> answer))
        answer = internal_error;
    if (answer != 0) return fail(authorization_failed(answer));

    ExternalForm form{};
    if (!random_form(form)) return fail(authorization_failed(internal_error));
    auto grant = folder / hex(form);
    std::string listed;
    for (const auto& right : rights) listed += right + "\n";
    const UniqueFd file(::open(grant.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!file) return fail(authorization_failed(internal_error));
    auto authorization = std::make_unique<StandInAuthorization>(std::move(grant), form);
    if (!write_all(file.get(), listed)) return fail(authorization_failed(internal_error));
    return authorization;
}

}  // namespace vessik::backend::macos
