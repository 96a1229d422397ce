/* A stand-in for pkexec, for tests only: built by the test and installed setuid root in a
 * private directory. Like pkexec it runs PROGRAM [ARGUMENTS...] as root with a minimal
 * environment that names the caller in PKEXEC_UID, and answers 126 (dismissed) or 127 (refused)
 * instead when a file "<its own path>.answer" holds that number; a text after the number is
 * printed to standard error as pkexec prints its reason. Each call appends one line to
 * "<its own path>.log": the caller's real user id, then the arguments, separated by tabs. */
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <grp.h>

int main(int argc, char** argv) {
    char self[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 16);
    if (length <= 0 || geteuid() != 0 || argc < 2 || argv[1][0] != '/') return 127;
    self[length] = '\0';
    const uid_t caller = getuid();

    char path[PATH_MAX + 16];
    snprintf(path, sizeof path, "%s.log", self);
    FILE* log = fopen(path, "a");
    if (!log) return 127;
    fprintf(log, "%u", (unsigned)caller);
    for (int i = 1; i < argc; ++i) fprintf(log, "\t%s", argv[i]);
    fputc('\n', log);
    fclose(log);

    snprintf(path, sizeof path, "%s.answer", self);
    FILE* answer = fopen(path, "r");
    if (answer) {
        int code = 127;
        char reason[256] = "";
        if (fscanf(answer, "%d %255[^\n]", &code, reason) < 1) code = 127;
        fclose(answer);
        if (reason[0]) fprintf(stderr, "Error executing command as another user: %s\n", reason);
        return code;
    }
    if (access(argv[1], X_OK) != 0) return 127;

    char uid[32];
    snprintf(uid, sizeof uid, "%u", (unsigned)caller);
    if (clearenv() != 0 || setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1) != 0 ||
        setenv("PKEXEC_UID", uid, 1) != 0)
        return 127;
    if (setgroups(0, NULL) != 0 || setgid(0) != 0 || setuid(0) != 0) return 127;
    execv(argv[1], argv + 1);
    return 127;
}
