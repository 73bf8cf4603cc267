// The recorder's faulty serial line (tests/serial_line.hpp) for a recorder that is no process
// with a terminal of its own: the page's recorder in a browser, whose stand-in serial port the
// Node test feeds. A real XMODEM sender runs on a pseudo-terminal; the line's other end is this
// program's standard input (what the recorder sends) and standard output (what it receives),
// binary pipes to the Node test. What the test needs to know of the protocol comes on standard
// error, one line each:
//
//   ack N            the recorder's N-th ACK reached the line (a lost one too)
//   cut              the line was cut at an ACK: nothing more passes either way
//   sender STATUS    the sender ended, with this status (128 + a signal)
//   sent HEX         at the end: every byte the recorder sent down the line
//   answering US     at the end: microseconds from the recorder's first byte to its last
//   said: TEXT       a line the sender wrote on its standard error
//
// The bridge ends when its standard input ends (the recorder closed its port), giving the
// sender a moment to end first unless the line was cut.
//
// With --native RECORDER CAPTURE the same send on the same line goes to a native recorder
// instead (`blokrec PTY CAPTURE`, through run_line), so that a row can compare the page's capture
// with blokrec's byte for byte: the recorder's standard output comes on standard output, then on
// standard error `status N`, `sender N`, `sent HEX` and `answering US`.
//
// With --baud RATE what the sender sends reaches the recorder (either one) no faster than a real
// line at RATE carries it: 10 bits a byte, in bursts of what a millisecond carries. Without it
// the bytes go on as fast as the pipes take them.
//
// Usage: line_bridge [--native RECORDER CAPTURE] [--directory DIR] [--baud RATE] [FAULT]
//                    -- SENDER...
// FAULT, blocks counted from 1 as the sender sends them, ACKs as the recorder sends them:
//   corrupt:BLOCK:OFFSET:MASK[:TRANSMISSIONS]   drop:BLOCK:OFFSET:COUNT   duplicate:BLOCK:OFFSET
//   pause:BLOCK:OFFSET:MS   stall:BLOCK:OFFSET   skip:BLOCK   cancel:BLOCK   noise:HEX
//   lose-ack:ACK   cut:ACK
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "serial_line.hpp"

namespace {

using serial_line::Bytes;
using serial_line::Clock;
using serial_line::Fault;

// One event line on standard error, in one write so that it is never cut by another.
void say(const std::string& line) {
    const std::string whole = line + "\n";
    std::size_t done = 0;
    while (done < whole.size()) {
        const ssize_t put = write(STDERR_FILENO, whole.data() + done, whole.size() - done);
        if (put <= 0) {
            return;
        }
        done += static_cast<std::size_t>(put);
    }
}

std::string hex(const Bytes& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (const std::uint8_t byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

std::vector<std::string> split(const std::string& text, char by) {
    std::vector<std::string> parts;
    std::string part;
    for (const char c : text) {
        if (c == by) {
            parts.push_back(part);
            part.clear();
        } else {
            part += c;
        }
    }
    parts.push_back(part);
    return parts;
}

long number(const std::string& text) {
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 0);
    if (text.empty() || *end != '\0' || value < 0) {
        throw std::invalid_argument("not a number: " + text);
    }
    return value;
}

// A fault as the usage above writes it.
Fault parse_fault(const std::string& text) {
    const std::vector<std::string> parts = split(text, ':');
    const auto at = [&](std::size_t i) { return i < parts.size() ? number(parts[i]) : 0L; };
    const struct {
        const char* name;
        Fault::Kind kind;
        std::size_t fields;
    } kinds[] = {
        {"corrupt", Fault::CORRUPT, 4},
        {"drop", Fault::DROP, 4},
        {"duplicate", Fault::DUPLICATE, 3},
        {"pause", Fault::PAUSE, 4},
        {"stall", Fault::STALL, 3},
        {"skip", Fault::SKIP, 2},
        {"cancel", Fault::CANCEL, 2},
        {"lose-ack", Fault::LOSE_ACK, 2},
        {"cut", Fault::CUT, 2},
        {"noise", Fault::NOISE, 2},
    };
    for (const auto& kind : kinds) {
        if (parts[0] != kind.name) {
            continue;
        }
        if (parts.size() < kind.fields) {
            break;
        }
        Fault fault;
        fault.kind = kind.kind;
        if (kind.kind == Fault::NOISE) {
            const std::string& digits = parts[1];
            for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
                fault.noise.push_back(
                    static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
            }
            return fault;
        }
        fault.block = static_cast<int>(at(1));
        switch (kind.kind) {
            case Fault::CORRUPT:
                fault.offset = static_cast<std::size_t>(at(2));
                fault.mask = static_cast<std::uint8_t>(at(3));
                fault.transmissions = parts.size() > 4 ? static_cast<int>(at(4)) : 1;
                break;
            case Fault::DROP:
                fault.offset = static_cast<std::size_t>(at(2));
                fault.count = static_cast<std::size_t>(at(3));
                break;
            case Fault::PAUSE:
                fault.offset = static_cast<std::size_t>(at(2));
                fault.pause_ms = static_cast<int>(at(3));
                break;
            case Fault::DUPLICATE:
            case Fault::STALL:
                fault.offset = static_cast<std::size_t>(at(2));
                break;
            default:
                break;
        }
        return fault;
    }
    throw std::invalid_argument("not a fault: " + text);
}

struct Options {
    std::string native_recorder;  // empty: the recorder is on standard input and output
    std::string native_capture;
    std::string directory = ".";
    Fault fault = {};
    long baud = 0;
    std::vector<std::string> sender;
};

Options parse(int argc, char** argv) {
    Options options;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--") {
            ++i;
            break;
        }
        if (word == "--native" && i + 2 < argc) {
            options.native_recorder = argv[++i];
            options.native_capture = argv[++i];
        } else if (word == "--directory" && i + 1 < argc) {
            options.directory = argv[++i];
        } else if (word == "--baud" && i + 1 < argc) {
            options.baud = number(argv[++i]);
        } else {
            options.fault = parse_fault(word);
        }
    }
    for (; i < argc; ++i) {
        options.sender.emplace_back(argv[i]);
    }
    if (options.sender.empty()) {
        throw std::invalid_argument("no sender after --");
    }
    return options;
}

long long microseconds(Clock::duration duration) {
    return std::chrono::duration_cast<std::chrono::microseconds>(duration).count();
}

// The native recorder on the same line: run_line as the recorder's own rows run it.
int run_native(const Options& options) {
    serial_line::Pty sender_side = serial_line::open_pty();
    serial_line::Pty recorder_side = serial_line::open_pty();
    serial_line::LineSetup setup;
    setup.sender = options.sender;
    setup.recorder = {options.native_recorder, recorder_side.path, options.native_capture};
    setup.directory = options.directory;
    setup.fault = options.fault;
    setup.baud = options.baud;
    const serial_line::LineRun run = serial_line::run_line(setup, sender_side, recorder_side);
    serial_line::close_pty(sender_side);
    serial_line::close_pty(recorder_side);
    Bytes output(run.output.begin(), run.output.end());
    serial_line::write_some(STDOUT_FILENO, output);
    say("status " + std::to_string(run.status));
    say("sender " + std::to_string(run.sender_status));
    say("sent " + hex(run.sent));
    say("answering " + std::to_string(run.answering.count()));
    return 0;
}

// Passes the sender's standard error on, a line at a time.
void pass_said(std::string& said, bool all) {
    for (;;) {
        const std::size_t end = said.find('\n');
        if (end == std::string::npos) {
            break;
        }
        say("said: " + said.substr(0, end));
        said.erase(0, end + 1);
    }
    if (all && !said.empty()) {
        say("said: " + said);
        said.clear();
    }
}

// The recorder on standard input and output.
int run_bridge(const Options& options) {
    std::signal(SIGPIPE, SIG_IGN);
    serial_line::Pty sender_side = serial_line::open_pty();
    serial_line::Line line(options.fault, options.baud);
    serial_line::Pipe sender_errors = serial_line::make_pipe();
    serial_line::Pump pump;
    pump.sender_side = &sender_side;
    pump.sender = serial_line::spawn(options.sender, options.directory, sender_side.slave,
                                     sender_side.slave, sender_errors.write, {}, 0);
    serial_line::close_fd(sender_errors.write);
    pump.sender_errors = sender_errors.read;
    pump.from_recorder = STDIN_FILENO;
    pump.to_recorder = STDOUT_FILENO;
    fcntl(pump.from_recorder, F_SETFL, fcntl(pump.from_recorder, F_GETFL) | O_NONBLOCK);
    fcntl(pump.to_recorder, F_SETFL, fcntl(pump.to_recorder, F_GETFL) | O_NONBLOCK);
    pump.hurry_ms = 2;

    // What the line did since the last turn, said once each.
    bool cut_said = false;
    bool sender_said = false;
    int acks_said = 0;
    const auto tell = [&](serial_line::Pump& turn, serial_line::Line& struck) {
        for (; acks_said < struck.acks(); ++acks_said) {
            say("ack " + std::to_string(acks_said + 1));
        }
        if (struck.cut && !cut_said) {
            cut_said = true;
            say("cut");
        }
        const bool sender_ended = !turn.sender_running && !turn.sender_stopped;
        pass_said(turn.sender_said, sender_ended);
        if (!turn.sender_running && !sender_said) {
            sender_said = true;
            say("sender " + std::to_string(turn.sender_status));
        }
    };
    pump.each_turn = tell;
    serial_line::run_pump(pump, line);
    tell(pump, line);
    serial_line::close_fd(pump.sender_errors);
    serial_line::close_pty(sender_side);
    say("sent " + hex(line.sent));
    say("answering " + std::to_string(microseconds(line.last_answer - line.first_answer)));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const Options options = parse(argc, argv);
        return options.native_recorder.empty() ? run_bridge(options) : run_native(options);
    } catch (const std::exception& error) {
        say(std::string("line_bridge: ") + error.what());
        return 2;
    }
}
