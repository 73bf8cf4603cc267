// The POSIX serial backend on a pseudo-terminal pair opened here: the far end is the master,
// the port the backend opens is the terminal. A pseudo-terminal is a real terminal to termios,
// so raw mode, the settings given back, exclusive use, the damaged-byte marks and a hangup all
// act as on a serial line. What no pseudo-terminal does (an error counter, a failing tcsetattr,
// an end of file) is made to happen by failing one system call, wrapped by the linker
// (--wrap), the way a failing device would fail it.
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "files.hpp"
#include "platform.hpp"
#include "serial.hpp"

namespace {

using fixtures::Bytes;
using fixtures::TempFolder;

// --- One system call made to fail -----------------------------------------------------------

// The call named fails on its n-th use after the fault is set, with `error` in errno and
// `result` returned; `applies` false makes tcsetattr succeed without changing anything.
struct Fault {
    std::string call;
    int nth = 0;
    int error = 0;
    long result = -1;
    int seen = 0;
};
Fault fault;
// Error counts that TIOCGICOUNT reports, when `counted` is set.
bool counted = false;
serial_icounter_struct counts{};
bool tcsetattr_applies = true;
// tcdrain waits until a signal comes, as for output that flow control holds.
bool drain_held = false;
// Called once, at the next wait: what the far end does while the port waits.
void (*before_wait)() = nullptr;
// The character size that tcgetattr reports, when set: a pseudo-terminal always has eight bits.
tcflag_t reported_size = 0;

void set_fault(const char* call, int nth, int error, long result = -1) {
    fault = Fault{call, nth, error, result, 0};
}

bool fails_now(const char* call) {
    if (fault.call != call || ++fault.seen != fault.nth) {
        return false;
    }
    errno = fault.error;
    return true;
}

}  // namespace

extern "C" {
int __real_open64(const char* name, int flags, ...);
ssize_t __real_read(int fd, void* buffer, size_t size);
int __real_ioctl(int fd, unsigned long request, ...);
int __real_tcgetattr(int fd, termios* settings);
int __real_tcsetattr(int fd, int when, const termios* settings);
int __real_pselect(int count, fd_set* reading, fd_set* writing, fd_set* failing,
                   const timespec* timeout, const sigset_t* mask);
int __real_link(const char* from, const char* to);
int __real_fsync(int fd);
int __real_tcdrain(int fd);

int __wrap_open64(const char* name, int flags, ...) {
    va_list rest;
    va_start(rest, flags);
    const mode_t mode = (flags & O_CREAT) != 0 ? va_arg(rest, mode_t) : 0;
    va_end(rest);
    return fails_now("open") ? -1 : __real_open64(name, flags, mode);
}

ssize_t __wrap_read(int fd, void* buffer, size_t size) {
    return fails_now("read") ? fault.result : __real_read(fd, buffer, size);
}

int __wrap_ioctl(int fd, unsigned long request, ...) {
    va_list rest;
    va_start(rest, request);
    void* argument = va_arg(rest, void*);
    va_end(rest);
    if (request == TIOCGICOUNT && counted) {
        std::memcpy(argument, &counts, sizeof counts);
        return 0;
    }
    return __real_ioctl(fd, request, argument);
}

int __wrap_tcgetattr(int fd, termios* settings) {
    if (fails_now("tcgetattr") || __real_tcgetattr(fd, settings) != 0) {
        return -1;
    }
    if (reported_size != 0) {
        settings->c_cflag = (settings->c_cflag & ~static_cast<tcflag_t>(CSIZE)) | reported_size;
    }
    return 0;
}

int __wrap_tcsetattr(int fd, int when, const termios* settings) {
    if (fails_now("tcsetattr")) {
        return -1;
    }
    return tcsetattr_applies ? __real_tcsetattr(fd, when, settings) : 0;
}

int __wrap_pselect(int count, fd_set* reading, fd_set* writing, fd_set* failing,
                   const timespec* timeout, const sigset_t* mask) {
    if (before_wait != nullptr) {
        before_wait();
        before_wait = nullptr;
    }
    return fails_now("pselect") ? -1
                                : __real_pselect(count, reading, writing, failing, timeout, mask);
}

int __wrap_link(const char* from, const char* to) {
    return fails_now("link") ? -1 : __real_link(from, to);
}

// A drain that flow control holds for ever: it ends only at a signal.
int __wrap_tcdrain(int fd) {
    if (drain_held) {
        pause();
        errno = EINTR;
        return -1;
    }
    return __real_tcdrain(fd);
}

int __wrap_fsync(int fd) {
    return fails_now("fsync") ? -1 : __real_fsync(fd);
}
}

namespace {

// --- A pseudo-terminal pair -----------------------------------------------------------------

// The far end of a line: the master side of a pseudo-terminal, whose terminal side is `name`.
// `held` is the test's own descriptor of the terminal, opened before the backend's, to set the
// line up as a user would with stty and to look at its settings.
struct Line {
    int master = -1;
    int held = -1;
    std::string name;

    Line() {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
            ADD_FAILURE() << "no pseudo-terminal";
            return;
        }
        name = ptsname(master);
        held = open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    }
    ~Line() {
        hang_up();
        if (held >= 0) {
            close(held);
        }
    }
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;

    void send(const Bytes& bytes) const {
        ASSERT_EQ(write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // Everything the port sent so far.
    Bytes received() const {
        Bytes bytes;
        std::uint8_t buffer[256];
        for (;;) {
            pollfd ready{master, POLLIN, 0};
            if (poll(&ready, 1, 0) != 1 || (ready.revents & POLLIN) == 0) {
                return bytes;
            }
            const ssize_t got = read(master, buffer, sizeof buffer);
            if (got <= 0) {
                return bytes;
            }
            bytes.insert(bytes.end(), buffer, buffer + got);
        }
    }
    void hang_up() {
        if (master >= 0) {
            close(master);
            master = -1;
        }
    }
    termios settings() const {
        termios now{};
        tcgetattr(held, &now);
        return now;
    }
};

// Far enough ahead that no wait in these tests reaches it: each ends on bytes, a signal or a
// lost line first.
std::uint64_t later() {
    return serial_clock() + 60000;
}

// One wait on the port, its bytes and their damage.
struct Waited {
    int result = -1;
    Bytes bytes;
    std::vector<bool> damaged;
};

Waited wait_on(SerialPort* port, std::uint64_t deadline, std::size_t size = 64) {
    std::vector<std::uint8_t> buffer(size);
    std::unique_ptr<bool[]> damaged(new bool[size]);
    std::size_t got = 0;
    Waited waited;
    waited.result = serial_wait(port, buffer.data(), damaged.get(), size, deadline, &got);
    waited.bytes.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got));
    waited.damaged.assign(damaged.get(), damaged.get() + got);
    return waited;
}

// Waits until the port has bytes to read, so that one wait takes all of them at once: every
// descriptor of the terminal reads the same queue.
void until_readable(const Line& line) {
    pollfd ready{line.held, POLLIN, 0};
    ASSERT_EQ(poll(&ready, 1, 10000), 1);
}

class SerialPosix : public ::testing::Test {
  protected:
    void TearDown() override {
        fault = Fault{};
        counted = false;
        tcsetattr_applies = true;
        reported_size = 0;
        before_wait = nullptr;
        drain_held = false;
    }
};

// --- Opening --------------------------------------------------------------------------------

TEST_F(SerialPosix, AFifoAndACharacterDeviceThatIsNoTerminalAreNoPorts) {
    TempFolder folder;
    const std::string fifo = folder / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    SerialPort* port = nullptr;
    // A FIFO is never opened: an open for reading would wait for a writer.
    EXPECT_EQ(serial_open(fifo.c_str(), &port), SERIAL_NOT_A_PORT);
    EXPECT_EQ(serial_open("/dev/null", &port), SERIAL_NOT_A_PORT);
    EXPECT_EQ(port, nullptr);
}

TEST_F(SerialPosix, ANameThatCannotBeLookedUpCannotBeSetUp) {
    const std::string long_name = "/tmp/" + std::string(300, 'x');
    SerialPort* port = nullptr;
    EXPECT_EQ(serial_open(long_name.c_str(), &port), SERIAL_NO_SETUP);
}

TEST_F(SerialPosix, APortIsMadeRawKeepingSpeedStopBitsAndFlowControlAndGivenBackAsFound) {
    Line line;
    termios user = line.settings();
    cfsetispeed(&user, B9600);
    cfsetospeed(&user, B9600);
    user.c_cflag |= CSTOPB | CRTSCTS | PARENB | HUPCL;
    user.c_cflag &= ~static_cast<tcflag_t>(CLOCAL);
    user.c_iflag |= ICRNL | IXON | ISTRIP;
    user.c_oflag |= OPOST | ONLCR;
    user.c_lflag |= ECHO | ICANON | ISIG | IEXTEN;
    ASSERT_EQ(tcsetattr(line.held, TCSANOW, &user), 0);
    const termios found = line.settings();

    SerialPort* port = nullptr;
    ASSERT_EQ(serial_open(line.name.c_str(), &port), SERIAL_OPENED);
    const termios raw = line.settings();
    EXPECT_EQ(cfgetispeed(&raw), static_cast<speed_t>(B9600));
    EXPECT_EQ(cfgetospeed(&raw), static_cast<speed_t>(B9600));
    EXPECT_EQ(raw.c_cflag & (CSTOPB | CRTSCTS | HUPCL), CSTOPB | CRTSCTS | HUPCL);
    EXPECT_EQ(raw.c_cflag & (CSIZE | PARENB | CREAD | CLOCAL), CS8 | CREAD | CLOCAL);
    EXPECT_EQ(raw.c_iflag, INPCK | PARMRK);
    EXPECT_EQ(raw.c_oflag & OPOST, 0u);
    EXPECT_EQ(raw.c_lflag & (ECHO | ICANON | ISIG | IEXTEN), 0u);
    EXPECT_EQ(raw.c_cc[VMIN], 1);
    EXPECT_EQ(raw.c_cc[VTIME], 0);

    serial_close(&port);
    EXPECT_EQ(port, nullptr);
    const termios back = line.settings();
    EXPECT_EQ(back.c_iflag, found.c_iflag);
    EXPECT_EQ(back.c_oflag, found.c_oflag);
    EXPECT_EQ(back.c_cflag, found.c_cflag);
    EXPECT_EQ(back.c_lflag, found.c_lflag);
    EXPECT_EQ(std::memcmp(back.c_cc, found.c_cc, sizeof back.c_cc), 0);
    // The exclusive-use mode went with the port (where the system says: not under qemu-user).
    int exclusive = 1;
    if (ioctl(line.held, TIOCGEXCL, &exclusive) == 0) {
        EXPECT_EQ(exclusive, 0);
    }
}

TEST_F(SerialPosix, ASecondOpenerIsRefusedAndLeavesTheFirstAsItWas) {
    Line line;
    SerialPort* first = nullptr;
    ASSERT_EQ(serial_open(line.name.c_str(), &first), SERIAL_OPENED);
    const termios raw = line.settings();
    // As root the exclusive-use mode lets the second open through; the mode, where the system
    // tells it, or the lock refuses it.
    SerialPort* second = nullptr;
    EXPECT_EQ(serial_open(line.name.c_str(), &second), SERIAL_IN_USE);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(line.settings().c_iflag, raw.c_iflag);
    EXPECT_EQ(line.settings().c_lflag, raw.c_lflag);
    int exclusive = 0;
    if (ioctl(line.held, TIOCGEXCL, &exclusive) == 0) {
        EXPECT_EQ(exclusive, 1);
    }
    serial_close(&first);
}

// Root opens a port in another program's exclusive-use mode all the same: it is refused as in
// use, and the mode stays as that program set it.
TEST_F(SerialPosix, APortInAnotherProgramsExclusiveModeIsInUseAndKeepsTheMode) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "only root gets past another program's exclusive-use mode";
    }
    Line line;
    ASSERT_EQ(ioctl(line.held, TIOCEXCL), 0);
    int exclusive = 0;
    if (ioctl(line.held, TIOCGEXCL, &exclusive) != 0) {
        GTEST_SKIP() << "the system does not tell the mode (qemu-user)";
    }
    const termios found = line.settings();
    SerialPort* port = nullptr;
    EXPECT_EQ(serial_open(line.name.c_str(), &port), SERIAL_IN_USE);
    EXPECT_EQ(port, nullptr);
    serial_close(&port);
    ASSERT_EQ(ioctl(line.held, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 1);
    EXPECT_EQ(line.settings().c_lflag, found.c_lflag);
    EXPECT_EQ(line.received(), Bytes{});
    ioctl(line.held, TIOCNXCL);
}

TEST_F(SerialPosix, APortLockedByAnotherProgramIsInUseAndUntouched) {
    Line line;
    const int other = open(line.name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    const termios found = line.settings();
    SerialPort* port = nullptr;
    EXPECT_EQ(serial_open(line.name.c_str(), &port), SERIAL_IN_USE);
    EXPECT_EQ(line.settings().c_lflag, found.c_lflag);
    close(other);
}

TEST_F(SerialPosix, AnOpenRefusedForExclusiveUseIsInUseAndAnyOtherRefusalCannotBeSetUp) {
    Line line;
    SerialPort* port = nullptr;
    // Another program's exclusive-use mode refuses every opener but root with EBUSY.
    set_fault("open", 1, EBUSY);
    EXPECT_EQ(serial_open(line.name.c_str(), &port), SERIAL_IN_USE);
    set_fault("open", 1, EACCES);
    EXPECT_EQ(serial_open(line.name.c_str(), &port), SERIAL_NO_SETUP);
    EXPECT_EQ(port, nullptr);
}

// Settings the line would not take: tcsetattr fails, the settings cannot be read back, or the
// line kept one that matters while taking others (found as the user left them, here).
struct SetupRow {
    const char* name;
    const char* failing;
    tcflag_t size;  // the character size the line keeps
    tcflag_t iflag_on;
    tcflag_t lflag_on;
};

class SerialSetup : public SerialPosix, public ::testing::WithParamInterface<SetupRow> {};

TEST_P(SerialSetup, ALineThatWillNotBeRawIsGivenBackAsFound) {
    const SetupRow& row = GetParam();
    Line line;
    termios user = line.settings();
    user.c_iflag = row.iflag_on;
    user.c_lflag = row.lflag_on;
    ASSERT_EQ(tcsetattr(line.held, TCSANOW, &user), 0);
    const termios found = line.settings();
    if (std::strcmp(row.failing, "tcgetattr") == 0) {
        set_fault("tcgetattr", 2, EIO);
    } else if (std::strcmp(row.failing, "tcsetattr") == 0) {
        set_fault("tcsetattr", 1, EIO);
    } else {
        tcsetattr_applies = false;
        reported_size = row.size;
    }
    SerialPort* port = nullptr;
    EXPECT_EQ(serial_open(line.name.c_str(), &port), SERIAL_NO_SETUP);
    EXPECT_EQ(port, nullptr);
    serial_close(&port);
    tcsetattr_applies = true;
    reported_size = 0;
    EXPECT_EQ(line.settings().c_iflag, found.c_iflag);
    EXPECT_EQ(line.settings().c_lflag, found.c_lflag);
    EXPECT_EQ(line.settings().c_cflag, found.c_cflag);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SerialSetup,
    ::testing::Values(SetupRow{"TcsetattrFails", "tcsetattr", CS8, 0, 0},
                      SetupRow{"SettingsCannotBeReadBack", "tcgetattr", CS8, 0, 0},
                      SetupRow{"SevenBitsKept", "none", CS7, INPCK | PARMRK, 0},
                      SetupRow{"NoMarksForDamagedBytes", "none", CS8, 0, 0},
                      SetupRow{"XonXoffKept", "none", CS8, INPCK | PARMRK | IXON, 0},
                      SetupRow{"CanonicalModeKept", "none", CS8, INPCK | PARMRK, ICANON}),
    [](const ::testing::TestParamInfo<SetupRow>& row) { return std::string(row.param.name); });

// --- Bytes in -------------------------------------------------------------------------------

TEST_F(SerialPosix, BytesThatArriveAreGivenAsTheyCame) {
    Line line;
    SerialPort* port = nullptr;
    ASSERT_EQ(serial_open(line.name.c_str(), &port), SERIAL_OPENED);
    // A real 0xFF comes doubled from the terminal driver and is given once.
    line.send({0x01, 0xFF, 0x0D, 0x0A, 0x11, 0x13, 0x03});
    until_readable(line);
    // Room for more than one read takes: it reads what it can hold.
    const Waited waited = wait_on(port, later(), 8192);
    EXPECT_EQ(waited.result, SERIAL_BYTES);
    EXPECT_EQ(waited.bytes, (Bytes{0x01, 0xFF, 0x0D, 0x0A, 0x11, 0x13, 0x03}));
    EXPECT_EQ(waited.damaged, std::vector<bool>(7, false));
    serial_close(&port);
}

TEST_F(SerialPosix, ADeadlineThatPassesWithNothingIsReported) {
    Line line;
    SerialPort* port = nullptr;
    ASSERT_EQ(serial_open(line.name.c_str(), &port), SERIAL_OPENED);
    EXPECT_EQ(wait_on(port, 0).result, SERIAL_DEADLINE);
    // A wait that runs out of time, and one whose wait fails for another reason than a signal
    // (the read after it finds nothing, and the wait goes on to its deadline).
    set_fault("pselect", 1, EBADF);
    EXPECT_EQ(wait_on(port, serial_clock() + 50).result, SERIAL_DEADLINE);
    serial_close(&port);
}

TEST_F(SerialPosix, BytesSentBeforeThePortWasOpenedBelongToNoTransfer) {
    Line line;
    // A whole line: the terminal is still in canonical mode, as found.
    line.send({0x43, 0x0A});
    pollfd ready{line.held, POLLIN, 0};
    ASSERT_EQ(poll(&ready, 1, 10000), 1);
    SerialPort* port = nullptr;
    ASSERT_EQ(serial_open(line.name.c_str(), &port), SERIAL_OPENED);
    EXPECT_EQ(wait_on(port, 0).result, SERIAL_DEADLINE);
    serial_close(&port);
}

// The marks of damaged bytes, as a line discipline that passes them on unchanged gives them:
// the test clears PARMRK after the open, so the bytes it sends arrive as they are.
struct MarkRow {
    const char* name;
    std::vector<Bytes> sent;  // each part read by its own wait
    Bytes bytes;              // every byte given, in order
    std::vector<bool> damaged;
};

class SerialMarks : public SerialPosix, public ::testing::WithParamInterface<MarkRow> {};

TEST_P(SerialMarks, DamagedBytesAreToldFromGoodOnes) {
    const MarkRow& row = GetParam();
    Line line;
    SerialPort* port = nullptr;
    ASSERT_EQ(serial_open(line.name.c_str(), &port), SERIAL_OPENED);
    termios passing = line.settings();
    passing.c_iflag &= ~static_cast<tcflag_t>(PARMRK);
    ASSERT_EQ(tcsetattr(line.held, TCSANOW, &passing), 0);
    Bytes bytes;
    std::vector<bool> damaged;
    for (const Bytes& part : row.sent) {
        line.send(part);
        until_readable(line);
        // A part that ends inside a mark gives nothing yet: the wait ends at its deadline.
        const Waited waited = wait_on(port, 0);
        bytes.insert(bytes.end(), waited.bytes.begin(), waited.bytes.end());
        damaged.insert(damaged.end(), waited.damaged.begin(), waited.damaged.end());
    }
    EXPECT_EQ(bytes, row.bytes);
    EXPECT_EQ(damaged, row.damaged);
    serial_close(&port);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SerialMarks,
    ::testing::Values(
        MarkRow{"FramingOrParityError",
                {{0x41, 0xFF, 0x00, 0x42, 0x43}},
                {0x41, 0x42, 0x43},
                {false, true, false}},
        MarkRow{"EscapedFF", {{0xFF, 0xFF, 0x01}}, {0xFF, 0x01}, {false, false}},
        MarkRow{"BreakOrDamagedZero", {{0xFF, 0x00, 0x00}}, {0x00}, {true}},
        MarkRow{"FFBeforeAnotherByteIsNoMark", {{0xFF, 0x41}}, {0xFF, 0x41}, {false, false}},
        MarkRow{"FFBeforeTwoOtherBytesIsNoMark",
                {{0xFF, 0x41, 0x42}},
                {0xFF, 0x41, 0x42},
                {false, false, false}},
        MarkRow{"MarkCutAfterFF", {{0x41, 0xFF}, {0x00, 0x42}}, {0x41, 0x42}, {false, true}},
        MarkRow{"MarkCutAfterZero", {{0x41, 0xFF, 0x00}, {0x43}}, {0x41, 0x43}, {false, true}},
        MarkRow{"EscapeCutAlone", {{0xFF}, {0xFF}}, {0xFF}, {false}}),
    [](const ::testing::TestParamInfo<MarkRow>& row) { return std::string(row.param.name); });

TEST_F(SerialPosix, AnOverrunCountedByThePortDamagesTheFirstByteReadAfterIt) {
    Line line;
    counted = true;
    counts.overrun = 3;
    counts.buf_overrun = 1;
    SerialPort* port = nullptr;
    ASSERT_EQ(serial_open(line.name.c_str(), &port), SERIAL_OPENED);
    counts.buf_overrun = 2;
    line.send({0x01, 0x02});
    until_readable(line);
    Waited waited = wait_on(port, later());
    EXPECT_EQ(waited.bytes, (Bytes{0x01, 0x02}));
    EXPECT_EQ(waited.damaged, (std::vector<bool>{true, false}));
    line.send({0x03});
    until_readable(line);
    waited = wait_on(port, later());
    EXPECT_EQ(waited.damaged, std::vector<bool>{false});
    serial_close(&port);
}

// --- A lost line ----------------------------------------------------------------------------

TEST_F(SerialPosix, AHangupIsALostLineAndThePortStillClosesCleanly) {
    Line line;
    SerialPort* port = nullptr;
    ASSERT_EQ(serial_open(line.name.c_str(), &port), SERIAL_OPENED);
    line.hang_up();
    EXPECT_EQ(wait_on(port, later()).result, SERIAL_LOST);
    const std::uint8_t ack = 0x06;
    EXPECT_EQ(serial_write(port, &ack, 1), 1);
    serial_close(&port);
    EXPECT_EQ(port, nullptr);
}

TEST_F(SerialPosix, AnEndOfFileOrAnInputErrorIsALostLine) {
    Line line;
    SerialPort* port = nullptr;
    ASSERT_EQ(serial_open(line.name.c_str(), &port), SERIAL_OPENED);
    // A terminal that was hung up reads as an end of file; a device unplugged fails with EIO.
    set_fault("read", 1, 0, 0);
    EXPECT_EQ(wait_on(port, later()).result, SERIAL_LOST);
    set_fault("read", 1, EIO);
    EXPECT_EQ(wait_on(port, later()).result, SERIAL_LOST);
    // An interrupted read is tried again.
    set_fault("read", 1, EINTR);
    EXPECT_EQ(wait_on(port, 0).result, SERIAL_DEADLINE);
    serial_close(&port);
}

// --- Bytes out ------------------------------------------------------------------------------

TEST_F(SerialPosix, BytesWrittenReachTheFarEnd) {
    Line line;
    SerialPort* port = nullptr;
    ASSERT_EQ(serial_open(line.name.c_str(), &port), SERIAL_OPENED);
    const std::uint8_t bytes[] = {0x15, 0x06, 0xFF, 0x0A};
    EXPECT_EQ(serial_write(port, bytes, sizeof bytes), 0);
    serial_close(&port);
    EXPECT_EQ(line.received(), (Bytes{0x15, 0x06, 0xFF, 0x0A}));
}

// Holds the port's output back as flow control would: the terminal obeys XON/XOFF again, and
// the far end sends XOFF.
void hold_output(const Line& line) {
    termios obeying = line.settings();
    obeying.c_iflag |= IXON;
    ASSERT_EQ(tcsetattr(line.held, TCSANOW, &obeying), 0);
    line.send({0x13});
    pollfd ready{line.held, POLLOUT, 0};
    for (int tries = 0; tries < 1000 && poll(&ready, 1, 0) == 1; ++tries) {
        usleep(1000);
    }
}

TEST_F(SerialPosix, AWriteWaitsForRoomOnTheLine) {
    Line line;
    SerialPort* port = nullptr;
    ASSERT_EQ(serial_open(line.name.c_str(), &port), SERIAL_OPENED);
    hold_output(line);
    // The far end lets the output go (XON) once the write waits.
    static int far_end = -1;
    far_end = line.master;
    before_wait = [] {
        const std::uint8_t xon = 0x11;
        (void)!write(far_end, &xon, 1);
    };
    const std::uint8_t cancel[] = {0x18, 0x18};
    EXPECT_EQ(serial_write(port, cancel, sizeof cancel), 0);
    EXPECT_EQ(before_wait, nullptr);
    serial_close(&port);
    EXPECT_EQ(line.received(), (Bytes{0x18, 0x18}));
}

TEST_F(SerialPosix, AWriteHeldBackEndsAtAStopSignal) {
    Line line;
    SerialPort* port = nullptr;
    ASSERT_EQ(serial_open(line.name.c_str(), &port), SERIAL_OPENED);
    hold_output(line);
    raise(SIGTERM);
    const std::uint8_t cancel[] = {0x18, 0x18};
    EXPECT_EQ(serial_write(port, cancel, sizeof cancel), 1);
    // The signal ends the next wait too, so that the recording stops.
    EXPECT_EQ(wait_on(port, later()).result, SERIAL_STOPPED);
    serial_close(&port);
}

TEST_F(SerialPosix, BytesThatFlowControlHoldsForEverDelayTheCloseOnlyABit) {
    Line line;
    const termios found = line.settings();
    SerialPort* port = nullptr;
    ASSERT_EQ(serial_open(line.name.c_str(), &port), SERIAL_OPENED);
    drain_held = true;
    serial_close(&port);
    EXPECT_EQ(port, nullptr);
    EXPECT_EQ(line.settings().c_lflag, found.c_lflag);
    struct sigaction now {};
    sigaction(SIGALRM, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
}

// --- Stop signals ---------------------------------------------------------------------------

class SerialStop : public SerialPosix, public ::testing::WithParamInterface<int> {};

TEST_P(SerialStop, AStopSignalEndsTheWaitInsteadOfTheProcess) {
    Line line;
    SerialPort* port = nullptr;
    ASSERT_EQ(serial_open(line.name.c_str(), &port), SERIAL_OPENED);
    EXPECT_EQ(wait_on(port, 0).result, SERIAL_DEADLINE);
    raise(GetParam());
    EXPECT_EQ(wait_on(port, later()).result, SERIAL_STOPPED);
    // It stays stopped: every later wait says so at once.
    EXPECT_EQ(wait_on(port, later()).result, SERIAL_STOPPED);
    serial_close(&port);
    // Once the port is closed, the signal does what it did before.
    struct sigaction now {};
    sigaction(GetParam(), nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
}

INSTANTIATE_TEST_SUITE_P(Signals, SerialStop, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& row) {
                             return std::string(row.param == SIGINT    ? "Interrupt"
                                                : row.param == SIGTERM ? "Termination"
                                                                       : "Hangup");
                         });

// Outside a wait the signal waits, blocked: the next wait ends with it; and one that came
// after the last wait is taken when the port closes, without ending the process.
TEST_F(SerialPosix, AStopSignalThatCameOutsideAWaitIsSeenAtTheNextWaitOrTheClose) {
    Line line;
    SerialPort* port = nullptr;
    ASSERT_EQ(serial_open(line.name.c_str(), &port), SERIAL_OPENED);
    raise(SIGINT);
    EXPECT_EQ(wait_on(port, later()).result, SERIAL_STOPPED);
    serial_close(&port);
    ASSERT_EQ(serial_open(line.name.c_str(), &port), SERIAL_OPENED);
    raise(SIGINT);
    serial_close(&port);
    struct sigaction now {};
    sigaction(SIGINT, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
}

TEST_F(SerialPosix, AHangupIgnoredBeforeTheOpenStaysIgnored) {
    Line line;
    signal(SIGHUP, SIG_IGN);
    SerialPort* port = nullptr;
    ASSERT_EQ(serial_open(line.name.c_str(), &port), SERIAL_OPENED);
    raise(SIGHUP);
    EXPECT_EQ(wait_on(port, 0).result, SERIAL_DEADLINE);
    serial_close(&port);
    struct sigaction now {};
    sigaction(SIGHUP, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_IGN);
    signal(SIGHUP, SIG_DFL);
}

// --- Files renamed where the file system has no hard links ----------------------------------

struct RenameRow {
    const char* name;
    int error;           // what link() fails with
    bool target_exists;  // a file of the new name is there
    bool source_exists;
    int result;
};

class RenameWithoutLinks : public SerialPosix, public ::testing::WithParamInterface<RenameRow> {};

TEST_P(RenameWithoutLinks, AFreeNameIsTakenByARenameAndATakenOneNever) {
    const RenameRow& row = GetParam();
    TempFolder folder;
    const std::string from = folder / "cap.partial";
    const std::string to = folder / "cap";
    if (row.source_exists) {
        fixtures::write_file(from, {1});
    }
    if (row.target_exists) {
        fixtures::write_file(to, {2});
    }
    set_fault("link", 1, row.error);
    EXPECT_EQ(file_rename_new(from.c_str(), to.c_str()), row.result);
    if (row.result == 0) {
        EXPECT_EQ(fixtures::read_file(to), Bytes{1});
    } else if (row.target_exists) {
        EXPECT_EQ(fixtures::read_file(to), Bytes{2});
        EXPECT_EQ(fixtures::read_file(from), Bytes{1});
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, RenameWithoutLinks,
    ::testing::Values(RenameRow{"FatRefusesLinks", EPERM, false, true, 0},
                      RenameRow{"ShareDoesNotSupportLinks", EOPNOTSUPP, false, true, 0},
                      RenameRow{"FileSystemHasNoLinkCall", ENOSYS, false, true, 0},
                      RenameRow{"TakenNameStays", EPERM, true, true, RENAME_TAKEN},
                      RenameRow{"TakenNameOfALink", EEXIST, true, true, RENAME_TAKEN},
                      RenameRow{"NoRoomForANewName", ENOSPC, false, true, 1},
                      RenameRow{"OtherErrorIsAFailure", EIO, false, true, 1},
                      RenameRow{"RenameItselfFails", EPERM, false, false, 1}),
    [](const ::testing::TestParamInfo<RenameRow>& row) { return std::string(row.param.name); });

TEST_F(SerialPosix, ASyncThatFailsIsReported) {
    TempFolder folder;
    FileHandle file = NO_FILE;
    ASSERT_EQ(file_create_new((folder / "cap.partial").c_str(), &file), 0);
    set_fault("fsync", 1, EIO);
    EXPECT_EQ(file_sync(file), 1);
    EXPECT_EQ(file_cut(NO_FILE, 0), 1);
    file_close(file);
}

}  // namespace
