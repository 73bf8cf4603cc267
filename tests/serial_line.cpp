/*
 * Simulates a serial line between a sender process on one pseudo-terminal and a recorder process
 * on another, passing bytes through a Line that can inject one configured fault and pace delivery
 * at a baud rate. run_line spawns both processes, points the pump at the recorder pty's master for
 * both directions and runs run_pump. Each turn, run_pump polls every descriptor, feeds sender
 * bytes to Line::from_sender and recorder bytes to Line::from_recorder, writes out what take_due
 * releases and what to_sender holds, and reaps the children. The pty helpers and termios checks
 * let a test confirm that the recorder made its port raw while keeping the user's speed, stop bits
 * and flow control.
 */
#include "serial_line.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <stdexcept>

namespace serial_line {

namespace {

// Control bytes the line acts on: SOH and STX open the two block sizes, ACK and NAK are the
// recorder's answers, and CAN is what a cancelling fault sends.
constexpr std::uint8_t SOH = 0x01;
constexpr std::uint8_t STX = 0x02;
constexpr std::uint8_t ACK = 0x06;
constexpr std::uint8_t NAK = 0x15;
constexpr std::uint8_t CAN = 0x18;

// Reads errno for its message, so it has to be called straight after the failing call, before
// anything else can change errno.
void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace

// Forks and execs words[0], searched on PATH, with the given descriptors as its standard streams.
// The child exits 126 when it cannot enter `directory` and 127 when exec fails. A zero
// file_size_limit leaves that limit alone. The copies are made before fork because execvp and
// putenv need writable strings.
pid_t spawn(const std::vector<std::string>& words, const std::string& directory, int input,
            int output, int errors, const std::vector<std::string>& environment,
            std::uint64_t file_size_limit) {
    std::vector<std::string> copy = words;
    std::vector<char*> argv;
    for (std::string& word : copy) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    // putenv keeps the very string it is given, so these copies must stay alive in the child until
    // execvp replaces it.
    std::vector<std::string> entries = environment;
    const pid_t child = fork();
    if (child < 0) {
        fail("fork");
    }
    if (child == 0) {
        // Runs the child in a session and process group of its own, away from the test's terminal
        // and group signals.
        setsid();
        // run_line ignores SIGPIPE, and an ignored signal stays ignored across exec, so the child
        // gets the default back.
        std::signal(SIGPIPE, SIG_DFL);
        dup2(input, STDIN_FILENO);
        dup2(output, STDOUT_FILENO);
        dup2(errors, STDERR_FILENO);
        if (!directory.empty() && chdir(directory.c_str()) != 0) {
            _exit(126);
        }
        if (file_size_limit != 0) {
            const auto most = static_cast<rlim_t>(file_size_limit);
            const rlimit limit{most, most};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        for (std::string& entry : entries) {
            putenv(entry.data());
        }
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return child;
}

// Both ends are close-on-exec so that no other child inherits them. Only the read end is
// non-blocking, so that read_some can drain it without stalling the pump.
Pipe make_pipe() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        fail("pipe2");
    }
    fcntl(ends[0], F_SETFL, O_NONBLOCK);
    return {ends[0], ends[1]};
}

// Leaves -1 behind, which run_pump and its watch list take to mean the descriptor is gone, so a
// second call does nothing.
void close_fd(int& fd) {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

// Appends everything the descriptor has until it would block. True while it is still open (EAGAIN
// or EINTR); false at end of file or on any other error. It blocks unless fd is non-blocking.
bool read_some(int fd, std::string& into) {
    char buffer[65536];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got > 0) {
            into.append(buffer, static_cast<std::size_t>(got));
            continue;
        }
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
            return true;
        }
        return false;
    }
}

// Writes what fd takes and erases that from the front of `bytes`. True when all went out or fd
// would block, with the rest left in `bytes`; false on any other error.
bool write_some(int fd, Bytes& bytes) {
    while (!bytes.empty()) {
        const ssize_t put = write(fd, bytes.data(), bytes.size());
        if (put < 0) {
            return errno == EAGAIN || errno == EINTR;
        }
        bytes.erase(bytes.begin(), bytes.begin() + put);
    }
    return true;
}

Line::Line(const Fault& fault, long baud) : fault_(fault), baud_(baud) {}

// Gathers frames byte by byte. Frame length is set by the first byte: 132 for SOH, 1028 for STX,
// otherwise 1. A lone NAK, for example, is a one-byte frame and passes at once. While silenced or
// stalled, incoming bytes are dropped before framing.
void Line::from_sender(const std::uint8_t* bytes, std::size_t count, Clock::time_point now) {
    for (std::size_t i = 0; i < count; ++i) {
        if (silenced_ || stalled_) {
            continue;
        }
        frame_.push_back(bytes[i]);
        if (frame_.size() == 1) {
            // Start byte, number, inverted number, the data, the checksum.
            frame_size_ = bytes[i] == SOH ? 132 : bytes[i] == STX ? 1028 : 1;
        }
        if (frame_.size() == frame_size_) {
            on_frame(now);
            frame_.clear();
        }
    }
}

// Every byte the recorder sends is kept in `sent`, with the times of the first and last. A NAK
// ends a stall, so the sender's resent block gets through. Once the line is cut, no further bytes
// are kept or passed.
void Line::from_recorder(const std::uint8_t* bytes, std::size_t count) {
    const auto now = Clock::now();
    if (count > 0) {
        if (sent.empty()) {
            first_answer = now;
        }
        last_answer = now;
    }
    for (std::size_t i = 0; i < count && !cut; ++i) {
        const std::uint8_t byte = bytes[i];
        sent.push_back(byte);
        if (byte == NAK) {
            stalled_ = false;
        }
        // With block 0, a SIGNAL fault strikes at the recorder's very first byte; the ACK count
        // below starts at 1 and never matches 0.
        if (sent.size() == 1 && fault_.kind == Fault::SIGNAL && fault_.block == 0) {
            strike_at_ack();
        }
        // acks_ counts every ACK. With block 3, for example, the third ACK is withheld from the
        // sender for LOSE_ACK, CUT and SIGNAL; `continue` skips the push to to_sender.
        if (byte == ACK && ++acks_ == fault_.block) {
            switch (fault_.kind) {
                case Fault::LOSE_ACK:
                    continue;
                case Fault::CUT:
                    cut = true;
                    continue;
                case Fault::SIGNAL:
                    strike_at_ack();
                    continue;
                default:
                    break;
            }
        }
        to_sender.push_back(byte);
    }
}

Bytes Line::take_due(Clock::time_point now) {
    Bytes due;
    while (!to_recorder.empty() && to_recorder.front().due <= now) {
        const Bytes& bytes = to_recorder.front().bytes;
        due.insert(due.end(), bytes.begin(), bytes.end());
        to_recorder.pop_front();
    }
    return due;
}

// The poll timeout: `longest` with nothing queued, otherwise the time until the front chunk is
// due, clamped to 0..longest. A chunk due in 2.3 ms gives 3.
int Line::wait_ms(Clock::time_point now, int longest) const {
    if (to_recorder.empty()) {
        return longest;
    }
    // Rounded up: waking early would only spin until the chunk is due.
    const auto until = std::chrono::ceil<std::chrono::milliseconds>(to_recorder.front().due - now);
    return static_cast<int>(
        std::max<std::int64_t>(0, std::min<std::int64_t>(longest, until.count())));
}

// The pump's each_turn sends the signal once it sees signal_due; from then on the sender's bytes
// are dropped.
void Line::strike_at_ack() {
    signal_due = true;
    silenced_ = true;
}

// Queues bytes for the recorder no earlier than `due`. With baud 0 or less they go as one chunk.
// At 115200 a burst is 11 bytes: 110 bits take ceil(110e9/115200) = 954862 ns. Below 10000 baud a
// burst is one byte, so at 9600 each byte takes 1041667 ns. wire_free_ chains bursts, so a chunk
// is never due before the one ahead of it.
void Line::pass(const Bytes& bytes, Clock::time_point due) {
    if (bytes.empty()) {
        return;
    }
    if (baud_ <= 0) {
        to_recorder.push_back({bytes, due});
        return;
    }
    // A line at this rate carries 10 bits a byte (start, 8 data, stop). The recorder gets what
    // a millisecond of it carries at a time, each burst once its last byte is across, and a
    // byte never starts across before the one ahead of it is in.
    const std::size_t burst = std::max<std::size_t>(1, static_cast<std::size_t>(baud_ / 10000));
    for (std::size_t at = 0; at < bytes.size(); at += burst) {
        const std::size_t count = std::min(burst, bytes.size() - at);
        const long long bits = 10LL * static_cast<long long>(count);
        const long long nanoseconds = (bits * 1000000000LL + baud_ - 1) / baud_;
        wire_free_ = std::max(due, wire_free_) + std::chrono::nanoseconds(nanoseconds);
        const auto from = bytes.begin() + static_cast<std::ptrdiff_t>(at);
        to_recorder.push_back({Bytes(from, from + static_cast<std::ptrdiff_t>(count)), wire_free_});
    }
}

// Byte 1 of a block is its number. A number unlike the last one starts a new block at transmission
// 1; the same number counts a retransmission. block_ is 1-based, so fault block 2 is the second
// distinct number seen. The fault applies while transmission <= fault_.transmissions.
void Line::on_frame(Clock::time_point now) {
    Bytes frame = frame_;
    const bool is_block = frame_size_ > 1;
    if (!is_block) {
        pass(frame, now);
        return;
    }
    if (number_ < 0 || frame[1] != number_) {
        ++block_;
        transmission_ = 1;
        number_ = frame[1];
    } else {
        ++transmission_;
    }
    const bool struck = block_ == fault_.block && transmission_ <= fault_.transmissions;
    // Noise goes ahead of the very first block, whether or not that block is struck.
    if (fault_.kind == Fault::NOISE && block_ == 1 && transmission_ == 1) {
        pass(fault_.noise, now);
    }
    if (!struck) {
        pass(frame, now);
        return;
    }
    const std::size_t at = fault_.offset;
    switch (fault_.kind) {
        case Fault::CORRUPT:
            // The offset counts from the start byte at 0.
            frame[at] ^= fault_.mask;
            break;
        case Fault::DROP:
        case Fault::DUPLICATE:
            frame = changed(frame);
            break;
        case Fault::PAUSE:
            // The frame's tail arrives pause_ms after its head.
            pass(part(frame, 0, at), now);
            pass(part(frame, at, frame.size()), now + std::chrono::milliseconds(fault_.pause_ms));
            return;
        case Fault::STALL:
            // The tail is lost, and stalled_ drops everything from the sender until the recorder
            // answers with a NAK.
            pass(part(frame, 0, at), now);
            stalled_ = true;
            return;
        case Fault::SKIP:
            // The recorder never sees this block, while the sender gets an ACK as though it had
            // been taken.
            to_sender.push_back(ACK);
            return;
        case Fault::CANCEL:
            // The recorder gets two CANs, and from then on nothing more from the sender reaches
            // it.
            pass({CAN, CAN}, now);
            silenced_ = true;
            return;
        default:
            break;
    }
    pass(frame, now);
}

// Bytes `from` to `to` of a frame. Here and below the bytes are copied one at a time:
// GCC 12 warns of overlaps that cannot be in range copies, erasures and insertions, at -O2
// on 32-bit processors.
Bytes Line::part(const Bytes& frame, std::size_t from, std::size_t to) {
    Bytes bytes;
    for (std::size_t i = from; i < to; ++i) {
        bytes.push_back(frame[i]);
    }
    return bytes;
}

// The frame with the fault's bytes dropped, or its byte doubled.
Bytes Line::changed(const Bytes& frame) const {
    const std::size_t at = fault_.offset;
    Bytes bytes;
    for (std::size_t i = 0; i < frame.size(); ++i) {
        const bool dropped = fault_.kind == Fault::DROP && i >= at && i < at + fault_.count;
        if (!dropped) {
            bytes.push_back(frame[i]);
        }
        if (fault_.kind == Fault::DUPLICATE && i == at) {
            bytes.push_back(frame[i]);
        }
    }
    return bytes;
}

// The master is non-blocking for the pump. Both ends are opened O_NOCTTY so neither becomes the
// test's controlling terminal. Any failure throws through fail.
Pty open_pty() {
    Pty pty;
    pty.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (pty.master < 0 || grantpt(pty.master) != 0 || unlockpt(pty.master) != 0) {
        fail("posix_openpt");
    }
    char name[128];
    if (ptsname_r(pty.master, name, sizeof name) != 0) {
        fail("ptsname_r");
    }
    pty.path = name;
    pty.slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (pty.slave < 0) {
        fail("open " + pty.path);
    }
    fcntl(pty.master, F_SETFL, O_NONBLOCK);
    return pty;
}

void close_pty(Pty& pty) {
    close_fd(pty.master);
    close_fd(pty.slave);
}

// Gives the port speed 9600, two stop bits and hardware flow control: the user's choices that
// is_raw_keeping_user_settings then requires to have survived.
void set_user_settings(int slave) {
    termios settings{};
    if (tcgetattr(slave, &settings) != 0) {
        fail("tcgetattr");
    }
    cfsetispeed(&settings, B9600);
    cfsetospeed(&settings, B9600);
    settings.c_cflag |= CSTOPB | CRTSCTS;
    if (tcsetattr(slave, TCSANOW, &settings) != 0) {
        fail("tcsetattr");
    }
}

// Runs the checks in order and writes the first failing one's message to *why, which must be
// writable whenever a check fails.
bool is_raw_keeping_user_settings(const termios& during, std::string* why) {
    const struct {
        bool holds;
        const char* what;
    } checks[] = {
        {cfgetospeed(&during) == B9600 && cfgetispeed(&during) == B9600, "the speed changed"},
        {(during.c_cflag & CSTOPB) != 0, "the two stop bits were dropped"},
        {(during.c_cflag & CRTSCTS) != 0, "hardware flow control was dropped"},
        {(during.c_cflag & CSIZE) == CS8 && (during.c_cflag & PARENB) == 0,
         "not 8 bits, no parity"},
        {(during.c_cflag & CREAD) != 0, "the receiver is off"},
        {(during.c_lflag & (ICANON | ECHO | ECHONL | ISIG | IEXTEN)) == 0,
         "still canonical, echoing or signalling"},
        {(during.c_iflag & (IXON | IXOFF | IXANY | ICRNL | INLCR | IGNCR | ISTRIP)) == 0,
         "input still translated or flow-controlled"},
        {(during.c_oflag & OPOST) == 0, "output still translated"},
    };
    for (const auto& check : checks) {
        if (!check.holds) {
            *why = check.what;
            return false;
        }
    }
    return true;
}

// Compares the four flag words, every control character and both speeds; no other termios field is
// compared.
bool same_settings(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 &&
           cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

// Flags are in octal, speeds are the speed_t values as numbers, and then every c_cc entry follows.
std::string describe(const termios& settings) {
    char text[160];
    std::snprintf(text, sizeof text, "iflag %o oflag %o cflag %o lflag %o speed %u/%u",
                  settings.c_iflag, settings.c_oflag, settings.c_cflag, settings.c_lflag,
                  static_cast<unsigned>(cfgetispeed(&settings)),
                  static_cast<unsigned>(cfgetospeed(&settings)));
    std::string described = text;
    for (std::size_t i = 0; i < NCCS; ++i) {
        described += ' ';
        described += std::to_string(settings.c_cc[i]);
    }
    return described;
}

namespace {

// Both ends are gone when the recorder's is: nothing more goes to it either way.
void close_recorder_end(Pump& pump) {
    if (pump.from_recorder == pump.to_recorder) {
        pump.from_recorder = -1;
    }
    close_fd(pump.to_recorder);
}

}  // namespace

// Each turn checks whether the sender is raw, runs each_turn, applies a cut, delivers due chunks
// and answers, tests the exit conditions, polls, reads, and reaps. It ends once the recorder has
// ended and the sender is done, or at the deadline, when a running recorder is killed and its
// status set to -1. A sender still alive at the end is killed and marked sender_stopped.
void run_pump(Pump& pump, Line& line) {
    bool sender_ready = false;
    Clock::time_point recorder_ended{};
    pump.sender_running = pump.sender >= 0;
    pump.recorder_running = true;
    while (true) {
        const auto now = Clock::now();
        if (pump.sender_running && !sender_ready) {
            // The sender has made its terminal raw: bytes that reach it now are no longer
            // taken as line editing (NAK is the terminal's kill-line character).
            termios settings{};
            sender_ready = tcgetattr(pump.sender_side->slave, &settings) == 0 &&
                           (settings.c_lflag & ICANON) == 0;
        }
        if (pump.each_turn) {
            pump.each_turn(pump, line);
        }
        if (line.cut && pump.to_recorder >= 0) {
            close_recorder_end(pump);
        }
        Bytes due = line.take_due(now);
        // Once the recorder has ended nobody listens on its port: what the sender still says
        // would only come back as the terminal's echo.
        if (!pump.recorder_running) {
            // Due chunks are still taken off the queue, so they are dropped, not held.
            due.clear();
        }
        if (!due.empty() && pump.to_recorder >= 0) {
            if (!write_some(pump.to_recorder, due)) {
                close_recorder_end(pump);
            } else if (!due.empty()) {
                // A partial write puts the rest back at the front, due now, so it goes first on
                // the next turn.
                line.to_recorder.push_front({due, now});
            }
        }
        if (sender_ready && !line.to_sender.empty()) {
            if (!pump.sender_running) {
                line.to_sender.clear();
            } else {
                write_some(pump.sender_side->master, line.to_sender);
            }
        }
        // After the recorder, the sender has a moment to take its last answer and end; on a
        // cut line it never hears one.
        const bool sender_done = !pump.sender_running || line.cut ||
                                 now - recorder_ended > std::chrono::milliseconds(1500);
        if (!pump.recorder_running && sender_done) {
            break;
        }
        if (now > pump.deadline) {
            if (pump.recorder_running && pump.recorder >= 0) {
                kill(pump.recorder, SIGKILL);
                reap(pump.recorder);
                pump.status = -1;
                pump.recorder_running = false;
            }
            break;
        }

        std::vector<pollfd> watched;
        const auto watch = [&](int fd, short events) {
            if (fd >= 0) {
                watched.push_back({fd, events, 0});
            }
        };
        watch(pump.recorder_output, POLLIN);
        watch(pump.recorder_errors, POLLIN);
        watch(pump.sender_errors, POLLIN);
        if (pump.sender >= 0) {
            watch(pump.sender_side->master,
                  static_cast<short>(POLLIN |
                                     (sender_ready && !line.to_sender.empty() ? POLLOUT : 0)));
        }
        watch(pump.from_recorder, POLLIN);
        // Polls at most hurry_ms while the sender is not yet raw or answers wait for it, otherwise
        // at most 100 ms, and sooner if a chunk falls due. The poll result is not used: every
        // descriptor is non-blocking and is read on each turn.
        const bool hurry = (pump.sender_running && !sender_ready) || !line.to_sender.empty();
        poll(watched.data(), watched.size(), line.wait_ms(now, hurry ? pump.hurry_ms : 100));

        const auto arrived = Clock::now();
        std::string bytes;
        // Sender bytes carry their arrival time, which pass uses as the earliest time they can be
        // due.
        if (pump.sender >= 0 && read_some(pump.sender_side->master, bytes) && !bytes.empty()) {
            line.from_sender(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(),
                             arrived);
        }
        bytes.clear();
        if (pump.from_recorder >= 0) {
            const bool open = read_some(pump.from_recorder, bytes);
            if (!bytes.empty()) {
                line.from_recorder(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                   bytes.size());
            }
            // A recorder on pipes has ended when it closes them.
            if (!open && pump.recorder < 0) {
                pump.from_recorder = -1;
                pump.recorder_running = false;
                recorder_ended = Clock::now();
            }
        }
        if (pump.recorder_output >= 0 && !read_some(pump.recorder_output, pump.output)) {
            close_fd(pump.recorder_output);
        }
        if (pump.recorder_errors >= 0 && !read_some(pump.recorder_errors, pump.errors)) {
            close_fd(pump.recorder_errors);
        }
        if (pump.sender_errors >= 0 && !read_some(pump.sender_errors, pump.sender_said)) {
            close_fd(pump.sender_errors);
        }
        // A recorder process's end is its own, not its pipes': a helper it started (a Wine
        // server) may hold them open for longer.
        if (pump.recorder_running && pump.recorder >= 0) {
            // -1 while it runs. Once it has ended, its remaining output and errors are drained
            // before the pipes are closed.
            const int status = reap(pump.recorder, WNOHANG);
            if (status >= 0) {
                pump.status = status;
                pump.recorder_running = false;
                recorder_ended = Clock::now();
                read_some(pump.recorder_output, pump.output);
                read_some(pump.recorder_errors, pump.errors);
                close_fd(pump.recorder_output);
                close_fd(pump.recorder_errors);
            }
        }
        if (pump.sender_running) {
            const int status = reap(pump.sender, WNOHANG);
            if (status >= 0) {
                pump.sender_running = false;
                pump.sender_status = status;
                if (pump.sender_errors >= 0) {
                    read_some(pump.sender_errors, pump.sender_said);
                }
            }
        }
    }
    if (pump.sender_running) {
        kill(pump.sender, SIGKILL);
        pump.sender_status = reap(pump.sender);
        pump.sender_running = false;
        pump.sender_stopped = true;
    }
}

// SIGPIPE is ignored so that writes to a closed master or pipe fail instead of ending the test.
// The sender's standard input and output are its pty's slave; the recorder reads /dev/null.
// each_turn records the recorder port's settings once, at the recorder's first byte, then calls
// when_set_up, and it sends a pending fault signal.
LineRun run_line(const LineSetup& setup, Pty& sender_side, Pty& recorder_side) {
    std::signal(SIGPIPE, SIG_IGN);
    LineRun run;
    Line line(setup.fault, setup.baud);
    const int nothing = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (nothing < 0) {
        fail("/dev/null");
    }

    Pump pump;
    pump.sender_side = &sender_side;
    Pipe sender_errors = make_pipe();
    // With no sender command, pump.sender stays -1 and only the recorder runs.
    if (!setup.sender.empty()) {
        pump.sender = spawn(setup.sender, setup.directory, sender_side.slave, sender_side.slave,
                            sender_errors.write, {}, 0);
    }
    // The parent's write ends are closed so that each pipe reaches end of file once its child's
    // copies close.
    close_fd(sender_errors.write);
    pump.sender_errors = sender_errors.read;

    Pipe output = make_pipe();
    Pipe errors = make_pipe();
    pump.recorder = spawn(setup.recorder, setup.directory, nothing, output.write, errors.write,
                          setup.environment, setup.file_size_limit);
    close_fd(output.write);
    close_fd(errors.write);
    close(nothing);
    pump.recorder_output = output.read;
    pump.recorder_errors = errors.read;
    pump.from_recorder = recorder_side.master;
    pump.to_recorder = recorder_side.master;
    pump.deadline = Clock::now() + std::chrono::seconds(setup.seconds);
    pump.each_turn = [&](Pump& turn, Line& struck) {
        if (!run.set_up && !struck.sent.empty()) {
            run.set_up = tcgetattr(recorder_side.slave, &run.during) == 0;
            if (setup.when_set_up) {
                setup.when_set_up();
            }
        }
        if (struck.signal_due) {
            struck.signal_due = false;
            kill(turn.recorder, setup.fault.signal);
        }
    };
    run_pump(pump, line);
    // A cut line closed the recorder's master.
    recorder_side.master = pump.to_recorder;
    close_fd(pump.recorder_output);
    close_fd(pump.recorder_errors);
    close_fd(pump.sender_errors);
    run.output = pump.output;
    run.errors = pump.errors;
    run.status = pump.status;
    run.sender_errors = pump.sender_said;
    // -1 when the sender had to be killed.
    run.sender_status = pump.sender_stopped ? -1 : pump.sender_status;
    run.sent = line.sent;
    // The span from the recorder's first byte to its last; zero when it sent nothing.
    run.answering =
        std::chrono::duration_cast<std::chrono::microseconds>(line.last_answer - line.first_answer);
    return run;
}

}  // namespace serial_line
