/*
 * A stick that lies: a FUSE pass-through onto a backing folder, mounted with direct_io so
 * that every read and write of a file reaches this program, with the faults of cheap or
 * failing flash drives:
 *
 *   faultystick [OPTIONS] BACKING_DIR MOUNTPOINT [FUSE OPTIONS, e.g. -f -o fsname=/dev/x]
 *
 *   --write-rate B/S, --read-rate B/S
 *       the device's speed; one clock for both, as a stick does one thing at a time
 *   --capacity BYTES --lose | --wrap
 *       only CAPACITY bytes of blocks (--block BYTES, 4096) are really there, allocated as
 *       they are first written, across all files. Past that --lose acknowledges the writes
 *       and drops them (their blocks read as zeros); --wrap puts the Nth block first
 *       written on physical block N mod the capacity's blocks, over an earlier file's
 *   --fail-after BYTES
 *       once that many data bytes are written, every write and fsync fails with EIO;
 *       with --fail-metadata also every other change (create, rename, unlink, ...)
 *   --stats FILE [--stats-every MS]
 *       bytes written and read, in FILE as key=value lines: rewritten on SIGUSR1, every MS
 *       milliseconds when given, and at unmount
 *
 * Files that were in the backing folder before the mount are read as they are. With
 * --wrap the backing folder keeps what was written, not what the device would return.
 */
#define FUSE_USE_VERSION 31
#define _GNU_SOURCE

#include <fuse.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

enum overflow { OVERFLOW_NONE, OVERFLOW_LOSE, OVERFLOW_WRAP };

static struct {
    double write_rate; /* bytes per second; 0: unlimited */
    double read_rate;
    long long capacity; /* -1: no limit */
    enum overflow overflow;
    long long block;
    long long fail_after; /* -1: never */
    int fail_metadata;
    const char *stats;
    int stats_every_ms;
} opt = {0, 0, -1, OVERFLOW_NONE, 4096, -1, 0, NULL, 0};

static int backing = -1; /* the backing folder, opened before FUSE changes the folder */
static int physical = -1; /* --wrap: the blocks that are really there */

static atomic_llong bytes_written;
static atomic_llong bytes_read;
static atomic_llong writes_refused;
static atomic_llong changes_refused;

/* ---- the device's clock: each transfer takes its bytes / rate after the one before */

static pthread_mutex_t clock_lock = PTHREAD_MUTEX_INITIALIZER;
static double device_free_at;

static double now_seconds(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static void occupy_device(size_t bytes, double rate)
{
    if (rate <= 0 || bytes == 0)
        return;
    pthread_mutex_lock(&clock_lock);
    const double now = now_seconds();
    const double start = device_free_at > now ? device_free_at : now;
    device_free_at = start + (double)bytes / rate;
    const double wait = device_free_at - now;
    pthread_mutex_unlock(&clock_lock);
    struct timespec pause = {(time_t)wait, (long)((wait - (double)(time_t)wait) * 1e9)};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

/* ---- blocks: (inode, block of the file) -> the order in which it was first written */

struct mapping {
    ino_t ino;
    long long index; /* block of the file */
    long long allocation;
    struct mapping *next;
};

static pthread_mutex_t map_lock = PTHREAD_MUTEX_INITIALIZER;
static struct mapping **buckets;
static size_t bucket_count = 1 << 16;
static long long allocations;

static size_t bucket_of(ino_t ino, long long index)
{
    uint64_t h = (uint64_t)ino * 0x9e3779b97f4a7c15ull ^ (uint64_t)index * 0xc2b2ae3d27d4eb4full;
    return (size_t)(h >> 17) % bucket_count;
}

/* The block's allocation, made now when it has none. Under map_lock. */
static long long allocation_of(ino_t ino, long long index, int *fresh)
{
    struct mapping **slot = &buckets[bucket_of(ino, index)];
    for (struct mapping *m = *slot; m; m = m->next) {
        if (m->ino == ino && m->index == index) {
            *fresh = 0;
            return m->allocation;
        }
    }
    struct mapping *m = malloc(sizeof *m);
    if (!m)
        abort();
    *m = (struct mapping){ino, index, allocations++, *slot};
    *slot = m;
    *fresh = 1;
    return m->allocation;
}

static long long lookup(ino_t ino, long long index)
{
    for (struct mapping *m = buckets[bucket_of(ino, index)]; m; m = m->next) {
        if (m->ino == ino && m->index == index)
            return m->allocation;
    }
    return -1;
}

/* The file's blocks from index `from` on are free again: its inode may be reused or the
 * file grown anew. What they took of the capacity stays taken: the count is of bytes ever
 * written. */
static void forget_blocks(ino_t ino, long long from)
{
    if (opt.capacity < 0)
        return;
    pthread_mutex_lock(&map_lock);
    for (size_t b = 0; b < bucket_count; ++b) {
        for (struct mapping **slot = &buckets[b]; *slot;) {
            struct mapping *m = *slot;
            if (m->ino == ino && m->index >= from) {
                *slot = m->next;
                free(m);
            } else {
                slot = &m->next;
            }
        }
    }
    pthread_mutex_unlock(&map_lock);
}

static long long capacity_blocks(void)
{
    return opt.capacity / opt.block;
}

/* ---- statistics */

static void write_stats(void)
{
    if (!opt.stats)
        return;
    char temporary[PATH_MAX];
    snprintf(temporary, sizeof temporary, "%s.new", opt.stats);
    FILE *out = fopen(temporary, "w");
    if (!out)
        return;
    pthread_mutex_lock(&map_lock);
    const long long allocated = allocations;
    pthread_mutex_unlock(&map_lock);
    fprintf(out,
            "bytes_written=%lld\nbytes_read=%lld\nblocks_allocated=%lld\nwrites_refused=%lld\n"
            "changes_refused=%lld\npid=%ld\n",
            atomic_load(&bytes_written), atomic_load(&bytes_read), allocated, atomic_load(&writes_refused),
            atomic_load(&changes_refused), (long)getpid());
    if (fclose(out) == 0)
        rename(temporary, opt.stats);
}

static pthread_t stats_thread;
static atomic_int stopping;

static void *stats_loop(void *unused)
{
    (void)unused;
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    while (!atomic_load(&stopping)) {
        if (opt.stats_every_ms > 0) {
            const struct timespec every = {opt.stats_every_ms / 1000, (long)(opt.stats_every_ms % 1000) * 1000000L};
            sigtimedwait(&usr1, NULL, &every);
        } else {
            int signal;
            sigwait(&usr1, &signal);
        }
        if (!atomic_load(&stopping))
            write_stats();
    }
    return NULL;
}

/* ---- faults */

/* How many of `size` bytes may still be written, taken from what is left; 0: the device
 * refuses writes. Taken at once, so that writes on several threads never pass the limit. */
static atomic_llong bytes_taken;

static size_t writable(size_t size)
{
    if (opt.fail_after < 0)
        return size;
    long long taken = atomic_load(&bytes_taken);
    for (;;) {
        if (taken >= opt.fail_after)
            return 0;
        const long long left = opt.fail_after - taken;
        const long long take = (long long)size < left ? (long long)size : left;
        if (atomic_compare_exchange_weak(&bytes_taken, &taken, taken + take))
            return (size_t)take;
    }
}

static int refusing_writes(void)
{
    return opt.fail_after >= 0 && atomic_load(&bytes_taken) >= opt.fail_after;
}

static int refused_change(void)
{
    if (!opt.fail_metadata || !refusing_writes())
        return 0;
    atomic_fetch_add(&changes_refused, 1);
    return 1;
}

/* ---- the pass-through */

struct handle {
    int fd;
    ino_t ino;
};

static struct handle *handle_of(struct fuse_file_info *fi)
{
    return (struct handle *)(uintptr_t)fi->fh;
}

static const char *relative(const char *path)
{
    while (*path == '/')
        ++path;
    return *path ? path : ".";
}

static int fs_getattr(const char *path, struct stat *st, struct fuse_file_info *fi)
{
    const int r = fi ? fstat(handle_of(fi)->fd, st) : fstatat(backing, relative(path), st, AT_SYMLINK_NOFOLLOW);
    return r == 0 ? 0 : -errno;
}

static int fs_opendir(const char *path, struct fuse_file_info *fi)
{
    const int fd = openat(backing, relative(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    DIR *dir = fdopendir(fd);
    if (!dir) {
        const int e = errno;
        close(fd);
        return -e;
    }
    fi->fh = (uint64_t)(uintptr_t)dir;
    return 0;
}

static DIR *dir_of(struct fuse_file_info *fi)
{
    return (DIR *)(uintptr_t)fi->fh;
}

static int fs_readdir(const char *path, void *buf, fuse_fill_dir_t fill, off_t offset, struct fuse_file_info *fi,
                      enum fuse_readdir_flags flags)
{
    (void)path, (void)flags;
    DIR *dir = dir_of(fi);
    /* Offsets are the folder's own positions, so a listing read in pieces goes on where
     * it stopped. */
    if (offset == 0)
        rewinddir(dir);
    else
        seekdir(dir, offset);
    for (struct dirent *e; (e = readdir(dir));) {
        struct stat st = {.st_ino = e->d_ino, .st_mode = (mode_t)DTTOIF(e->d_type)};
        if (fill(buf, e->d_name, &st, e->d_off, 0))
            break;
    }
    return 0;
}

static int fs_releasedir(const char *path, struct fuse_file_info *fi)
{
    (void)path;
    closedir(dir_of(fi));
    return 0;
}

static int open_handle(const char *path, int flags, mode_t mode, struct fuse_file_info *fi)
{
    /* The kernel gives appends their offset; the backing file writes where it is told. */
    const int fd = openat(backing, relative(path), (flags & ~O_APPEND) | O_CLOEXEC, mode);
    if (fd < 0)
        return -errno;
    struct stat st;
    struct handle *h = malloc(sizeof *h);
    if (!h || fstat(fd, &st) != 0) {
        free(h);
        close(fd);
        return -EIO;
    }
    *h = (struct handle){fd, st.st_ino};
    fi->fh = (uint64_t)(uintptr_t)h;
    fi->direct_io = 1;
    if (flags & O_TRUNC)
        forget_blocks(st.st_ino, 0);
    return 0;
}

static int fs_open(const char *path, struct fuse_file_info *fi)
{
    if ((fi->flags & O_TRUNC) && refused_change())
        return -EIO;
    return open_handle(path, fi->flags, 0, fi);
}

static int fs_create(const char *path, mode_t mode, struct fuse_file_info *fi)
{
    if (refused_change())
        return -EIO;
    return open_handle(path, fi->flags | O_CREAT, mode, fi);
}

static int fs_release(const char *path, struct fuse_file_info *fi)
{
    (void)path;
    struct handle *h = handle_of(fi);
    close(h->fd);
    free(h);
    return 0;
}

/* --wrap: the block's bytes live on its physical block. Under map_lock. */
static off_t physical_offset(long long allocation, long long within)
{
    return (off_t)((allocation % capacity_blocks()) * opt.block + within);
}

static int fs_write(const char *path, const char *buf, size_t size, off_t offset, struct fuse_file_info *fi)
{
    (void)path;
    const size_t count = writable(size);
    if (count == 0) {
        atomic_fetch_add(&writes_refused, 1);
        return -EIO;
    }
    occupy_device(count, opt.write_rate);
    struct handle *h = handle_of(fi);
    if (opt.capacity < 0) {
        const ssize_t n = pwrite(h->fd, buf, count, offset);
        if (n < 0)
            return -errno;
        atomic_fetch_add(&bytes_written, n);
        return (int)n;
    }
    /* Block by block: what the device keeps, or where it puts it. */
    static const char zeros[65536];
    pthread_mutex_lock(&map_lock);
    size_t done = 0;
    while (done < count) {
        const long long position = (long long)offset + (long long)done;
        const long long index = position / opt.block;
        const long long within = position % opt.block;
        size_t piece = (size_t)(opt.block - within);
        if (piece > count - done)
            piece = count - done;
        int fresh;
        const long long allocation = allocation_of(h->ino, index, &fresh);
        const char *data = buf + done;
        if (allocation >= capacity_blocks() && opt.overflow == OVERFLOW_LOSE) {
            data = NULL; /* acknowledged, dropped */
        } else if (opt.overflow == OVERFLOW_WRAP) {
            if (fresh) {
                for (long long z = 0; z < opt.block; z += (long long)sizeof zeros) {
                    const size_t n = (size_t)(opt.block - z < (long long)sizeof zeros ? opt.block - z : (long long)sizeof zeros);
                    if (pwrite(physical, zeros, n, physical_offset(allocation, z)) != (ssize_t)n)
                        goto failed;
                }
            }
            if (pwrite(physical, data, piece, physical_offset(allocation, within)) != (ssize_t)piece)
                goto failed;
        }
        /* The backing file keeps the file's size; with --lose its zeros too. */
        for (size_t written = 0; written < piece;) {
            const size_t n = data ? piece - written
                                  : (piece - written < sizeof zeros ? piece - written : sizeof zeros);
            const ssize_t w = pwrite(h->fd, data ? data + written : zeros, n, (off_t)(position + (long long)written));
            if (w <= 0)
                goto failed;
            written += (size_t)w;
        }
        done += piece;
    }
    pthread_mutex_unlock(&map_lock);
    atomic_fetch_add(&bytes_written, (long long)done);
    return (int)done;
failed:
    pthread_mutex_unlock(&map_lock);
    atomic_fetch_add(&bytes_written, (long long)done);
    return done > 0 ? (int)done : -EIO;
}

static int fs_read(const char *path, char *buf, size_t size, off_t offset, struct fuse_file_info *fi)
{
    (void)path;
    struct handle *h = handle_of(fi);
    const ssize_t n = pread(h->fd, buf, size, offset);
    if (n < 0)
        return -errno;
    if (opt.overflow == OVERFLOW_WRAP && n > 0) {
        pthread_mutex_lock(&map_lock);
        for (ssize_t done = 0; done < n;) {
            const long long position = (long long)offset + (long long)done;
            const long long index = position / opt.block;
            const long long within = position % opt.block;
            size_t piece = (size_t)(opt.block - within);
            if (piece > (size_t)(n - done))
                piece = (size_t)(n - done);
            const long long allocation = lookup(h->ino, index);
            if (allocation >= 0 && pread(physical, buf + done, piece, physical_offset(allocation, within)) != (ssize_t)piece) {
                pthread_mutex_unlock(&map_lock);
                return -EIO;
            }
            done += (ssize_t)piece;
        }
        pthread_mutex_unlock(&map_lock);
    }
    occupy_device((size_t)n, opt.read_rate);
    atomic_fetch_add(&bytes_read, (long long)n);
    return (int)n;
}

static int fs_fsync(const char *path, int datasync, struct fuse_file_info *fi)
{
    (void)path;
    if (refusing_writes()) {
        atomic_fetch_add(&writes_refused, 1);
        return -EIO;
    }
    const int fd = handle_of(fi)->fd;
    return (datasync ? fdatasync(fd) : fsync(fd)) == 0 ? 0 : -errno;
}

static int fs_fsyncdir(const char *path, int datasync, struct fuse_file_info *fi)
{
    (void)path;
    if (refusing_writes()) {
        atomic_fetch_add(&writes_refused, 1);
        return -EIO;
    }
    const int fd = dirfd(dir_of(fi));
    return (datasync ? fdatasync(fd) : fsync(fd)) == 0 ? 0 : -errno;
}

static int fs_truncate(const char *path, off_t size, struct fuse_file_info *fi)
{
    if (refused_change())
        return -EIO;
    struct stat st;
    int r;
    if (fi) {
        r = ftruncate(handle_of(fi)->fd, size) == 0 && fstat(handle_of(fi)->fd, &st) == 0 ? 0 : -errno;
    } else {
        const int fd = openat(backing, relative(path), O_WRONLY | O_CLOEXEC);
        if (fd < 0)
            return -errno;
        r = ftruncate(fd, size) == 0 && fstat(fd, &st) == 0 ? 0 : -errno;
        close(fd);
    }
    if (r == 0) {
        const long long keep = ((long long)size + opt.block - 1) / opt.block;
        forget_blocks(st.st_ino, keep);
        /* Past the new end, the last block reads as zeros when the file grows again. */
        if (opt.overflow == OVERFLOW_WRAP && size % opt.block) {
            pthread_mutex_lock(&map_lock);
            const long long allocation = lookup(st.st_ino, keep - 1);
            if (allocation >= 0) {
                static const char zeros[65536];
                const long long within = size % opt.block;
                for (long long z = within; z < opt.block;) {
                    const long long n = opt.block - z < (long long)sizeof zeros ? opt.block - z : (long long)sizeof zeros;
                    if (pwrite(physical, zeros, (size_t)n, physical_offset(allocation, z)) != n)
                        break;
                    z += n;
                }
            }
            pthread_mutex_unlock(&map_lock);
        }
    }
    return r;
}

/* The inode of a regular file that goes with this name, when this is its last name. */
static ino_t last_name_of(const char *path)
{
    struct stat st;
    if (fstatat(backing, relative(path), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1)
        return st.st_ino;
    return 0;
}

static int fs_unlink(const char *path)
{
    if (refused_change())
        return -EIO;
    const ino_t ino = last_name_of(path);
    if (unlinkat(backing, relative(path), 0) != 0)
        return -errno;
    if (ino)
        forget_blocks(ino, 0);
    return 0;
}

static int fs_rename(const char *from, const char *to, unsigned int flags)
{
    if (refused_change())
        return -EIO;
    const ino_t replaced = flags & RENAME_EXCHANGE ? 0 : last_name_of(to);
    const ino_t moved = last_name_of(from);
    if (renameat2(backing, relative(from), backing, relative(to), flags) != 0)
        return -errno;
    if (replaced && replaced != moved)
        forget_blocks(replaced, 0);
    return 0;
}

static int fs_mkdir(const char *path, mode_t mode)
{
    if (refused_change())
        return -EIO;
    return mkdirat(backing, relative(path), mode) == 0 ? 0 : -errno;
}

static int fs_rmdir(const char *path)
{
    if (refused_change())
        return -EIO;
    return unlinkat(backing, relative(path), AT_REMOVEDIR) == 0 ? 0 : -errno;
}

static int fs_symlink(const char *target, const char *path)
{
    if (refused_change())
        return -EIO;
    return symlinkat(target, backing, relative(path)) == 0 ? 0 : -errno;
}

static int fs_readlink(const char *path, char *buf, size_t size)
{
    const ssize_t n = readlinkat(backing, relative(path), buf, size - 1);
    if (n < 0)
        return -errno;
    buf[n] = '\0';
    return 0;
}

static int fs_link(const char *from, const char *to)
{
    if (refused_change())
        return -EIO;
    return linkat(backing, relative(from), backing, relative(to), 0) == 0 ? 0 : -errno;
}

static int fs_chmod(const char *path, mode_t mode, struct fuse_file_info *fi)
{
    if (refused_change())
        return -EIO;
    const int r = fi ? fchmod(handle_of(fi)->fd, mode) : fchmodat(backing, relative(path), mode, 0);
    return r == 0 ? 0 : -errno;
}

static int fs_chown(const char *path, uid_t uid, gid_t gid, struct fuse_file_info *fi)
{
    if (refused_change())
        return -EIO;
    const int r = fi ? fchown(handle_of(fi)->fd, uid, gid)
                     : fchownat(backing, relative(path), uid, gid, AT_SYMLINK_NOFOLLOW);
    return r == 0 ? 0 : -errno;
}

static int fs_utimens(const char *path, const struct timespec tv[2], struct fuse_file_info *fi)
{
    if (refused_change())
        return -EIO;
    const int r = fi ? futimens(handle_of(fi)->fd, tv) : utimensat(backing, relative(path), tv, AT_SYMLINK_NOFOLLOW);
    return r == 0 ? 0 : -errno;
}

static int fs_statfs(const char *path, struct statvfs *st)
{
    (void)path;
    return fstatvfs(backing, st) == 0 ? 0 : -errno;
}

static int fs_access(const char *path, int mask)
{
    return faccessat(backing, relative(path), mask, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -errno;
}

static void *fs_init(struct fuse_conn_info *conn, struct fuse_config *cfg)
{
    (void)conn;
    cfg->use_ino = 1;
    cfg->direct_io = 1;
    /* Operations on an open file go by its descriptor: an unlinked one is gone from the
     * listing at once, with no hidden file left behind. */
    cfg->hard_remove = 1;
    cfg->nullpath_ok = 1;
    write_stats();
    if (opt.stats)
        pthread_create(&stats_thread, NULL, stats_loop, NULL);
    return NULL;
}

static void fs_destroy(void *private_data)
{
    (void)private_data;
    if (opt.stats) {
        atomic_store(&stopping, 1);
        pthread_kill(stats_thread, SIGUSR1);
        pthread_join(stats_thread, NULL);
    }
    write_stats();
}

static const struct fuse_operations operations = {
    .init = fs_init,
    .destroy = fs_destroy,
    .getattr = fs_getattr,
    .opendir = fs_opendir,
    .readdir = fs_readdir,
    .releasedir = fs_releasedir,
    .open = fs_open,
    .create = fs_create,
    .release = fs_release,
    .read = fs_read,
    .write = fs_write,
    .fsync = fs_fsync,
    .fsyncdir = fs_fsyncdir,
    .truncate = fs_truncate,
    .unlink = fs_unlink,
    .rename = fs_rename,
    .mkdir = fs_mkdir,
    .rmdir = fs_rmdir,
    .symlink = fs_symlink,
    .readlink = fs_readlink,
    .link = fs_link,
    .chmod = fs_chmod,
    .chown = fs_chown,
    .utimens = fs_utimens,
    .statfs = fs_statfs,
    .access = fs_access,
};

static void usage(void)
{
    fprintf(stderr, "usage: faultystick [--write-rate B/S] [--read-rate B/S] [--capacity BYTES --lose|--wrap]\n"
                    "                   [--block BYTES] [--fail-after BYTES [--fail-metadata]]\n"
                    "                   [--stats FILE [--stats-every MS]] BACKING_DIR MOUNTPOINT [FUSE OPTIONS]\n");
    exit(2);
}

static long long number(const char *text)
{
    char *end;
    errno = 0;
    const long long value = strtoll(text, &end, 10);
    if (errno || end == text || *end || value < 0)
        usage();
    return value;
}

int main(int argc, char *argv[])
{
    char **fuse_argv = calloc((size_t)argc + 4, sizeof *fuse_argv);
    int fuse_argc = 0;
    const char *backing_dir = NULL;
    fuse_argv[fuse_argc++] = argv[0];
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        const int has_value = i + 1 < argc;
        if (!strcmp(a, "--write-rate") && has_value)
            opt.write_rate = (double)number(argv[++i]);
        else if (!strcmp(a, "--read-rate") && has_value)
            opt.read_rate = (double)number(argv[++i]);
        else if (!strcmp(a, "--capacity") && has_value)
            opt.capacity = number(argv[++i]);
        else if (!strcmp(a, "--block") && has_value)
            opt.block = number(argv[++i]);
        else if (!strcmp(a, "--fail-after") && has_value)
            opt.fail_after = number(argv[++i]);
        else if (!strcmp(a, "--stats") && has_value)
            opt.stats = argv[++i];
        else if (!strcmp(a, "--stats-every") && has_value)
            opt.stats_every_ms = (int)number(argv[++i]);
        else if (!strcmp(a, "--lose"))
            opt.overflow = OVERFLOW_LOSE;
        else if (!strcmp(a, "--wrap"))
            opt.overflow = OVERFLOW_WRAP;
        else if (!strcmp(a, "--fail-metadata"))
            opt.fail_metadata = 1;
        else if (!strcmp(a, "-h") || !strcmp(a, "--help"))
            usage();
        else if (!strcmp(a, "-o") && has_value) {
            fuse_argv[fuse_argc++] = argv[i];
            fuse_argv[fuse_argc++] = argv[++i];
        } else if (a[0] != '-' && !backing_dir)
            backing_dir = a;
        else
            fuse_argv[fuse_argc++] = argv[i];
    }
    if (!backing_dir || opt.block <= 0 || (opt.capacity >= 0) != (opt.overflow != OVERFLOW_NONE) ||
        (opt.capacity >= 0 && capacity_blocks() == 0))
        usage();
    backing = open(backing_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (backing < 0) {
        perror(backing_dir);
        return 1;
    }
    if (opt.capacity >= 0) {
        buckets = calloc(bucket_count, sizeof *buckets);
        if (!buckets)
            return 1;
    }
    if (opt.overflow == OVERFLOW_WRAP) {
        const char *dir = getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp";
        physical = open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (physical < 0 || ftruncate(physical, (off_t)(capacity_blocks() * opt.block)) != 0) {
            perror("the device's blocks");
            return 1;
        }
    }
    /* Root mounts it for every user of the machine, as a desktop mounts a stick. */
    if (geteuid() == 0) {
        fuse_argv[fuse_argc++] = "-o";
        fuse_argv[fuse_argc++] = "allow_other";
    }
    /* Only the statistics thread takes SIGUSR1; every thread FUSE starts inherits this. */
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &usr1, NULL);
    return fuse_main(fuse_argc, fuse_argv, &operations, NULL);
}
