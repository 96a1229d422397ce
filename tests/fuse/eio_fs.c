/* A file system with one file, /disk, that fails with EIO: writes that stay below a limit are
 * kept (in memory) and read back, parts never written read as zeros, writes that reach past the
 * limit fail, and so does every fsync once a write has failed. A loop device over /disk behaves
 * like a disk whose medium goes bad at that offset, which lets a writer's failure be seen for
 * real; a file system can be made on it, and the limit moved afterwards by writing a new one,
 * in decimal, to /limit, so that the medium fails only under the writes of a test.
 *
 * With "drop", /disk is a stick that lies instead: writes past the limit are acknowledged and
 * silently discarded (those parts keep reading as before), and fsync succeeds. /disk then
 * bypasses the page cache (direct_io), so a read of the loop device that bypasses the device's
 * own cache reaches what this "medium" really holds.
 *
 * usage: vessik-eio-fs SIZE LIMIT MOUNTPOINT [drop]
 * Returns once the file system is mounted (the daemon stays until it is unmounted). */
#define FUSE_USE_VERSION 31

#include <errno.h>
#include <fuse.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>

static const char file_name[] = "/disk";
static const char limit_name[] = "/limit";
static char* contents;
static off_t file_size;
static off_t error_limit;
static int write_failed;
static int drop_past_limit;

static int eio_getattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
    (void)fi;
    memset(st, 0, sizeof *st);
    if (strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return 0;
    }
    st->st_nlink = 1;
    if (strcmp(path, limit_name) == 0) {
        st->st_mode = S_IFREG | 0200;
        return 0;
    }
    if (strcmp(path, file_name) != 0) return -ENOENT;
    st->st_mode = S_IFREG | 0600;
    st->st_size = file_size;
    return 0;
}

static int eio_readdir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t offset,
                       struct fuse_file_info* fi, enum fuse_readdir_flags flags) {
    (void)offset;
    (void)fi;
    (void)flags;
    if (strcmp(path, "/") != 0) return -ENOENT;
    fill(buffer, ".", NULL, 0, 0);
    fill(buffer, "..", NULL, 0, 0);
    fill(buffer, file_name + 1, NULL, 0, 0);
    fill(buffer, limit_name + 1, NULL, 0, 0);
    return 0;
}

static int eio_open(const char* path, struct fuse_file_info* fi) {
    if (strcmp(path, file_name) == 0 && drop_past_limit) fi->direct_io = 1;
    return strcmp(path, file_name) == 0 || strcmp(path, limit_name) == 0 ? 0 : -ENOENT;
}

static int eio_read(const char* path, char* buffer, size_t size, off_t offset,
                    struct fuse_file_info* fi) {
    (void)fi;
    if (strcmp(path, file_name) != 0) return -EACCES;
    if (offset >= file_size) return 0;
    if ((off_t)size > file_size - offset) size = (size_t)(file_size - offset);
    memcpy(buffer, contents + offset, size);
    return (int)size;
}

static int eio_write(const char* path, const char* buffer, size_t size, off_t offset,
                     struct fuse_file_info* fi) {
    (void)fi;
    if (strcmp(path, limit_name) == 0) {
        char text[32] = {0};
        memcpy(text, buffer, size < sizeof text - 1 ? size : sizeof text - 1);
        error_limit = strtoll(text, NULL, 10);
        return (int)size;
    }
    if (offset >= file_size) return -ENOSPC;
    if ((off_t)size > file_size - offset) size = (size_t)(file_size - offset);
    size_t kept = size;
    if (offset + (off_t)size > error_limit) {
        if (!drop_past_limit) {
            write_failed = 1;
            return -EIO;
        }
        kept = offset >= error_limit ? 0 : (size_t)(error_limit - offset);
    }
    memcpy(contents + offset, buffer, kept);
    return (int)size;
}

static int eio_fsync(const char* path, int datasync, struct fuse_file_info* fi) {
    (void)path;
    (void)datasync;
    (void)fi;
    return write_failed ? -EIO : 0;
}

/* Writing /limit through a stream truncates it first. */
static int eio_truncate(const char* path, off_t size, struct fuse_file_info* fi) {
    (void)size;
    (void)fi;
    return strcmp(path, limit_name) == 0 ? 0 : -EPERM;
}

static const struct fuse_operations operations = {
    .getattr = eio_getattr,
    .open = eio_open,
    .read = eio_read,
    .write = eio_write,
    .readdir = eio_readdir,
    .fsync = eio_fsync,
    .truncate = eio_truncate,
};

int main(int argc, char** argv) {
    if (argc != 4 && !(argc == 5 && strcmp(argv[4], "drop") == 0)) {
        fprintf(stderr, "usage: %s SIZE LIMIT MOUNTPOINT [drop]\n", argv[0]);
        return 2;
    }
    drop_past_limit = argc == 5;
    file_size = strtoll(argv[1], NULL, 10);
    error_limit = strtoll(argv[2], NULL, 10);
    /* Pages are taken only where something is written. */
    contents = mmap(NULL, (size_t)file_size, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (contents == MAP_FAILED) {
        perror("mmap");
        return 1;
    }
    /* Single-threaded, daemonised: fuse_main returns in the parent only after the mount. */
    char* fuse_argv[] = {argv[0], "-s", "-o", "fsname=vessik-eio", argv[3], NULL};
    return fuse_main(5, fuse_argv, &operations, NULL);
}
