/*
 * A stick that lies: a FUSE pass-through onto a backing folder, mounted with direct_io so
 * that every read and write of a file reaches this program, with the faults of cheap or
 * failing flash drives:
 *
 *   faultystick [OPTIONS] BACKING_DIR MOUNTPOINT [FUSE OPTIONS, e.g. -f -o fsname=/dev/x]
 *
 *   --write-rate B/S, --read-rate B/S
 *       the device's speed; one clock for both, as a stick does one thing at a time
 *   --open-units N [--unit-size BYTES]
 *       the controller keeps at most N allocation units (aligned areas of BYTES, 4 MiB,
 *       of the device's own offsets) open for writing, least recently used closed first.
 *       A write into an open unit costs its bytes; one into another opens it, and when N
 *       are open closes the least recently used, which costs that unit's rest: BYTES less
 *       the bytes written into it since it was opened (counted as written, a byte written
 *       twice twice; never below 0), at the write rate, as a controller that copies the
 *       rest over and erases. A write across a unit's end touches both. The device's
 *       offset is the file's offset within its file (the image's offset, for a file
 *       system in one image file on the stick), with --capacity its block's physical place
 *   --capacity BYTES --lose | --wrap
 *       only CAPACITY bytes of blocks (--block BYTES, 4096) are really there, allocated as
 *       they are first written, across all files. Past that --lose acknowledges the writes
 *       and drops them (their blocks read as zeros); --wrap puts the Nth block first
 *       written on physical block N mod the capacity's blocks, over an earlier file's
 *   --fail-after BYTES
 *       once that many data bytes are written, every write and fsync fails with EIO;
 *       with --fail-metadata also every other change (create, rename, unlink, ...)
 *   --cut-after N [--lose-unsynced]
 *       the stick is pulled at its Nth change (N >= 1; a change is one call that changes
 *       it: create, mknod, write, truncate, rename, unlink, mkdir, rmdir, fsync, fsyncdir,
 *       chmod, chown, utimens, symlink, link, an open that truncates): changes 1..N-1 go
 *       through, the Nth and every operation after it, reads and listings too, fail with
 *       EIO without touching the backing folder, which keeps the state after change N-1.
 *       With --lose-unsynced the stick's cache loses what was not flushed as well: at the
 *       cut every file's data written since its last fsync (or fdatasync) goes back to
 *       what it was then, size and bytes (a file never synced since it was created is
 *       empty), whatever its name is now; names, folders and attributes stay as changed.
 *       The old bytes are kept in memory, up to 256 MiB in all; a file whose old bytes do
 *       not fit is only cut back to its synced size. The device's blocks of --capacity
 *       are not given back.
 *   --stats FILE [--stats-every MS]
 *       bytes written and read, changes asked for (counted as for --cut-after, the refused
 *       ones too), whether the cut was reached and the units closed to open another with
 *       the bytes charged for them, in FILE as key=value lines: rewritten on SIGUSR1, every
 *       MS milliseconds when given, and at unmount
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
#include <sys/resource.h>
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
    long long cut_after; /* -1: never */
    int lose_unsynced;
    long long open_units; /* -1: no limit */
    long long unit_size; /* -1: not given */
} opt = {0, 0, -1, OVERFLOW_NONE, 4096, -1, 0, NULL, 0, -1, 0, -1, -1};

static int backing = -1; /* the backing folder, opened before FUSE changes the folder */
static int physical = -1; /* --wrap: the blocks that are really there */

static atomic_llong bytes_written;
static atomic_llong bytes_read;
static atomic_llong writes_refused;
static atomic_llong changes_refused;
static atomic_llong changes;
static atomic_int cut_reached;
static atomic_llong unit_closes;
static atomic_llong unit_close_bytes;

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

/* ---- --open-units: the allocation units open for writing, most recently used first */

struct open_unit {
    ino_t ino; /* 0 with --capacity: one space of physical blocks */
    long long index; /* offset / unit size */
    long long written; /* bytes written into it since it was opened */
};

static pthread_mutex_t unit_lock = PTHREAD_MUTEX_INITIALIZER;
static struct open_unit *open_units;
static long long units_open;

/* The unit is written `bytes`: what closing another to open it costs, in bytes. */
static long long write_into_unit(ino_t ino, long long index, long long bytes)
{
    long long cost = 0;
    pthread_mutex_lock(&unit_lock);
    long long at = 0;
    while (at < units_open && (open_units[at].ino != ino || open_units[at].index != index))
        ++at;
    struct open_unit unit = {ino, index, 0};
    if (at < units_open) {
        unit = open_units[at];
    } else if (units_open == opt.open_units) {
        at = units_open - 1;
        const long long rest = opt.unit_size - open_units[at].written;
        cost = rest > 0 ? rest : 0;
        atomic_fetch_add(&unit_closes, 1);
        atomic_fetch_add(&unit_close_bytes, cost);
    } else {
        at = units_open++;
    }
    memmove(&open_units[1], &open_units[0], (size_t)at * sizeof *open_units);
    unit.written += bytes;
    open_units[0] = unit;
    pthread_mutex_unlock(&unit_lock);
    return cost;
}

/* The bytes from the device's `offset` on are written: what closing units costs for them,
 * unit by unit. */
static long long write_into_units(ino_t ino, long long offset, long long length)
{
    if (opt.open_units < 0)
        return 0;
    long long cost = 0;
    for (long long end = offset + length; offset < end;) {
        const long long index = offset / opt.unit_size;
        const long long unit_end = (index + 1) * opt.unit_size;
        const long long piece = (end < unit_end ? end : unit_end) - offset;
        cost += write_into_unit(ino, index, piece);
        offset += piece;
    }
    return cost;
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
            "changes_refused=%lld\nchanges=%lld\ncut=%d\nunit_closes=%lld\nunit_close_bytes=%lld\npid=%ld\n",
            atomic_load(&bytes_written), atomic_load(&bytes_read), allocated, atomic_load(&writes_refused),
            atomic_load(&changes_refused), atomic_load(&changes), atomic_load(&cut_reached),
            atomic_load(&unit_closes), atomic_load(&unit_close_bytes), (long)getpid());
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

/* ---- --lose-unsynced: per file, what a write or truncate since its last fsync replaced */

struct piece {
    off_t offset;
    size_t length;
    struct piece *older;
    char bytes[];
};

struct unsynced {
    ino_t ino;
    int fd; /* a dup of a descriptor of the file: the file whatever its name is now */
    off_t synced_size;
    int whole; /* its old bytes did not fit: at the cut only cut back to synced_size */
    struct piece *newest;
    size_t saved;
    struct unsynced *next;
};

#define UNSYNCED_BUDGET ((size_t)256 << 20)

/* Held across a file's record and the change itself, so that the records of changes on
 * several threads are in the order the changes were made. */
static pthread_mutex_t unsynced_lock = PTHREAD_MUTEX_INITIALIZER;
static struct unsynced *unsynced_files[4096];
static size_t unsynced_saved;

static struct unsynced **unsynced_slot(ino_t ino)
{
    return &unsynced_files[(size_t)((uint64_t)ino * 0x9e3779b97f4a7c15ull >> 52)];
}

static void forget_pieces(struct unsynced *u)
{
    for (struct piece *p = u->newest, *older; p; p = older) {
        older = p->older;
        free(p);
    }
    u->newest = NULL;
    unsynced_saved -= u->saved;
    u->saved = 0;
}

/* The file's record, begun now when it has none: its size now is its synced size. NULL
 * when it cannot be kept. Under unsynced_lock. */
static struct unsynced *unsynced_of(int fd, ino_t ino)
{
    struct unsynced **slot = unsynced_slot(ino);
    for (struct unsynced *u = *slot; u; u = u->next) {
        if (u->ino == ino)
            return u;
    }
    struct stat st;
    if (fstat(fd, &st) != 0)
        return NULL;
    struct unsynced *u = calloc(1, sizeof *u);
    if (!u)
        return NULL;
    u->fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (u->fd < 0) {
        perror("faultystick: keeping a file for --lose-unsynced");
        free(u);
        return NULL;
    }
    u->ino = ino;
    u->synced_size = st.st_size;
    u->next = *slot;
    *slot = u;
    return u;
}

/* The file's bytes from `offset` on, `length` of them, are about to be replaced: what of
 * them lies within both its size now and its synced size is kept. Past its size now the
 * bytes are either cut away at the cut or were kept by the truncate that cut them.
 * Returns 0 when the change may not go on. Under unsynced_lock. */
static int keep_unsynced(int fd, ino_t ino, off_t offset, off_t length)
{
    struct unsynced *u = unsynced_of(fd, ino);
    if (!u)
        return 0;
    struct stat st;
    if (u->whole || fstat(fd, &st) != 0)
        return 1;
    off_t end = st.st_size < u->synced_size ? st.st_size : u->synced_size;
    if (length < end - offset)
        end = offset + length;
    if (offset >= end)
        return 1;
    const size_t size = (size_t)(end - offset);
    struct piece *p = unsynced_saved + size <= UNSYNCED_BUDGET ? malloc(sizeof *p + size) : NULL;
    for (size_t done = 0; p && done < size;) {
        const ssize_t n = pread(fd, p->bytes + done, size - done, offset + (off_t)done);
        if (n <= 0) {
            free(p);
            p = NULL;
        } else {
            done += (size_t)n;
        }
    }
    if (!p) {
        forget_pieces(u);
        u->whole = 1;
        return 1;
    }
    p->offset = offset;
    p->length = size;
    p->older = u->newest;
    u->newest = p;
    u->saved += size;
    unsynced_saved += size;
    return 1;
}

/* The file is synced: nothing of it goes back at the cut. Under unsynced_lock. */
static void synced(ino_t ino)
{
    for (struct unsynced **slot = unsynced_slot(ino); *slot; slot = &(*slot)->next) {
        struct unsynced *u = *slot;
        if (u->ino == ino) {
            forget_pieces(u);
            close(u->fd);
            *slot = u->next;
            free(u);
            return;
        }
    }
}

/* Every file back to what it held at its last sync, newest change undone first. */
static void drop_unsynced(void)
{
    pthread_mutex_lock(&unsynced_lock);
    for (size_t b = 0; b < sizeof unsynced_files / sizeof *unsynced_files; ++b) {
        for (struct unsynced *u = unsynced_files[b], *next; u; u = next) {
            next = u->next;
            for (struct piece *p = u->newest; p; p = p->older) {
                for (size_t done = 0; done < p->length;) {
                    const ssize_t n = pwrite(u->fd, p->bytes + done, p->length - done, p->offset + (off_t)done);
                    if (n <= 0) {
                        perror("faultystick: putting back unsynced bytes");
                        break;
                    }
                    done += (size_t)n;
                }
            }
            if (ftruncate(u->fd, u->synced_size) != 0)
                perror("faultystick: cutting back an unsynced file");
            forget_pieces(u);
            close(u->fd);
            free(u);
        }
        unsynced_files[b] = NULL;
    }
    pthread_mutex_unlock(&unsynced_lock);
}

/* ---- --cut-after: the stick pulled at its Nth change */

/* Changes hold it for reading while they change the backing folder; the cut takes it for
 * writing, so that it undoes what was unsynced only after the changes before it ended. */
static pthread_rwlock_t change_lock = PTHREAD_RWLOCK_INITIALIZER;

/* Whether this change may touch the backing folder; when it may, end_change() follows.
 * Its number is taken at once: on any number of threads, exactly the changes before the
 * Nth go through. */
static int begin_change(void)
{
    if (opt.lose_unsynced)
        pthread_rwlock_rdlock(&change_lock);
    const long long number = atomic_fetch_add(&changes, 1) + 1;
    if (opt.cut_after < 0 || number < opt.cut_after)
        return 1;
    atomic_store(&cut_reached, 1);
    if (opt.lose_unsynced) {
        pthread_rwlock_unlock(&change_lock);
        pthread_rwlock_wrlock(&change_lock);
        drop_unsynced();
        pthread_rwlock_unlock(&change_lock);
    }
    return 0;
}

static void end_change(void)
{
    if (opt.lose_unsynced)
        pthread_rwlock_unlock(&change_lock);
}

/* An operation that changes nothing: refused once the stick is pulled. */
static int pulled(void)
{
    return atomic_load(&cut_reached);
}

/* The change `call`, counted, and refused from the cut on. */
#define CHANGE(call)                    \
    do {                                \
        if (!begin_change())            \
            return -EIO;                \
        const int result_ = (call);     \
        end_change();                   \
        return result_;                 \
    } while (0)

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
    if (pulled())
        return -EIO;
    const int r = fi ? fstat(handle_of(fi)->fd, st) : fstatat(backing, relative(path), st, AT_SYMLINK_NOFOLLOW);
    return r == 0 ? 0 : -errno;
}

static int fs_opendir(const char *path, struct fuse_file_info *fi)
{
    if (pulled())
        return -EIO;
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
    if (pulled())
        return -EIO;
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

static int logged_truncate(int fd, ino_t ino, off_t size);

static int open_handle(const char *path, int flags, mode_t mode, struct fuse_file_info *fi)
{
    /* The kernel gives appends their offset; the backing file writes where it is told. */
    flags &= ~O_APPEND;
    /* What a write replaces is read first, and a truncate made here is recorded. */
    const int truncate_here = opt.lose_unsynced && (flags & O_TRUNC);
    if (truncate_here)
        flags &= ~O_TRUNC;
    int fd = -1;
    if (opt.lose_unsynced && (flags & O_ACCMODE) == O_WRONLY)
        fd = openat(backing, relative(path), (flags & ~O_ACCMODE) | O_RDWR | O_CLOEXEC, mode);
    if (fd < 0)
        fd = openat(backing, relative(path), flags | O_CLOEXEC, mode);
    if (fd < 0)
        return -errno;
    struct stat st;
    struct handle *h = malloc(sizeof *h);
    if (!h || fstat(fd, &st) != 0) {
        free(h);
        close(fd);
        return -EIO;
    }
    /* An empty file, as every one created is, has nothing to record. */
    if (truncate_here && st.st_size > 0) {
        const int r = logged_truncate(fd, st.st_ino, 0);
        if (r != 0) {
            free(h);
            close(fd);
            return r;
        }
    }
    if (truncate_here)
        flags |= O_TRUNC;
    *h = (struct handle){fd, st.st_ino};
    fi->fh = (uint64_t)(uintptr_t)h;
    fi->direct_io = 1;
    if (flags & O_TRUNC)
        forget_blocks(st.st_ino, 0);
    return 0;
}

static int truncating_open(const char *path, struct fuse_file_info *fi)
{
    if (refused_change())
        return -EIO;
    return open_handle(path, fi->flags, 0, fi);
}

static int fs_open(const char *path, struct fuse_file_info *fi)
{
    if (fi->flags & O_TRUNC)
        CHANGE(truncating_open(path, fi));
    if (pulled())
        return -EIO;
    return open_handle(path, fi->flags, 0, fi);
}

static int create_file(const char *path, mode_t mode, struct fuse_file_info *fi)
{
    if (refused_change())
        return -EIO;
    return open_handle(path, fi->flags | O_CREAT, mode, fi);
}

static int fs_create(const char *path, mode_t mode, struct fuse_file_info *fi)
{
    CHANGE(create_file(path, mode, fi));
}

static int make_node(const char *path, mode_t mode, dev_t device)
{
    if (refused_change())
        return -EIO;
    return mknodat(backing, relative(path), mode, device) == 0 ? 0 : -errno;
}

static int fs_mknod(const char *path, mode_t mode, dev_t device)
{
    CHANGE(make_node(path, mode, device));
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

static int write_file(const char *buf, size_t size, off_t offset, struct fuse_file_info *fi)
{
    const size_t count = writable(size);
    if (count == 0) {
        atomic_fetch_add(&writes_refused, 1);
        return -EIO;
    }
    struct handle *h = handle_of(fi);
    if (opt.capacity < 0) {
        occupy_device(count + (size_t)write_into_units(h->ino, (long long)offset, (long long)count), opt.write_rate);
        const ssize_t n = pwrite(h->fd, buf, count, offset);
        if (n < 0)
            return -errno;
        atomic_fetch_add(&bytes_written, n);
        return (int)n;
    }
    /* Block by block: what the device keeps, or where it puts it. */
    static const char zeros[65536];
    long long unit_cost = 0;
    occupy_device(count, opt.write_rate);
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
        /* The device's offset is where the block really is. */
        unit_cost += write_into_units(0, (long long)physical_offset(allocation, within), (long long)piece);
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
    occupy_device((size_t)unit_cost, opt.write_rate);
    atomic_fetch_add(&bytes_written, (long long)done);
    return (int)done;
failed:
    pthread_mutex_unlock(&map_lock);
    occupy_device((size_t)unit_cost, opt.write_rate);
    atomic_fetch_add(&bytes_written, (long long)done);
    return done > 0 ? (int)done : -EIO;
}

static int write_unsynced(const char *buf, size_t size, off_t offset, struct fuse_file_info *fi)
{
    pthread_mutex_lock(&unsynced_lock);
    const struct handle *h = handle_of(fi);
    const int r = keep_unsynced(h->fd, h->ino, offset, (off_t)size) ? write_file(buf, size, offset, fi) : -EIO;
    pthread_mutex_unlock(&unsynced_lock);
    return r;
}

static int fs_write(const char *path, const char *buf, size_t size, off_t offset, struct fuse_file_info *fi)
{
    (void)path;
    CHANGE(opt.lose_unsynced ? write_unsynced(buf, size, offset, fi) : write_file(buf, size, offset, fi));
}

static int fs_read(const char *path, char *buf, size_t size, off_t offset, struct fuse_file_info *fi)
{
    (void)path;
    if (pulled())
        return -EIO;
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

static int sync_file(int datasync, struct fuse_file_info *fi)
{
    if (refusing_writes()) {
        atomic_fetch_add(&writes_refused, 1);
        return -EIO;
    }
    const struct handle *h = handle_of(fi);
    /* No write of the file between its sync and its record's end. */
    if (opt.lose_unsynced)
        pthread_mutex_lock(&unsynced_lock);
    const int r = (datasync ? fdatasync(h->fd) : fsync(h->fd)) == 0 ? 0 : -errno;
    if (opt.lose_unsynced) {
        if (r == 0)
            synced(h->ino);
        pthread_mutex_unlock(&unsynced_lock);
    }
    return r;
}

static int fs_fsync(const char *path, int datasync, struct fuse_file_info *fi)
{
    (void)path;
    CHANGE(sync_file(datasync, fi));
}

static int sync_dir(int datasync, struct fuse_file_info *fi)
{
    if (refusing_writes()) {
        atomic_fetch_add(&writes_refused, 1);
        return -EIO;
    }
    const int fd = dirfd(dir_of(fi));
    return (datasync ? fdatasync(fd) : fsync(fd)) == 0 ? 0 : -errno;
}

static int fs_fsyncdir(const char *path, int datasync, struct fuse_file_info *fi)
{
    (void)path;
    CHANGE(sync_dir(datasync, fi));
}

/* ftruncate, with what it cuts away recorded for --lose-unsynced. */
static int logged_truncate(int fd, ino_t ino, off_t size)
{
    if (!opt.lose_unsynced)
        return ftruncate(fd, size) == 0 ? 0 : -errno;
    pthread_mutex_lock(&unsynced_lock);
    const int r = !keep_unsynced(fd, ino, size, LLONG_MAX) ? -EIO : ftruncate(fd, size) == 0 ? 0 : -errno;
    pthread_mutex_unlock(&unsynced_lock);
    return r;
}

static int truncate_file(const char *path, off_t size, struct fuse_file_info *fi)
{
    if (refused_change())
        return -EIO;
    int fd = fi ? handle_of(fi)->fd : -1;
    if (!fi && opt.lose_unsynced)
        fd = openat(backing, relative(path), O_RDWR | O_CLOEXEC);
    if (!fi && fd < 0)
        fd = openat(backing, relative(path), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    struct stat st;
    int r = fstat(fd, &st) == 0 ? 0 : -errno;
    if (r == 0)
        r = logged_truncate(fd, st.st_ino, size);
    if (!fi)
        close(fd);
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

static int fs_truncate(const char *path, off_t size, struct fuse_file_info *fi)
{
    CHANGE(truncate_file(path, size, fi));
}

/* The inode of a regular file that goes with this name, when this is its last name. */
static ino_t last_name_of(const char *path)
{
    struct stat st;
    if (fstatat(backing, relative(path), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1)
        return st.st_ino;
    return 0;
}

static int remove_file(const char *path)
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

static int fs_unlink(const char *path)
{
    CHANGE(remove_file(path));
}

static int rename_entry(const char *from, const char *to, unsigned int flags)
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

static int fs_rename(const char *from, const char *to, unsigned int flags)
{
    CHANGE(rename_entry(from, to, flags));
}

static int make_dir(const char *path, mode_t mode)
{
    if (refused_change())
        return -EIO;
    return mkdirat(backing, relative(path), mode) == 0 ? 0 : -errno;
}

static int fs_mkdir(const char *path, mode_t mode)
{
    CHANGE(make_dir(path, mode));
}

static int remove_dir(const char *path)
{
    if (refused_change())
        return -EIO;
    return unlinkat(backing, relative(path), AT_REMOVEDIR) == 0 ? 0 : -errno;
}

static int fs_rmdir(const char *path)
{
    CHANGE(remove_dir(path));
}

static int make_symlink(const char *target, const char *path)
{
    if (refused_change())
        return -EIO;
    return symlinkat(target, backing, relative(path)) == 0 ? 0 : -errno;
}

static int fs_symlink(const char *target, const char *path)
{
    CHANGE(make_symlink(target, path));
}

static int fs_readlink(const char *path, char *buf, size_t size)
{
    if (pulled())
        return -EIO;
    const ssize_t n = readlinkat(backing, relative(path), buf, size - 1);
    if (n < 0)
        return -errno;
    buf[n] = '\0';
    return 0;
}

static int make_link(const char *from, const char *to)
{
    if (refused_change())
        return -EIO;
    return linkat(backing, relative(from), backing, relative(to), 0) == 0 ? 0 : -errno;
}

static int fs_link(const char *from, const char *to)
{
    CHANGE(make_link(from, to));
}

static int change_mode(const char *path, mode_t mode, struct fuse_file_info *fi)
{
    if (refused_change())
        return -EIO;
    const int r = fi ? fchmod(handle_of(fi)->fd, mode) : fchmodat(backing, relative(path), mode, 0);
    return r == 0 ? 0 : -errno;
}

static int fs_chmod(const char *path, mode_t mode, struct fuse_file_info *fi)
{
    CHANGE(change_mode(path, mode, fi));
}

static int change_owner(const char *path, uid_t uid, gid_t gid, struct fuse_file_info *fi)
{
    if (refused_change())
        return -EIO;
    const int r = fi ? fchown(handle_of(fi)->fd, uid, gid)
                     : fchownat(backing, relative(path), uid, gid, AT_SYMLINK_NOFOLLOW);
    return r == 0 ? 0 : -errno;
}

static int fs_chown(const char *path, uid_t uid, gid_t gid, struct fuse_file_info *fi)
{
    CHANGE(change_owner(path, uid, gid, fi));
}

static int change_times(const char *path, const struct timespec tv[2], struct fuse_file_info *fi)
{
    if (refused_change())
        return -EIO;
    const int r = fi ? futimens(handle_of(fi)->fd, tv) : utimensat(backing, relative(path), tv, AT_SYMLINK_NOFOLLOW);
    return r == 0 ? 0 : -errno;
}

static int fs_utimens(const char *path, const struct timespec tv[2], struct fuse_file_info *fi)
{
    CHANGE(change_times(path, tv, fi));
}

static int fs_statfs(const char *path, struct statvfs *st)
{
    (void)path;
    if (pulled())
        return -EIO;
    return fstatvfs(backing, st) == 0 ? 0 : -errno;
}

static int fs_access(const char *path, int mask)
{
    if (pulled())
        return -EIO;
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
    .mknod = fs_mknod,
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
                    "                   [--block BYTES] [--open-units N [--unit-size BYTES]]\n"
                    "                   [--fail-after BYTES [--fail-metadata]]\n"
                    "                   [--cut-after N [--lose-unsynced]] [--stats FILE [--stats-every MS]]\n"
                    "                   BACKING_DIR MOUNTPOINT [FUSE OPTIONS]\n"
                    "  --cut-after N    the Nth change (create, write, truncate, rename, unlink, fsync, ...)\n"
                    "                   and every operation after it fail with EIO, as on a stick pulled\n"
                    "  --lose-unsynced  at the cut every file's data written since its last fsync is lost\n"
                    "  --open-units N   at most N units of --unit-size bytes (4 MiB) open for writing; a\n"
                    "                   write elsewhere closes the least recently used, costing its unwritten\n"
                    "                   rest at the write rate\n"
                    "  --stats FILE     bytes_written, bytes_read, changes, cut, unit_closes,\n"
                    "                   unit_close_bytes, ... as key=value lines\n");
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
        else if (!strcmp(a, "--open-units") && has_value)
            opt.open_units = number(argv[++i]);
        else if (!strcmp(a, "--unit-size") && has_value)
            opt.unit_size = number(argv[++i]);
        else if (!strcmp(a, "--fail-after") && has_value)
            opt.fail_after = number(argv[++i]);
        else if (!strcmp(a, "--cut-after") && has_value)
            opt.cut_after = number(argv[++i]);
        else if (!strcmp(a, "--lose-unsynced"))
            opt.lose_unsynced = 1;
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
        (opt.capacity >= 0 && capacity_blocks() == 0) || opt.cut_after == 0 ||
        (opt.lose_unsynced && opt.cut_after < 0) || opt.open_units == 0 ||
        (opt.unit_size >= 0 && opt.open_units < 0) || opt.unit_size == 0)
        usage();
    if (opt.open_units > 0) {
        if (opt.unit_size < 0)
            opt.unit_size = 4 << 20;
        open_units = calloc((size_t)opt.open_units, sizeof *open_units);
        if (!open_units)
            return 1;
    }
    /* A descriptor kept for every file written and not yet synced. */
    struct rlimit files;
    if (opt.lose_unsynced && getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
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
