// A serial line for the recorder's end-to-end tests: two pseudo-terminals, a real XMODEM sender
// on one, the recorder on the other, and the test between their master ends, passing every byte
// on or striking it as a faulty line would. Faults are keyed on the protocol (the k-th block the
// sender sends, the recorder's k-th ACK), never on the clock, so that a row does the same thing
// on a loaded machine and under a memory checker. POSIX only.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "files.hpp"
#include "run_program.hpp"

namespace serial_line {

using fixtures::Bytes;
using Clock = std::chrono::steady_clock;

// A pseudo-terminal: the master end stays with the test, which also holds the slave open so
// that its settings can be read before, during and after a run.
struct Pty {
    int master = -1;
    int slave = -1;
    std::string path;  // the slave's name, /dev/pts/N
};

Pty open_pty();
void close_pty(Pty& pty);

// What the line does to the transfer. A block is the sender's k-th block from 1 (a resent copy
// is the same block); a transmission is one copy of it, from 1.
struct Fault {
    enum Kind {
        NONE,
        CORRUPT,    // `mask` XORed into byte `offset` of the block (0 is its start byte)
        DROP,       // `count` bytes from `offset` on never arrive
        DUPLICATE,  // byte `offset` arrives twice
        PAUSE,      // the line stops for `pause_ms` before byte `offset`, then goes on
        STALL,      // from byte `offset` on the sender is silent until the recorder NAKs
        SKIP,       // the block is lost, and the line answers the sender with an ACK of its own
        CANCEL,     // in place of the block, CAN CAN; nothing more from the sender
        NOISE,      // `noise` arrives in front of the first block
        LOSE_ACK,   // the recorder's ACK of the block never reaches the sender
        CUT,        // at the recorder's ACK of the block the line is cut (a hangup)
        SIGNAL,     // at the recorder's ACK of the block (0: its first NAK), `signal` to it
    };
    Kind kind = NONE;
    int block = 0;
    std::size_t offset = 0;
    std::size_t count = 1;
    std::uint8_t mask = 0;
    int transmissions = 1;  // how many copies of the block it strikes
    int pause_ms = 0;
    Bytes noise = {};
    int signal = 0;
};

// The line itself: what the sender sends, cut into its frames and struck by the fault, goes
// to the recorder; what the recorder sends goes back, but for an ACK the fault takes. Whoever
// holds the two ends (run_line, or tests/line_bridge.cpp with the recorder on its standard
// streams) moves the bytes and keeps the time.
class Line {
  public:
    // baud 0: the sender's bytes go on as soon as they come (and the fault allows); otherwise
    // they reach the recorder no faster than a real line at that rate carries them.
    explicit Line(const Fault& fault, long baud = 0);

    struct Chunk {
        Bytes bytes;
        Clock::time_point due;
    };
    std::deque<Chunk> to_recorder;
    Bytes to_sender;
    Bytes sent;  // all that the recorder sent
    bool cut = false;
    bool signal_due = false;
    // When the recorder first and last said something: its part of the transfer's time.
    Clock::time_point first_answer{};
    Clock::time_point last_answer{};

    void from_sender(const std::uint8_t* bytes, std::size_t count, Clock::time_point now);
    void from_recorder(const std::uint8_t* bytes, std::size_t count);
    int acks() const { return acks_; }
    // The bytes for the recorder whose time has come, taken off the queue; a paused chunk holds
    // back those behind it.
    Bytes take_due(Clock::time_point now);
    // How long the loop may wait for its ends, at most `longest`, before a chunk falls due.
    int wait_ms(Clock::time_point now, int longest) const;

  private:
    void strike_at_ack();
    void pass(const Bytes& bytes, Clock::time_point due);
    void on_frame(Clock::time_point now);
    static Bytes part(const Bytes& frame, std::size_t from, std::size_t to);
    Bytes changed(const Bytes& frame) const;

    Fault fault_;
    long baud_ = 0;
    Clock::time_point wire_free_{};  // when the paced line has carried all it was given
    Bytes frame_;
    std::size_t frame_size_ = 0;
    int block_ = 0;
    int transmission_ = 0;
    int number_ = -1;
    int acks_ = 0;
    bool stalled_ = false;   // the sender is silent until the recorder's next NAK
    bool silenced_ = false;  // nothing more from the sender reaches the recorder
};

// A program started with its standard streams where the test wants them, in a session of its
// own, so that no terminal of the test's becomes its controlling one.
pid_t spawn(const std::vector<std::string>& words, const std::string& directory, int input,
            int output, int errors, const std::vector<std::string>& environment,
            std::uint64_t file_size_limit);

// A pipe whose read end stays with the test, which does not wait on it.
struct Pipe {
    int read = -1;
    int write = -1;
};
Pipe make_pipe();
void close_fd(int& fd);

// Reads what is there now; false at the end (the writers closed it, or the line hung up).
bool read_some(int fd, std::string& into);
// Writes what it can without waiting; false when the other end is gone.
bool write_some(int fd, Bytes& bytes);
// Waits for a child: its exit status, or 128 + its signal (see run_program.hpp).
using fixtures::reap;

// The one who holds the line's two ends and moves its bytes: the sender on a pseudo-terminal,
// the recorder on a pseudo-terminal of its own (run_line) or on a pair of pipes (line_bridge).
// Each turn it hands the recorder the bytes that are due and the sender its answers, waits for
// something to come, reads every end and reaps whoever ended; it stops once the recorder has
// ended and the sender has had a moment to end too, or at the deadline.
struct Pump {
    // The sender: its pseudo-terminal (the master is read and written here), its process (-1
    // for none) and the read end of its standard error.
    Pty* sender_side = nullptr;
    pid_t sender = -1;
    int sender_errors = -1;
    // The recorder: where its bytes come from and where those due to it go (the same master of
    // a pseudo-terminal, or two pipes). When it is a process of ours, `recorder` is its id and
    // its end is that process's; otherwise its end is the end of `from_recorder`.
    int from_recorder = -1;
    int to_recorder = -1;
    pid_t recorder = -1;
    int recorder_output = -1;  // the read ends of its standard output and error, when ours
    int recorder_errors = -1;
    // A turn's longest wait while the sender is getting its terminal ready or answers wait
    // for it; otherwise a turn waits up to 100 ms, or until a byte for the recorder is due.
    int hurry_ms = 5;
    // Where the recorder, still running, is killed: a failure.
    Clock::time_point deadline = Clock::time_point::max();
    // Called at the start of each turn, after the line has taken what came.
    std::function<void(Pump&, Line&)> each_turn = {};

    // What the pump saw.
    std::string output;       // the recorder's standard output
    std::string errors;       // its standard error
    std::string sender_said;  // the sender's standard error
    int status = -1;          // the recorder's exit status; -1 when it had to be killed
    int sender_status = -1;   // the sender's exit status, or 128 + its signal
    bool sender_running = false;
    bool sender_stopped = false;  // the pump killed the sender when the line ended
    bool recorder_running = true;
};

// Runs the line until it ends, as above.
void run_pump(Pump& pump, Line& line);

// How one run on the line is set up.
struct LineSetup {
    std::vector<std::string> sender;            // its command line; empty: no sender at all
    std::vector<std::string> recorder;          // its command line (a wrapper's words first)
    std::vector<std::string> environment = {};  // NAME=value added for the recorder
    std::string directory;                      // where both run
    Fault fault = {};
    long baud = 0;  // the line's rate towards the recorder (see Line); 0: as fast as it goes
    std::uint64_t file_size_limit = 0;  // the recorder's ulimit -f, in bytes; 0: none
    int seconds = 200;                  // the recorder is killed after this long: a failure
    // Called once the recorder has set its port up and sent its first byte, before any fault
    // strikes: a second recorder tries the same port then.
    std::function<void()> when_set_up = {};
};

// What the line saw.
struct LineRun {
    std::string output;         // the recorder's standard output
    std::string errors;         // its standard error
    int status = -1;            // its exit status, 128 + a signal, or -1 when it had to be killed
    Bytes sent;                 // every byte the recorder sent down the line
    int sender_status = -1;     // the sender's exit status; -1 when it had to be stopped
    std::string sender_errors;  // what the sender said on its standard error
    bool set_up = false;        // the recorder sent something: `during` holds its settings then
    termios during = {};        // the port's settings while the recorder ran
    // From the recorder's first byte down the line to its last.
    std::chrono::microseconds answering{0};
};

// The settings a port has before a run: 9600 baud, two stop bits, hardware flow control, and
// the rest as a freshly opened terminal has it (canonical, echo, XON/XOFF, CR-NL translation).
void set_user_settings(int slave);

// Runs the recorder (and the sender, when there is one) with the line between them; the
// recorder's port is `recorder_side`'s slave, the sender's standard input and output
// `sender_side`'s.
LineRun run_line(const LineSetup& setup, Pty& sender_side, Pty& recorder_side);

// True when the port kept the user's speed, stop bits and flow control and was otherwise a raw
// 8-bit line; `why` says what was wrong.
bool is_raw_keeping_user_settings(const termios& during, std::string* why);

// True when the two settings are the same in every field a program can set.
bool same_settings(const termios& a, const termios& b);
std::string describe(const termios& settings);

}  // namespace serial_line
