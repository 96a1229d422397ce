/* A stand-in for authopen with root's rights, for tests only: built by the test and installed
 * setuid root in a private directory. As the real tool does for a program, it takes
 * "-stdoutpipe [-w | -o FLAGS] PATH", opens PATH (read-only without -w or -o) and sends the
 * descriptor back over its standard output, which must be a socket, as SCM_RIGHTS data; it
 * exits 0 once it has. When a file "<its own path>.answer" holds a number, it opens nothing and
 * exits with that status instead, as the real tool does when the user cancels or is refused.
 * Each call appends one line to "<its own path>.log": the caller's real user id, then the
 * arguments, separated by tabs. */
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char** argv) {
    char self[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 16);
    if (length <= 0 || geteuid() != 0) return 1;
    self[length] = '\0';

    char path[PATH_MAX + 16];
    snprintf(path, sizeof path, "%s.log", self);
    FILE* log = fopen(path, "a");
    if (!log) return 1;
    fprintf(log, "%u", (unsigned)getuid());
    for (int i = 1; i < argc; ++i) fprintf(log, "\t%s", argv[i]);
    fputc('\n', log);
    fclose(log);

    snprintf(path, sizeof path, "%s.answer", self);
    FILE* answer = fopen(path, "r");
    if (answer) {
        int code = 1;
        if (fscanf(answer, "%d", &code) != 1) code = 1;
        fclose(answer);
        return code;
    }

    int flags = O_RDONLY;
    const char* file = NULL;
    if (argc == 3 && strcmp(argv[1], "-stdoutpipe") == 0) {
        file = argv[2];
    } else if (argc == 4 && strcmp(argv[1], "-stdoutpipe") == 0 && strcmp(argv[2], "-w") == 0) {
        flags = O_WRONLY;
        file = argv[3];
    } else if (argc == 5 && strcmp(argv[1], "-stdoutpipe") == 0 && strcmp(argv[2], "-o") == 0) {
        flags = atoi(argv[3]);
        file = argv[4];
    }
    if (!file || file[0] != '/') return 1;
    const int fd = open(file, flags);
    if (fd < 0) return 1;

    char byte = 0;
    struct iovec data = {&byte, 1};
    union {
        struct cmsghdr header;
        char space[CMSG_SPACE(sizeof(int))];
    } control;
    memset(&control, 0, sizeof control);
    struct msghdr message;
    memset(&message, 0, sizeof message);
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control.space;
    message.msg_controllen = sizeof control.space;
    struct cmsghdr* c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(c), &fd, sizeof fd);
    return sendmsg(STDOUT_FILENO, &message, 0) == 1 ? 0 : 1;
}
