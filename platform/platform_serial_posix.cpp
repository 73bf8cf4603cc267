// A serial port on POSIX: a terminal device made a raw 8-bit line with termios. The terminal
// driver marks each byte that arrived with a framing or parity error (PARMRK); Linux also counts
// the bytes the port overran. Stop signals are caught from the open on and let through only
// while the program waits in pselect, so that none comes between a look at the flag and the
// wait.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/serial.h>
#endif

#include <cerrno>
#include <cstring>

#include "serial.hpp"

struct SerialPort {
    int fd = -1;
    // The settings as found, given back at the close once they were changed.
    bool settings_changed = false;
    termios found{};
    // The start of a damaged-byte mark that one read cut off, for the next read to finish.
    std::uint8_t held[2] = {};
    std::size_t held_count = 0;
    // The port's count of bytes lost to overruns when last read, where Linux keeps one.
    bool has_overrun_count = false;
    std::uint64_t overruns_counted = 0;
};

namespace {

volatile sig_atomic_t stop_signal = 0;

void on_stop_signal(int) {
    stop_signal = 1;
}

void on_alarm(int) {}

// The signals that stop a recording, and what they did before the port was opened.
// A quit (Ctrl-\) stops a recording as an interrupt does: ended by its default action, it
// would leave the port raw and the sender waiting.
constexpr int STOP_SIGNALS[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};
constexpr int STOP_SIGNAL_COUNT = 4;
struct sigaction previous_actions[STOP_SIGNAL_COUNT];
sigset_t previous_mask;
int ports_held = 0;
// The mask pselect waits with: the one found, with the stop signals let through.
sigset_t waiting_mask;

// The stop signals set a flag instead of ending the process, and stay blocked but for the
// waits: a signal that comes while a block is written is taken at the next wait. A hangup that
// was ignored stays ignored: a recording started with nohup outlives its terminal. An interrupt
// is caught even where the shell ignores it for a job in the background: it can then come only
// from kill, which means it.
void catch_stop_signals() {
    // Caught once for every port held at a time, and given back when the last one closes.
    if (ports_held++ != 0) {
        return;
    }
    stop_signal = 0;
    sigset_t stops;
    sigemptyset(&stops);
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    for (int i = 0; i < STOP_SIGNAL_COUNT; ++i) {
        sigaction(STOP_SIGNALS[i], nullptr, &previous_actions[i]);
        if (STOP_SIGNALS[i] != SIGHUP || previous_actions[i].sa_handler != SIG_IGN) {
            sigaddset(&stops, STOP_SIGNALS[i]);
            sigaction(STOP_SIGNALS[i], &action, nullptr);
        }
    }
    sigprocmask(SIG_BLOCK, &stops, &previous_mask);
    waiting_mask = previous_mask;
    for (int signal_number : STOP_SIGNALS) {
        if (sigismember(&stops, signal_number) == 1) {
            sigdelset(&waiting_mask, signal_number);
        }
    }
}

// Gives the signals back as they were. One that came meanwhile was taken by the handler when
// the mask was lifted, and is in the flag.
void release_stop_signals() {
    if (--ports_held != 0) {
        return;
    }
    sigprocmask(SIG_SETMASK, &previous_mask, nullptr);
    for (int i = 0; i < STOP_SIGNAL_COUNT; ++i) {
        sigaction(STOP_SIGNALS[i], &previous_actions[i], nullptr);
    }
}

// Raw 8-bit, keeping the speed, the stop bits and hardware flow control (and whether the line
// hangs up on close) as the user set them.
termios raw_settings(const termios& found) {
    termios raw = found;
    // Bytes with a framing or parity error, and a break, arrive as 0xFF 0x00 X; a real 0xFF as
    // 0xFF 0xFF. Nothing else is changed on the way in: no stripping, no CR and LF translation,
    // no XON/XOFF.
    raw.c_iflag = INPCK | PARMRK;
    raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN);
    // The line has no modem signals to obey (a calculator's cable has three wires), eight data
    // bits and no parity.
    raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD);
    raw.c_cflag |= CS8 | CREAD | CLOCAL;
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    return raw;
}

// True when the line took the settings that matter: tcsetattr succeeds when any one of them
// took.
bool is_raw(const termios& now) {
    return (now.c_cflag & (CSIZE | PARENB)) == CS8 && (now.c_iflag & (INPCK | PARMRK)) != 0 &&
           (now.c_iflag & (IXON | IXOFF | ISTRIP | ICRNL)) == 0 &&
           (now.c_lflag & (ICANON | ECHO | ISIG)) == 0;
}

// The overruns the port has counted since it was opened, where Linux keeps the count: a byte
// lost before the driver could take it leaves no mark in the stream. A pseudo-terminal has no
// count, and then none is asked again.
void read_overruns(SerialPort* port, bool* rose) {
#ifdef TIOCGICOUNT
    serial_icounter_struct counts{};
    if (!port->has_overrun_count || ioctl(port->fd, TIOCGICOUNT, &counts) != 0) {
        port->has_overrun_count = false;
        return;
    }
    const std::uint64_t overruns =
        static_cast<std::uint64_t>(counts.overrun) + static_cast<std::uint64_t>(counts.buf_overrun);
    *rose = overruns != port->overruns_counted;
    port->overruns_counted = overruns;
#else
    (void)port;
    (void)rose;
#endif
}

// Turns what the driver gave (`raw`, `count` bytes, the held start of a mark first) into bytes
// and their damage. Returns the number of bytes.
std::size_t decode(SerialPort* port, const std::uint8_t* raw, std::size_t count,
                   std::uint8_t* buffer, bool* damaged) {
    std::size_t out = 0;
    std::size_t i = 0;
    while (i < count) {
        if (raw[i] != 0xFF) {
            damaged[out] = false;
            buffer[out++] = raw[i++];
        } else if (count - i >= 2 && raw[i + 1] == 0xFF) {
            damaged[out] = false;
            buffer[out++] = 0xFF;
            i += 2;
        } else if (count - i >= 3 && raw[i + 1] == 0x00) {
            damaged[out] = true;
            buffer[out++] = raw[i + 2];
            i += 3;
        } else if (count - i == 1 || (count - i == 2 && raw[i + 1] == 0x00)) {
            // The mark goes on in the next read.
            port->held_count = count - i;
            std::memcpy(port->held, raw + i, port->held_count);
            break;
        } else {
            // 0xFF before any other byte is no mark the driver makes: taken as it is.
            damaged[out] = false;
            buffer[out++] = raw[i++];
        }
    }
    return out;
}

// True for the error of a call that found nothing to do without waiting, or was interrupted.
bool would_wait(int error) {
#if EAGAIN != EWOULDBLOCK
    if (error == EWOULDBLOCK) {
        return true;
    }
#endif
    return error == EAGAIN || error == EINTR;
}

std::uint64_t milliseconds_until(std::uint64_t deadline) {
    const std::uint64_t now = serial_clock();
    return deadline > now ? deadline - now : 0;
}

// Waits until the port can be read (`for_reading`) or written, the deadline passes or a stop
// signal comes: 0 ready, 1 the deadline, 2 a signal.
int wait_for(int fd, bool for_reading, std::uint64_t deadline) {
    for (;;) {
        if (stop_signal != 0) {
            return 2;
        }
        const std::uint64_t left = milliseconds_until(deadline);
        if (left == 0) {
            return 1;
        }
        fd_set ready;
        FD_ZERO(&ready);
        FD_SET(fd, &ready);
        timespec timeout{};
        timeout.tv_sec = static_cast<time_t>(left / 1000);
        timeout.tv_nsec = static_cast<long>(left % 1000 * 1000000);
        const int result =
            pselect(fd + 1, for_reading ? &ready : nullptr, for_reading ? nullptr : &ready, nullptr,
                    &timeout, &waiting_mask);
        // Any error but a signal is left to the read or write that follows to find.
        if (result > 0 || (result < 0 && errno != EINTR)) {
            return 0;
        }
        // A signal or the time-out: the loop looks at the flag and the clock again.
    }
}

}  // namespace

int serial_open(const char* name, SerialPort** port) {
    *port = nullptr;
    // Only a terminal device is opened: a regular file, a FIFO or a folder is never touched.
    struct stat info {};
    if (stat(name, &info) != 0) {
        return errno == ENOENT || errno == ENOTDIR ? SERIAL_MISSING : SERIAL_NO_SETUP;
    }
    if (!S_ISCHR(info.st_mode)) {
        return SERIAL_NOT_A_PORT;
    }
    catch_stop_signals();
    // O_NONBLOCK: the open does not wait for a carrier, and reads never wait outside pselect.
    // O_NOCTTY: the port never becomes this program's controlling terminal, whose hangup
    // would end it.
    const int fd = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // EBUSY: another program holds the port for itself.
        const int result = errno == EBUSY ? SERIAL_IN_USE : SERIAL_NO_SETUP;
        release_stop_signals();
        return result;
    }
    SerialPort* opened = new SerialPort;
    opened->fd = fd;
    if (tcgetattr(fd, &opened->found) != 0) {
        // A character device that is no terminal: the null device, a disk, a sound card.
        serial_close(&opened);
        return SERIAL_NOT_A_PORT;
    }
#ifdef TIOCGEXCL
    // Another program that set the exclusive-use mode holds the port for itself; only root's
    // open gets past the mode, and taking the port would also end that mode at the close.
    // An ordinary user's run never gets here on such a port, so the coverage run cannot
    // reach it: the serial tests' root-only row does.
    // GCOVR_EXCL_START
    int exclusive = 0;
    if (ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0) {
        serial_close(&opened);
        return SERIAL_IN_USE;
    }
    // GCOVR_EXCL_STOP
#endif
    // The exclusive-use mode keeps other openers out, but not root: the lock keeps out every
    // program that asks for it, this one under any user included.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        serial_close(&opened);
        return SERIAL_IN_USE;
    }
    ioctl(fd, TIOCEXCL);
    opened->settings_changed = true;
    const termios raw = raw_settings(opened->found);
    termios now{};
    if (tcsetattr(fd, TCSANOW, &raw) != 0 || tcgetattr(fd, &now) != 0 || !is_raw(now)) {
        serial_close(&opened);
        return SERIAL_NO_SETUP;
    }
    // Bytes that came before anyone answered belong to no transfer of this run.
    tcflush(fd, TCIFLUSH);
    opened->has_overrun_count = true;
    bool rose = false;
    read_overruns(opened, &rose);
    *port = opened;
    return SERIAL_OPENED;
}

std::uint64_t serial_clock() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000 +
           static_cast<std::uint64_t>(now.tv_nsec) / 1000000;
}

int serial_wait(SerialPort* port, std::uint8_t* buffer, bool* damaged, std::size_t size,
                std::uint64_t deadline, std::size_t* got) {
    constexpr std::size_t RAW_BYTES = 4096;
    std::uint8_t raw[RAW_BYTES];
    const std::size_t room = size < RAW_BYTES ? size : RAW_BYTES;
    *got = 0;
    for (;;) {
        if (stop_signal != 0) {
            return SERIAL_STOPPED;
        }
        // The start of a mark held from the last read comes first; what is read after it never
        // decodes to more bytes than it takes.
        const std::size_t held = port->held_count;
        std::memcpy(raw, port->held, held);
        port->held_count = 0;
        const ssize_t count = read(port->fd, raw + held, room - held);
        if (count > 0) {
            const std::size_t total = held + static_cast<std::size_t>(count);
            *got = decode(port, raw, total, buffer, damaged);
            bool rose = false;
            read_overruns(port, &rose);
            if (*got != 0) {
                // Where a byte was lost the count does not say: the first byte read stands for
                // it, and the block under way is asked for again.
                damaged[0] = damaged[0] || rose;
                return SERIAL_BYTES;
            }
            continue;
        }
        std::memcpy(port->held, raw, held);
        port->held_count = held;
        // End of file: the terminal was hung up; EIO: the device is gone or its other end
        // closed.
        if (count == 0 || !would_wait(errno)) {
            return SERIAL_LOST;
        }
        if (wait_for(port->fd, true, deadline) == 1) {
            return SERIAL_DEADLINE;
        }
    }
}

int serial_write(SerialPort* port, const std::uint8_t* data, std::size_t size) {
    // Room for the bytes comes as the line sends what it holds; flow control may hold it.
    constexpr std::uint64_t WRITE_WAIT_MS = 10000;
    const std::uint64_t deadline = serial_clock() + WRITE_WAIT_MS;
    std::size_t done = 0;
    while (done < size) {
        const ssize_t count = write(port->fd, data + done, size - done);
        if (count >= 0) {
            done += static_cast<std::size_t>(count);
        } else if (!would_wait(errno) || wait_for(port->fd, false, deadline) != 0) {
            return 1;
        }
    }
    return 0;
}

void serial_close(SerialPort** port) {
    SerialPort* closing = *port;
    if (closing == nullptr) {
        return;
    }
    const int fd = closing->fd;
    if (closing->settings_changed) {
        // The bytes written last (a cancel) leave before the settings change under them; flow
        // control that holds them is given two seconds.
        struct sigaction alarm_action {};
        struct sigaction previous_alarm {};
        alarm_action.sa_handler = on_alarm;
        sigemptyset(&alarm_action.sa_mask);
        sigaction(SIGALRM, &alarm_action, &previous_alarm);
        alarm(2);
        tcdrain(fd);
        alarm(0);
        sigaction(SIGALRM, &previous_alarm, nullptr);
        tcsetattr(fd, TCSANOW, &closing->found);
        // The mode was off when the port was taken: another program's mode is refused.
        ioctl(fd, TIOCNXCL);
    }
    // Closing the descriptor releases the lock.
    close(fd);
    release_stop_signals();
    delete closing;  // GCOVR_EXCL_BR_LINE: the null test of delete; never null here
    *port = nullptr;
}
