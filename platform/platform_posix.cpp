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

// True when the opened output is the file that standard output writes to, and a regular file or
// a FIFO (a pipe): the printed lines would go into the image. A socket cannot be opened by name,
// so no output is one; a device, such as the null device or a terminal, is written as it is.
bool is_own_output(const struct stat& output) {
    // Descriptor 1 is open: prepare_standard_streams filled it if it was not. Were it not, the
    // zeroed record would match no file.
    struct stat standard {};
    fstat(STDOUT_FILENO, &standard);
    return output.st_dev == standard.st_dev && output.st_ino == standard.st_ino &&
           (S_ISREG(output.st_mode) || S_ISFIFO(output.st_mode));
}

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
    std::string partial;
    const int fd = create_partial(target, &partial);
    if (fd < 0) {
        return 1;
    }
    // The owner and group may be beyond an ordinary user's rights to give: the new file is then
    // the user's. The mode goes last, since a change of owner clears the set-user-ID bit.
    (void)!fchown(fd, info.st_uid, info.st_gid);
    (void)!fchmod(fd, info.st_mode & 07777);
    // Synced before the rename: after a crash the name holds the old contents or the new, never
    // a file whose blocks never reached the disk.
    const bool written = file_write(fd, data, size) == 0 && fsync(fd) == 0;
    if (close_descriptor(fd) != 0 || !written || rename(partial.c_str(), target.c_str()) != 0) {
        unlink(partial.c_str());
        return 1;
    }
    return 0;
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
        return 1;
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
    struct stat info {};
    if (stat(name, &info) != 0 || !S_ISREG(info.st_mode)) {
        return 1;
    }
    // O_NONBLOCK: should the name have become a FIFO meanwhile, the open does not wait.
    const int fd = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return 1;
    }
    bool read_all = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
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
    return read_all ? 0 : 1;
}

int file_create_output(const char* name, bool wait_for_reader, FileHandle* file) {
    // Opened without truncating: the lock comes first.
    const int fd =
        open(name, O_WRONLY | O_CREAT | O_CLOEXEC | (wait_for_reader ? 0 : O_NONBLOCK), 0666);
    if (fd < 0) {
        return 1;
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

int file_replace(const char* name, const std::uint8_t* data, std::size_t size) {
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
    if (held >= 0 && fstat(held, &info) == 0 && S_ISREG(info.st_mode) && !is_own_output(info) &&
        take_lock(held, LOCK_EX | LOCK_NB) == 0) {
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
    // A file system without hard links (FAT and exFAT on a memory card, some network shares):
    // the name is looked at first, and only a file that appears in the instant between the
    // look and the rename could be replaced.
    struct stat info {};
    if ((errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS) || lstat(to, &info) == 0) {
        return 1;
    }
    return rename(from, to) == 0 ? 0 : 1;
}

int file_cut(FileHandle file, std::uint64_t size) {
    return ftruncate(descriptor(file), static_cast<off_t>(size)) == 0 ? 0 : 1;
}
