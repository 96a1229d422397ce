// The privileged helper bounds what it reads before it parses any of it: a request line far
// longer than any request, or one nested a million levels deep, is refused at once, with the
// helper's memory and time measured by the kernel (wait4's resource usage). The bounds asserted
// are generous; an unbounded reader misses them by two orders of magnitude.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <string>

#include "backend/util/unique_fd.hpp"
#include "support/files.hpp"

namespace vessik::testing {
namespace {

struct Ran {
    int status = -1;
    std::string out;
    long peak_kib = 0;  // the largest resident set
    double cpu_seconds = 0;
};

double seconds(const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// The helper with `input` as its standard input, under a memory and time ceiling far above the
// bounds asserted, so that a reader without bounds fails the test instead of the machine.
Ran run_helper(const fs::path& input) {
    Ran ran;
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return ran;
    const backend::UniqueFd in(::open(input.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) return ran;
    const pid_t pid = ::fork();
    if (pid == 0) {
        const rlim_t two_gib = rlim_t{2} << 30;
        const rlimit memory{two_gib, two_gib};
        const rlimit cpu{60, 60};
        ::setrlimit(RLIMIT_AS, &memory);
        ::setrlimit(RLIMIT_CPU, &cpu);
        ::dup2(in.get(), STDIN_FILENO);
        ::dup2(out[1], STDOUT_FILENO);
        const char* argv[] = {VESSIK_TEST_HELPER, "write", "/dev/null", nullptr};
        const char* envp[] = {nullptr};
        ::execve(argv[0], const_cast<char**>(argv), const_cast<char**>(envp));
        ::_exit(127);
    }
    ::close(out[1]);
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        ran.out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    rusage usage{};
    if (pid < 0 || ::wait4(pid, &ran.status, 0, &usage) != pid) return ran;
    ran.peak_kib = usage.ru_maxrss;
    ran.cpu_seconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    return ran;
}

TEST(HelperInput, OversizedAndDeepRequestsAreRefusedAtOnce) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The helper runs under an address-space cap and its peak memory is measured: a sanitizer's
    // shadow memory needs terabytes of address space and adds its own, so the plain build's
    // run is the one that proves the bounds.
    GTEST_SKIP() << "memory bounds are measured in the build without sanitizers";
#endif
    ScratchDir dir;
    const struct {
        const char* label;
        std::size_t length;
        char fill;
        const char* end;
        const char* failed;
    } cases[] = {
        {"a line of 90 MiB of '['", 90 * MiB, '[', "\n", "确认信息无效"},
        {"97 MiB without a line feed", 97 * MiB, ' ', "", "确认信息无效"},
        {"a short line nested deeper than any request", 60000, '[', "\n",
         "arguments nested deeper than 64 levels"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto input = dir / "input";
        {
            std::ofstream file(input, std::ios::binary | std::ios::trunc);
            const std::string block(MiB, c.fill);
            for (std::size_t left = c.length; left > 0; left -= std::min<std::size_t>(left, MiB))
                file.write(block.data(),
                           static_cast<std::streamsize>(std::min<std::size_t>(left, MiB)));
            file << c.end;
        }
        const auto ran = run_helper(input);
        ASSERT_TRUE(WIFEXITED(ran.status)) << "status " << ran.status;
        EXPECT_EQ(WEXITSTATUS(ran.status), 0);
        EXPECT_EQ(ran.out, std::string("{\"status\":\"正在检查设备……\"}\n{\"failed\":\"") +
                               c.failed + "\"}\n");
        EXPECT_LT(ran.peak_kib, 64 * 1024) << "KiB resident at the peak";
        EXPECT_LT(ran.cpu_seconds, 2.0) << "seconds of CPU";
        fs::remove(input);
    }
}

}  // namespace
}  // namespace vessik::testing
