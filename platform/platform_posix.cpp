// POSIX file services. Windows share modes become BSD advisory locks (flock), taken without
// waiting: a shared lock lets other readers in, an exclusive one keeps every locker out. Only
// POSIX calls are used, nothing particular to one system. The same file serves the programs
// built to WebAssembly, whose in-memory file system grants every flock: there the locks are
// kept here (see take_lock).
#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform.hpp"

namespace {

#ifndef __EMSCRIPTEN__
// Where a read of a mapping that faulted resumes. One thread reads at a time.
thread_local sigjmp_buf* read_fault_landing = nullptr;

void on_read_fault(int) {
    if (read_fault_landing != nullptr) {  // GCOVR_EXCL_BR_LINE: see below
        siglongjmp(*read_fault_landing, 1);
    }
    // Not ours: fall back to the default action, which ends the process. The handler is set
    // only for the length of a guarded read, so no test can reach this without ending itself.
    signal(SIGBUS, SIG_DFL);  // GCOVR_EXCL_LINE
    raise(SIGBUS);            // GCOVR_EXCL_LINE
}
#endif

int descriptor(FileHandle file) {
    return static_cast<int>(file);
}

#ifdef __EMSCRIPTEN__
// Each run in the browser is one process alone with its file system, so the only locks that
// can meet are the process's own, and those are what the programs rely on: quendrell-romtest
// holds its input exclusively, so that an output of the same name is refused. They are kept
// here as flock keeps them: per open descriptor, released when it closes.
struct HeldLock {
    dev_t device;
    ino_t inode;
    int fd;
    bool exclusive;
};
HeldLock held_locks[16];
int held_count = 0;

int take_lock(int fd, int operation) {
    struct stat info {};
    if (fstat(fd, &info) != 0 || held_count == 16) {
        return -1;
    }
    const bool exclusive = (operation & LOCK_EX) != 0;
    for (int i = 0; i < held_count; ++i) {
        const HeldLock& held = held_locks[i];
        if (held.device == info.st_dev && held.inode == info.st_ino && held.fd != fd &&
            (exclusive || held.exclusive)) {
            errno = EWOULDBLOCK;
            return -1;
        }
    }
    held_locks[held_count++] = HeldLock{info.st_dev, info.st_ino, fd, exclusive};
    return 0;
}

void drop_locks(int fd) {
    int kept = 0;
    for (int i = 0; i < held_count; ++i) {
        if (held_locks[i].fd != fd) {
            held_locks[kept++] = held_locks[i];
        }
    }
    held_count = kept;
}
#else
int take_lock(int fd, int operation) {
    return flock(fd, operation);
}

void drop_locks(int) {}
#endif

int close_descriptor(int fd) {
    drop_locks(fd);
    // A close interrupted by a signal has still released the descriptor.
    return close(fd) == 0 || errno == EINTR ? 0 : 1;
}

// True when the opened output is the file that standard output writes to, and a regular file, a
// FIFO (a pipe) or a disk: the printed lines would go into the image. A socket cannot be opened
// by name, so no output is one; a character device, such as the null device or a terminal,
// keeps nothing and is written as it is.
bool is_own_output(const struct stat& output) {
    // Descriptor 1 is open: prepare_standard_streams filled it if it was not. Were it not, the
    // zeroed record would match no file.
    struct stat standard {};
    fstat(STDOUT_FILENO, &standard);
    const bool same_file = output.st_dev == standard.st_dev && output.st_ino == standard.st_ino &&
                           (S_ISREG(output.st_mode) || S_ISFIFO(output.st_mode));
    // A disk is the same disk by any device node that has its number. Left out of coverage: only
    // root may open a disk, so an ordinary user's run of the tests never has one (root's run
    // does: the Disk test). The two are joined without a branch for the same reason.
    // GCOVR_EXCL_START
    const bool same_disk =
        S_ISBLK(output.st_mode) && S_ISBLK(standard.st_mode) && output.st_rdev == standard.st_rdev;
    // GCOVR_EXCL_STOP
    return same_file | same_disk;
}

FileIdentity identity_of(const struct stat& info) {
    FileIdentity identity;
    identity.device = static_cast<std::uint64_t>(info.st_dev);
    identity.index = static_cast<std::uint64_t>(info.st_ino);
    identity.size = static_cast<std::uint64_t>(info.st_size);
    identity.changed_seconds = static_cast<std::int64_t>(info.st_ctim.tv_sec);
    identity.changed_nanoseconds = static_cast<std::int64_t>(info.st_ctim.tv_nsec);
    return identity;
}

// Field by field: the record has no padding between its five 64-bit fields.
bool same_identity(const FileIdentity& a, const FileIdentity& b) {
    static_assert(sizeof(FileIdentity) == 5 * sizeof(std::uint64_t));
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// The name of the copy being written, removed if the program is told to end before the copy
// takes the image's place. Set only while the handler below is in place.
const char* volatile partial_being_written = nullptr;

// Left out of coverage: the process ends here by the signal, before a coverage build writes its
// counts. ASignalDuringAReplacementLeavesNoCopy runs it for each of the three signals.
// GCOVR_EXCL_START
void remove_partial_and_end(int signal_number) {
    unlink(partial_being_written);
    // Ended as the signal would have ended it, so that whoever sent it sees that.
    ::signal(signal_number, SIG_DFL);
    raise(signal_number);
}
// GCOVR_EXCL_STOP

constexpr int ENDING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

// Creates the new file beside `target`: NAME.partial, or NAME.partial-N while another of those
// names is taken (left by a run that was killed, or somebody's own file). A name too long to
// take the ending gives way to romtools.partial in the same folder. -1 when none can be made.
int create_partial(const std::string& target, std::string* partial) {
    constexpr int NAMES = 10;
    std::string base = target;
    for (int n = 0; n < NAMES; ++n) {
        *partial = base + ".partial";
        if (n != 0) {
            *partial += '-';
            *partial += std::to_string(n);
        }
        const int fd = open(partial->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            return fd;
        }
        if (errno == ENAMETOOLONG && base == target) {
            base = target.substr(0, target.rfind('/') + 1) + "romtools";
            n = -1;
        } else if (errno != EEXIST) {
            return -1;
        }
    }
    return -1;
}

// Writes the new contents of `target`, held locked and described by `info`, into a new file
// beside it and renames that over it.
int replace_held(const std::string& target, const struct stat& info, const std::uint8_t* data,
                 std::size_t size) {
    // An interrupt, termination or hangup while the copy is written removes it: the image stays
    // as it was, and no leftover copy takes one of the names a later replacement needs. The
    // signals are held back while the name is set and cleared, so a handler sees it whole. A
    // signal the program was started to ignore (nohup, a script's trap) stays ignored.
    sigset_t ending;
    sigset_t previous_mask;
    sigemptyset(&ending);
    for (const int signal_number : ENDING_SIGNALS) {
        sigaddset(&ending, signal_number);
    }
    sigprocmask(SIG_BLOCK, &ending, &previous_mask);
    std::string partial;
    const int fd = create_partial(target, &partial);
    if (fd < 0) {
        sigprocmask(SIG_SETMASK, &previous_mask, nullptr);
        return 1;
    }
    partial_being_written = partial.c_str();
    struct sigaction removing {};
    struct sigaction previous[3] = {};
    removing.sa_handler = remove_partial_and_end;
    sigemptyset(&removing.sa_mask);
    for (int i = 0; i < 3; ++i) {
        sigaction(ENDING_SIGNALS[i], nullptr, &previous[i]);
        if (previous[i].sa_handler != SIG_IGN) {
            sigaction(ENDING_SIGNALS[i], &removing, nullptr);
        }
    }
    sigprocmask(SIG_SETMASK, &previous_mask, nullptr);

    const bool written = file_write(fd, data, size) == 0;
    // The owner may be beyond an ordinary user's rights to give, and the group with it; a member
    // of the file's group may still give the group alone. A copy that cannot have the group
    // gets no group rights: the user's own group must not gain what the file's group had. All
    // after the bytes are written, and the mode last: a write by an ordinary user, or a change
    // of owner or group, clears the set-user-ID and set-group-ID bits.
    mode_t mode = info.st_mode & 07777;
    if (fchown(fd, info.st_uid, info.st_gid) != 0 &&
        fchown(fd, static_cast<uid_t>(-1), info.st_gid) != 0) {
        mode &= ~static_cast<mode_t>(070);
    }
    (void)!fchmod(fd, mode);
    // Synced before the rename: after a crash the name holds the old contents or the new, never
    // a file whose blocks never reached the disk.
    const bool synced = written && fsync(fd) == 0;
    // The name must still lead to the file held, as it was checked: another file put in its
    // place, or this one written meanwhile by a program that takes no lock, is not the image
    // that was checked.
    // A name that leads nowhere any more leaves the record zeroed, which matches no file.
    struct stat now {};
    (void)lstat(target.c_str(), &now);
    const bool still_there = same_identity(identity_of(now), identity_of(info));
    sigprocmask(SIG_BLOCK, &ending, nullptr);
    int status = 0;
    if (close_descriptor(fd) != 0 || !synced || !still_there ||
        rename(partial.c_str(), target.c_str()) != 0) {
        unlink(partial.c_str());
        status = 1;
    }
    partial_being_written = nullptr;
    for (int i = 0; i < 3; ++i) {
        sigaction(ENDING_SIGNALS[i], &previous[i], nullptr);
    }
    sigprocmask(SIG_SETMASK, &previous_mask, nullptr);
    return status;
}

}  // namespace

int prepare_standard_streams() {
    // Descriptors are handed out lowest first: while 0, 1 or 2 is closed, the next file opened
    // would become standard input, output or error.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        // Left out of branch coverage: F_GETFD fails for no other reason than a descriptor not
        // open.
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {  // GCOVR_EXCL_BR_LINE
            int null = open("/dev/null", O_RDWR);
            if (null < 0) {
                // No null device to be had (a bare chroot, a sandbox): a pipe serves as well.
                // Its read end gives standard input an end of file; a write end whose reader is
                // gone makes printing fail. Either way the slot is taken.
                int ends[2];
                if (pipe(ends) != 0) {
                    // A limit of three open files leaves a pipe no room beside the streams still
                    // open: with the slot empty, the first file opened would take its place.
                    return 1;
                }
                null = fd == STDIN_FILENO ? ends[0] : ends[1];
                close(fd == STDIN_FILENO ? ends[1] : ends[0]);
            }
            if (null != fd) {
                dup2(null, fd);
                close(null);
            }
        }
    }
    // A reader that goes away makes writes to standard output fail with EPIPE, and printing
    // goes on into nothing; the image is finished all the same. A write past the limit on the
    // size of files (ulimit -f) fails with EFBIG and is reported as any failed write is, with
    // every line printed before it.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
    return 0;
}

std::uint8_t* memory_take(std::size_t bytes) {
    int flags = MAP_PRIVATE | MAP_ANONYMOUS;
#ifdef MAP_POPULATE
    // Linux: every page present when the call returns, taken in one request rather than by a
    // fault each: loading a 256 KiB image costs half the processor time (bench/RESULTS.md).
    flags |= MAP_POPULATE;
#endif
    void* memory = mmap(nullptr, bytes == 0 ? 1 : bytes, PROT_READ | PROT_WRITE, flags, -1, 0);
    return memory == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(memory);
}

void memory_give(std::uint8_t* memory, std::size_t bytes) {
    if (memory != nullptr) {
        munmap(memory, bytes == 0 ? 1 : bytes);
    }
}

bool stream_is_terminal(std::FILE* stream) {
    return isatty(fileno(stream)) != 0;
}

int file_open_input(const char* name, bool exclusive, FileHandle* file) {
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; such a file is refused
    // below anyway.
    const int fd = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return 1;
    }
    struct stat info {};
    const int lock = exclusive ? LOCK_EX : LOCK_SH;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || take_lock(fd, lock | LOCK_NB) != 0) {
        close_descriptor(fd);
        return 1;
    }
    *file = fd;
    return 0;
}

int file_size(FileHandle file, std::uint32_t* size) {
    struct stat info {};
    // A negative size would convert to more than UINT32_MAX too.
    if (fstat(descriptor(file), &info) != 0 ||
        static_cast<std::uint64_t>(info.st_size) > UINT32_MAX) {
        return 1;
    }
    *size = static_cast<std::uint32_t>(info.st_size);
    return 0;
}

int file_map(FileHandle file, std::uint32_t size, FileHandle* mapping) {
    if (size == 0) {
        return 1;
    }
    void* base = mmap(nullptr, size, PROT_READ, MAP_SHARED, descriptor(file), 0);
    if (base == MAP_FAILED) {
        return 1;
    }
    *mapping = reinterpret_cast<FileHandle>(base);
    return 0;
}

// POSIX maps and views in one step: the view is the mapping's first byte.
int file_view(FileHandle mapping, std::uint32_t, const std::uint8_t** view) {
    *view = reinterpret_cast<const std::uint8_t*>(mapping);
    return 0;
}

int file_guarded_read(void (*read)(void* context), void* context) {
#ifdef __EMSCRIPTEN__
    // The browser's mapping is a copy of the file in memory, made when the file was mapped:
    // reading it cannot fault.
    read(context);
    return 0;
#else
    // A page of the mapping past the file's end, or one the disk cannot deliver, raises SIGBUS
    // on access; catch it for the length of the read instead of dying.
    struct sigaction fault {};
    struct sigaction previous {};
    fault.sa_handler = on_read_fault;
    sigemptyset(&fault.sa_mask);
    sigaction(SIGBUS, &fault, &previous);
    sigjmp_buf landing;
    int result = 1;
    if (sigsetjmp(landing, 1) == 0) {
        read_fault_landing = &landing;
        read(context);
        result = 0;
    }
    read_fault_landing = nullptr;
    sigaction(SIGBUS, &previous, nullptr);
    return result;
#endif
}

void file_unview(const std::uint8_t*) {}

void file_unmap(FileHandle mapping, std::uint32_t size) {
    munmap(reinterpret_cast<void*>(mapping), size);
}

int file_open_stream(const char* name, FileHandle* file, bool* may_wait) {
    const int fd = open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return errno == EMFILE ? OPEN_NO_HANDLE_LEFT : 1;
    }
    struct stat info {};
    if (fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
        close_descriptor(fd);
        return 1;
    }
    *file = fd;
    *may_wait = !S_ISREG(info.st_mode);
    return 0;
}

std::ptrdiff_t file_read(FileHandle file, std::uint8_t* buffer, std::size_t size) {
    for (;;) {
        const ssize_t got = read(descriptor(file), buffer, size);
        if (got >= 0 || errno != EINTR) {
            return got < 0 ? -1 : got;
        }
    }
}

int file_read_start(const char* name, std::uint8_t* buffer, std::size_t size, std::size_t* got) {
    *got = 0;
    struct stat info {};
    if (stat(name, &info) != 0 || !S_ISREG(info.st_mode)) {
        return START_NO_FILE;
    }
    // O_NONBLOCK: should the name have become a FIFO meanwhile, the open does not wait.
    const int fd = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == EMFILE) {
        return START_NO_HANDLE;
    }
    if (fd < 0) {
        return info.st_size > 0 ? START_UNREADABLE : START_NO_FILE;
    }
    const bool measured = fstat(fd, &info) == 0;
    if (measured && !S_ISREG(info.st_mode)) {
        close_descriptor(fd);
        return START_NO_FILE;
    }
    bool read_all = measured;
    std::size_t done = 0;
    while (read_all && done < size) {
        const std::ptrdiff_t part = file_read(fd, buffer + done, size - done);
        read_all = part >= 0;
        if (part <= 0) {
            break;
        }
        done += static_cast<std::size_t>(part);
    }
    close_descriptor(fd);
    *got = done;
    return read_all ? START_READ : START_UNREADABLE;
}

int file_create_output(const char* name, bool wait_for_reader, FileHandle* file) {
    // Opened without truncating: the lock comes first.
    const int fd =
        open(name, O_WRONLY | O_CREAT | O_CLOEXEC | (wait_for_reader ? 0 : O_NONBLOCK), 0666);
    if (fd < 0) {
        return errno == EMFILE ? OPEN_NO_HANDLE_LEFT : 1;
    }
    // A file that cannot be measured cannot be told from a device: written as one, with no
    // lock and nothing cut, an old image longer than the new would keep its tail.
    struct stat info {};
    if (fstat(fd, &info) != 0 || is_own_output(info)) {
        close_descriptor(fd);
        return 1;
    }
    const bool regular = S_ISREG(info.st_mode);
    if (regular && (take_lock(fd, LOCK_EX | LOCK_NB) != 0 || ftruncate(fd, 0) != 0)) {
        close_descriptor(fd);
        return 1;
    }
    // Writes wait for the reader from here on. Left out of coverage: F_SETFL of a descriptor
    // just opened does not fail.
    // GCOVR_EXCL_START
    if (!wait_for_reader && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        close_descriptor(fd);
        return 1;
    }
    // GCOVR_EXCL_STOP
    *file = fd;
    return 0;
}

int file_write(FileHandle file, const std::uint8_t* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = write(descriptor(file), data + done, size - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return 1;
        }
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

int file_close(FileHandle file) {
    return close_descriptor(descriptor(file));
}

int file_identity(FileHandle file, FileIdentity* identity) {
    struct stat info {};
    if (fstat(descriptor(file), &info) != 0) {
        return 1;
    }
    *identity = identity_of(info);
    return 0;
}

int file_replace(const char* name, const FileIdentity* loaded, const std::uint8_t* data,
                 std::size_t size) {
    // The file itself, not a symbolic link that leads to it, is what the new one replaces. Only
    // a link is resolved: a plain name keeps working where the full path is too long to spell
    // or a folder above it may not be searched. A name that cannot be looked at is taken for no
    // link: its open below fails.
    std::string target = name;
    struct stat info {};
    (void)lstat(name, &info);
    if (S_ISLNK(info.st_mode)) {
        char* resolved = realpath(name, nullptr);
        if (resolved == nullptr) {
            return 1;
        }
        target = resolved;
        std::free(resolved);
    }
    // Held as an output would be: refused when it may not be written or another program holds
    // it, and kept from other writers until the new contents are in its place.
    const int held = open(target.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    int status = 1;
    // Checked once the lock is held: from then on nobody else writes it.
    if (held >= 0 && take_lock(held, LOCK_EX | LOCK_NB) == 0 && fstat(held, &info) == 0 &&
        S_ISREG(info.st_mode) && !is_own_output(info) &&
        same_identity(identity_of(info), *loaded)) {
        status = replace_held(target, info, data, size);
    }
    if (held >= 0) {
        close_descriptor(held);
    }
    return status;
}

bool file_same(const char* first, const char* second) {
    struct stat a {};
    struct stat b {};
    if (stat(first, &a) != 0 || stat(second, &b) != 0 || S_ISCHR(a.st_mode)) {
        return false;
    }
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

int file_create_new(const char* name, FileHandle* file) {
    // O_EXCL refuses any name that exists, and a symbolic link too, dangling or not.
    const int fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        return 1;
    }
    // Locked as an output is: a tester never reads a recording still being written. Nobody
    // else can hold a file this call just made, so the lock is not in doubt.
    take_lock(fd, LOCK_EX | LOCK_NB);
    *file = fd;
    return 0;
}

int file_sync(FileHandle file) {
    return fsync(descriptor(file)) == 0 ? 0 : 1;
}

int file_rename_new(const char* from, const char* to) {
    // rename() would replace a file of the new name; a second link is refused instead, and the
    // old name goes once the new one leads to the file.
    if (link(from, to) == 0) {
        // Were the old name to stay, both lead to the same whole file: nothing is lost.
        unlink(from);
        return 0;
    }
    if (errno == EEXIST) {
        return RENAME_TAKEN;
    }
    // A file system without hard links (FAT and exFAT on a memory card, some network shares):
    // the name is looked at first, and only a file that appears in the instant between the
    // look and the rename could be replaced.
    struct stat info {};
    if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS) {
        return 1;
    }
    if (lstat(to, &info) == 0) {
        return RENAME_TAKEN;
    }
    return rename(from, to) == 0 ? 0 : 1;
}

bool file_is(const char* name, const FileIdentity* identity) {
    struct stat info {};
    if (lstat(name, &info) != 0) {
        return false;
    }
    const FileIdentity now = identity_of(info);
    // Device and inode together name a file: one test of both, as same_file does above.
    return (now.device == identity->device) & (now.index == identity->index);
}

int file_remove_same(const char* name, const FileIdentity* identity) {
    // POSIX removes by name only: a file put in its place in the instant between the look and
    // the unlink would go. Removing a file by what the program holds is not to be had.
    if (!file_is(name, identity)) {
        return 1;
    }
    return static_cast<int>(unlink(name) != 0);
}

int file_cut(FileHandle file, std::uint64_t size) {
    return ftruncate(descriptor(file), static_cast<off_t>(size)) == 0 ? 0 : 1;
}

bool file_exists(const char* name) {
    struct stat info {};
    return lstat(name, &info) == 0;
}

bool file_present(const char* name) {
    struct stat info {};
    return stat(name, &info) == 0;
}

int file_remove(const char* name) {
    // The file a link leads to is what was created through it.
    char* resolved = realpath(name, nullptr);
    const int status = resolved != nullptr && unlink(resolved) == 0 ? 0 : 1;
    std::free(resolved);
    return status;
}
