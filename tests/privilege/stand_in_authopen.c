/* A stand-in for authopen with root's rights, for tests only: built by the test and installed
 * setuid root in a private directory. As the real tool does for a program, it takes
 * "-stdoutpipe [-extauth] [-w | -o FLAGS] PATH", opens PATH (read-only without -w or -o) and
 * sends the descriptor back over its standard output, which must be a socket, as SCM_RIGHTS
 * data; it exits 0 once it has. With -extauth it first reads one AuthorizationExternalForm (32
 * bytes) from standard input and opens PATH only when the stand-in authority's file named by
 * the form ($VESSIK_STAND_IN_AUTHORITY/<the form in hexadecimal>) lists the right for it, one
 * right a line; without -extauth it "shows a dialog": a line "authopen<TAB>PATH" appended to
 * the authority's "dialogs". When a file "<its own path>.answer" holds a number, it opens
 * nothing and exits with that status instead, as the real tool does when the user cancels or is
 * refused. Each call appends one line to "<its own path>.log": the caller's real user id, then
 * the arguments, separated by tabs. */
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

/* Whether the form on standard input grants `right`. */
static int authorized(const char* right) {
    unsigned char form[32];
    size_t got = 0;
    while (got < sizeof form) {
        const ssize_t n = read(STDIN_FILENO, form + got, sizeof form - got);
        if (n <= 0) return 0;
        got += (size_t)n;
    }
    const char* authority = getenv("VESSIK_STAND_IN_AUTHORITY");
    if (!authority) return 0;
    char path[PATH_MAX];
    int used = snprintf(path, sizeof path, "%s/", authority);
    for (size_t i = 0; i < sizeof form && used > 0 && (size_t)used < sizeof path; ++i)
        used += snprintf(path + used, sizeof path - (size_t)used, "%02x", form[i]);
    FILE* grant = fopen(path, "r");
    if (!grant) return 0;
    char line[PATH_MAX + 64];
    int found = 0;
    while (!found && fgets(line, sizeof line, grant)) {
        line[strcspn(line, "\n")] = '\0';
        found = strcmp(line, right) == 0;
    }
    fclose(grant);
    return found;
}

static void show_dialog(const char* file) {
    const char* authority = getenv("VESSIK_STAND_IN_AUTHORITY");
    if (!authority) return;
    char path[PATH_MAX];
    snprintf(path, sizeof path, "%s/dialogs", authority);
    FILE* dialogs = fopen(path, "a");
    if (!dialogs) return;
    fprintf(dialogs, "authopen\t%s\n", file);
    fclose(dialogs);
}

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
    if (argc < 2 || strcmp(argv[1], "-stdoutpipe") != 0) return 1;
    const int extauth = argc > 2 && strcmp(argv[2], "-extauth") == 0;
    char** rest = argv + (extauth ? 3 : 2);
    const int left = argc - (extauth ? 3 : 2);
    if (left == 1) {
        file = rest[0];
    } else if (left == 2 && strcmp(rest[0], "-w") == 0) {
        flags = O_WRONLY;
        file = rest[1];
    } else if (left == 3 && strcmp(rest[0], "-o") == 0) {
        flags = atoi(rest[1]);
        file = rest[2];
    }
    if (!file || file[0] != '/') return 1;
    if (extauth) {
        char right[PATH_MAX + 64];
        const char* kind = (flags & O_CREAT)                ? "readwritecreate"
                           : (flags & O_ACCMODE) != O_RDONLY ? "readwrite"
                                                             : "readonly";
        snprintf(right, sizeof right, "sys.openfile.%s.%s", kind, file);
        if (!authorized(right)) return 1;
    } else {
        show_dialog(file);
    }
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
