// Faults injected into a program from outside, loaded with LD_PRELOAD: one system call made to
// fail, as a failing disk, a full quota or a signal would make it fail. ROMTOOLS_FAIL_CALL says
// which: CALL:NAME:N:ERROR, the N-th call of CALL (open, read, write, close, fstat, ftruncate,
// fsync, fchown) on the file whose path holds NAME, or the N-th rename or link to, realpath or
// unlink of such a path,
// gives -1 (a null path) with errno ERROR (EIO, EINTR, EACCES, ENOSPC, ENAMETOOLONG, EPERM,
// EMFILE).
// shrink:NAME:N:- cuts that file to 0 bytes when the program installs its handler of read faults
// for the N-th time: a file that shrinks under its mapping between two guarded reads.
// swap:NAME:N:- puts a symbolic link to the null device in the file's place just before its
// N-th open: a name that stops being a regular file between a look at it and its open.
// rewrite:NAME:N:- appends a byte to the file just before its N-th open, as another program
// finishing its own write of it would. retarget:NAME:N:TARGET points the symbolic link NAME at
// TARGET just before its N-th realpath. kill:NAME:N:SIGNAL raises SIGINT, SIGTERM or SIGHUP in
// the program at its N-th write to the file last opened under a path that holds NAME.
// displace:NAME:N:TARGET puts a new file in the place of TARGET at the N-th fsync of that file;
// scribble:NAME:N:TARGET appends a byte to TARGET in place then, as a program that takes no
// lock would write it.
// N = 0 makes every such call fail (open, read, write, fchown...), not only one.
// The program's other calls go through untouched. Linux with glibc.
// open and open64 are each defined here under their own name, so the build's choice of 64-bit
// offsets (which renames open to open64 on 32-bit systems) must not apply.
#undef _FILE_OFFSET_BITS
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct Fault {
    std::string call;
    std::string name;
    int nth = 0;
    int error = EIO;
    int seen = 0;          // calls of `call` on the file so far
    int fd = -1;           // the file's descriptor once opened
    std::string argument;  // the last field as written: an error, a signal, a target
};

Fault& fault() {
    static Fault f = [] {
        Fault made;
        const char* wanted = std::getenv("ROMTOOLS_FAIL_CALL");
        if (wanted == nullptr) {
            return made;
        }
        const std::string text = wanted;
        const std::size_t a = text.find(':');
        const std::size_t b = text.find(':', a + 1);
        const std::size_t c = text.find(':', b + 1);
        made.call = text.substr(0, a);
        made.name = text.substr(a + 1, b - a - 1);
        made.nth = std::atoi(text.substr(b + 1, c - b - 1).c_str());
        const std::string error = text.substr(c + 1);
        made.argument = error;
        made.error = error == "EINTR"          ? EINTR
                     : error == "EACCES"       ? EACCES
                     : error == "ENOSPC"       ? ENOSPC
                     : error == "ENAMETOOLONG" ? ENAMETOOLONG
                     : error == "EPERM"        ? EPERM
                     : error == "EMFILE"       ? EMFILE
                                               : EIO;
        return made;
    }();
    return f;
}

bool names_the_file(const char* path) {
    const std::string& name = fault().name;
    return !name.empty() && std::strstr(path, name.c_str()) != nullptr;
}

// True when this call is the one to fail; errno is set for it.
bool fails_now(const char* call, int fd) {
    Fault& f = fault();
    if (f.call != call || fd < 0 || fd != f.fd || (++f.seen != f.nth && f.nth != 0)) {
        return false;
    }
    errno = f.error;
    return true;
}

template <typename Function>
Function next(const char* symbol) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, symbol));
}

int opened(const char* path, int fd) {
    if (fd >= 0 && names_the_file(path)) {
        fault().fd = fd;
    }
    return fd;
}

using Open = int (*)(const char*, int, ...);

// The open that `real` makes, unless it is the one to fail; the file's descriptor is noted.
int open_through(Open real, const char* path, int flags, mode_t mode) {
    Fault& f = fault();
    if (f.call == "open" && names_the_file(path) && ++f.seen == f.nth) {
        errno = f.error;
        return -1;
    }
    if (f.call == "swap" && names_the_file(path) && ++f.seen == f.nth &&
        (unlink(path) != 0 || symlink("/dev/null", path) != 0)) {
        std::abort();
    }
    if (f.call == "rewrite" && names_the_file(path) && ++f.seen == f.nth) {
        const int fd = real(path, O_WRONLY | O_APPEND, 0);
        if (fd < 0 || ::write(fd, "!", 1) != 1) {
            std::abort();
        }
        ::close(fd);
    }
    return opened(path, real(path, flags, mode));
}

// The mode argument, which only a call that may create the file passes.
#define ROMTOOLS_OPEN_MODE(flags, mode)                       \
    if (((flags)&O_CREAT) != 0) {                             \
        std::va_list arguments;                               \
        va_start(arguments, flags);                           \
        (mode) = static_cast<mode_t>(va_arg(arguments, int)); \
        va_end(arguments);                                    \
    }

}  // namespace

extern "C" int open(const char* path, int flags, ...) {
    static const auto real = next<Open>("open");
    mode_t mode = 0;
    ROMTOOLS_OPEN_MODE(flags, mode)
    return open_through(real, path, flags, mode);
}

extern "C" int open64(const char* path, int flags, ...) {
    static const auto real = next<Open>("open64");
    mode_t mode = 0;
    ROMTOOLS_OPEN_MODE(flags, mode)
    return open_through(real, path, flags, mode);
}

extern "C" ssize_t read(int fd, void* buffer, size_t size) {
    static const auto real = next<ssize_t (*)(int, void*, size_t)>("read");
    return fails_now("read", fd) ? -1 : real(fd, buffer, size);
}

extern "C" ssize_t write(int fd, const void* buffer, size_t size) {
    static const auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
    Fault& f = fault();
    if (f.call == "kill" && fd >= 0 && fd == f.fd && ++f.seen == f.nth) {
        raise(f.argument == "SIGINT" ? SIGINT : f.argument == "SIGHUP" ? SIGHUP : SIGTERM);
    }
    return fails_now("write", fd) ? -1 : real(fd, buffer, size);
}

extern "C" int close(int fd) {
    static const auto real = next<int (*)(int)>("close");
    const bool fail = fails_now("close", fd);
    if (fd == fault().fd) {
        fault().fd = -1;  // the number may name another file next
    }
    if (fail) {
        // A close that reports a fault has released the descriptor all the same.
        const int saved = errno;
        real(fd);
        errno = saved;
        return -1;
    }
    return real(fd);
}

extern "C" int sigaction(int signal, const struct sigaction* action, struct sigaction* previous) {
    static const auto real =
        next<int (*)(int, const struct sigaction*, struct sigaction*)>("sigaction");
    Fault& f = fault();
    if (signal == SIGBUS && action != nullptr && action->sa_handler != SIG_DFL &&
        f.call == "shrink" && ++f.seen == f.nth && truncate(f.name.c_str(), 0) != 0) {
        std::abort();
    }
    return real(signal, action, previous);
}

extern "C" int fstat(int fd, struct stat* info) {
    static const auto real = next<int (*)(int, struct stat*)>("fstat");
    return fails_now("fstat", fd) ? -1 : real(fd, info);
}

extern "C" int ftruncate(int fd, off_t length) {
    static const auto real = next<int (*)(int, off_t)>("ftruncate");
    return fails_now("ftruncate", fd) ? -1 : real(fd, length);
}

extern "C" int fsync(int fd) {
    static const auto real = next<int (*)(int)>("fsync");
    Fault& f = fault();
    if (f.call == "scribble" && fd >= 0 && fd == f.fd && ++f.seen == f.nth) {
        const int other = ::open(f.argument.c_str(), O_WRONLY | O_APPEND);
        if (other < 0 || ::write(other, "!", 1) != 1 || ::close(other) != 0) {
            std::abort();
        }
    }
    if (f.call == "displace" && fd >= 0 && fd == f.fd && ++f.seen == f.nth) {
        const std::string displaced = f.argument + ".displaced";
        const int other = ::open(displaced.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (other < 0 || ::write(other, "!", 1) != 1 || ::close(other) != 0 ||
            ::rename(displaced.c_str(), f.argument.c_str()) != 0) {
            std::abort();
        }
    }
    return fails_now("fsync", fd) ? -1 : real(fd);
}

extern "C" int fchown(int fd, uid_t owner, gid_t group) {
    static const auto real = next<int (*)(int, uid_t, gid_t)>("fchown");
    return fails_now("fchown", fd) ? -1 : real(fd, owner, group);
}

namespace {

// A call on a path rather than an open file: the N-th of them on a path that holds NAME.
bool path_fails_now(const char* call, const char* path) {
    Fault& f = fault();
    if (f.call != call || !names_the_file(path) || ++f.seen != f.nth) {
        return false;
    }
    errno = f.error;
    return true;
}

}  // namespace

extern "C" int rename(const char* from, const char* to) {
    static const auto real = next<int (*)(const char*, const char*)>("rename");
    return path_fails_now("rename", to) ? -1 : real(from, to);
}

extern "C" int link(const char* from, const char* to) {
    static const auto real = next<int (*)(const char*, const char*)>("link");
    return path_fails_now("link", to) ? -1 : real(from, to);
}

extern "C" int unlink(const char* path) {
    static const auto real = next<int (*)(const char*)>("unlink");
    return path_fails_now("unlink", path) ? -1 : real(path);
}

extern "C" char* realpath(const char* path, char* resolved) {
    static const auto real = next<char* (*)(const char*, char*)>("realpath");
    Fault& f = fault();
    if (f.call == "retarget" && names_the_file(path) && ++f.seen == f.nth &&
        (unlink(path) != 0 || symlink(f.argument.c_str(), path) != 0)) {
        std::abort();
    }
    return path_fails_now("realpath", path) ? nullptr : real(path, resolved);
}

// What a program built with 64-bit file offsets calls.
extern "C" int fstat64(int fd, struct stat64* info) {
    static const auto real = next<int (*)(int, struct stat64*)>("fstat64");
    return fails_now("fstat", fd) ? -1 : real(fd, info);
}

extern "C" int ftruncate64(int fd, off64_t length) {
    static const auto real = next<int (*)(int, off64_t)>("ftruncate64");
    return fails_now("ftruncate", fd) ? -1 : real(fd, length);
}
