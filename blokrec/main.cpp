// blokrec: answers a calculator's XMODEM sender on a serial port and keeps every block it
// accepts, as it came, in a capture that blokjoin joins.
#include <cinttypes>
#include <cstdio>
#include <string>

#include "platform.hpp"
#include "serial.hpp"
#include "xmodem_receiver.hpp"

namespace {

// Exit statuses, as blokjoin's where they mean the same.
constexpr int STATUS_DONE = 0;
constexpr int STATUS_PORT_FAULT = 1;
constexpr int STATUS_CAPTURE_FAULT = 2;
constexpr int STATUS_TRANSFER_FAILED = 3;
constexpr int STATUS_SYNTAX = 4;

// How long the user has to start the sender: until the last start request goes.
constexpr std::uint64_t START_SECONDS = XMODEM_LAST_START_MS / 1000;

// Everything one recording holds while it runs.
struct Recording {
    const char* port_name = nullptr;
    std::string partial_name;
    SerialPort* port = nullptr;
    FileHandle partial = NO_FILE;
    // The .partial this run created, told apart from any other file that takes its name later.
    FileIdentity partial_identity;
    XmodemReceiver receiver;
    XmodemStep step;
    std::uint32_t kept = 0;     // whole blocks in the .partial
    bool write_failed = false;  // a block could not be written; the transfer was cancelled
    bool stopped = false;       // a stop signal came; the transfer was cancelled
    bool line_lost = false;
};

// Each line printed shows at once, on a terminal, in a file or in a pipe. Blocks come
// no faster than the line brings them, and the user follows them as they come.
void flush_stdout() {
    std::fflush(stdout);
}

const char* fault_text(XmodemFault fault) {
    switch (fault) {
        case XMODEM_FAULT_TIMEOUT:
            return "timeout";
        case XMODEM_FAULT_NO_SOH:
            return "no SOH";
        case XMODEM_FAULT_COMPLEMENT:
            return "bad block number";
        case XMODEM_FAULT_CHECKSUM:
            return "bad checksum";
        default:
            return "damaged byte";
    }
}

// Keeps, sends and prints what one call of the core decided. A block is in the .partial before
// the sender hears that it arrived; one that cannot be written there is not acknowledged: the
// transfer is cancelled instead, and the file cut back to its whole blocks. The answer goes
// before the line is printed, so that a slow reader of the output never holds up the sender.
void follow(Recording* recording) {
    XmodemStep& step = recording->step;
    if (step.event == XMODEM_EVENT_KEPT) {
        if (file_write(recording->partial, step.block, XMODEM_BLOCK_BYTES) == 0) {
            ++recording->kept;
        } else {
            recording->write_failed = true;
            file_cut(recording->partial, std::uint64_t{recording->kept} * XMODEM_BLOCK_BYTES);
            xmodem_cancel(&recording->receiver, &step);
        }
    }
    // A write that fails needs no answer here: a lost line or a stop signal is what the next
    // wait reports, and an answer that flow control held back is a timeout for the sender,
    // which sends again.
    serial_write(recording->port, step.send, step.send_count);
    if (step.event == XMODEM_EVENT_KEPT) {
        std::printf("Received Address %05" PRIX32 "\n", step.address);
        flush_stdout();
    } else if (step.event == XMODEM_EVENT_REPEAT) {
        std::printf("Address %05" PRIX32 ": sent again, its ACK was lost\n", step.address);
        flush_stdout();
    } else if (step.event == XMODEM_EVENT_RESEND) {
        std::printf("Address %05" PRIX32 ": %s, asked again (try %d of %d)\n", step.address,
                    fault_text(step.fault), step.tries, XMODEM_BLOCK_TRIES);
        flush_stdout();
    }
}

bool going(const Recording* recording) {
    return recording->step.end == XMODEM_GOING && !recording->line_lost;
}

// Hands the bytes that came to the core: a run of good bytes for as long as it takes them, one
// decision at a time, and each damaged byte by itself.
void take_bytes(Recording* recording, const std::uint8_t* bytes, const bool* damaged,
                std::size_t count, std::uint64_t now) {
    std::size_t at = 0;
    while (at < count && going(recording)) {
        if (damaged[at]) {
            xmodem_damaged_byte(&recording->receiver, now, &recording->step);
            ++at;
        } else {
            std::size_t end = at + 1;
            while (end < count && !damaged[end]) {
                ++end;
            }
            xmodem_receive(&recording->receiver, bytes + at, end - at, now, &recording->step);
            at += recording->step.consumed;
        }
        follow(recording);
    }
}

// Answers the sender until the transfer ends, the line is lost or a stop signal comes.
void record(Recording* recording) {
    constexpr std::size_t READ_BYTES = 1024;
    std::uint8_t bytes[READ_BYTES];
    bool damaged[READ_BYTES];
    xmodem_start(&recording->receiver, serial_clock(), &recording->step);
    follow(recording);
    while (going(recording)) {
        std::size_t got = 0;
        const int waited = serial_wait(recording->port, bytes, damaged, READ_BYTES,
                                       recording->step.deadline, &got);
        const std::uint64_t now = serial_clock();
        if (waited == SERIAL_BYTES) {
            take_bytes(recording, bytes, damaged, got, now);
        } else if (waited == SERIAL_DEADLINE) {
            xmodem_receive(&recording->receiver, nullptr, 0, now, &recording->step);
            follow(recording);
        } else if (waited == SERIAL_STOPPED) {
            recording->stopped = true;
            xmodem_cancel(&recording->receiver, &recording->step);
            follow(recording);
        } else {
            recording->line_lost = true;
        }
    }
}

// Prints why the transfer failed and gives the status it ends with.
int report_failure(const Recording* recording) {
    const XmodemStep& step = recording->step;
    if (recording->write_failed) {
        std::printf("Error: Unable to write file %s !\n", recording->partial_name.c_str());
        return STATUS_CAPTURE_FAULT;
    }
    if (recording->stopped) {
        std::printf("Error: Transfer stopped by a signal !\n");
    } else if (recording->line_lost) {
        std::printf("Error: The line on %s was lost !\n", recording->port_name);
    } else if (step.end == XMODEM_NO_SENDER) {
        std::printf("Error: No sender within %" PRIu64 " s !\n", START_SECONDS);
    } else if (step.end == XMODEM_TOO_MANY_ERRORS) {
        std::printf("Error: Too many errors at Address %05" PRIX32 ", transfer cancelled !\n",
                    step.address);
    } else if (step.end == XMODEM_OUT_OF_STEP) {
        std::printf("Error: Block %u is out of step at Address %05" PRIX32
                    ", transfer cancelled !\n",
                    static_cast<unsigned>(step.block[1]), step.address);
    } else if (step.end == XMODEM_LONG_BLOCKS) {
        std::printf("Error: The sender uses 1024-byte blocks: set it to 128-byte blocks !\n");
    } else {
        std::printf("Error: Transfer cancelled by the sender !\n");
    }
    return STATUS_TRANSFER_FAILED;
}

const char* blocks_word(std::uint32_t count) {
    return count == 1 ? "block" : "blocks";
}

// A whole transfer: the .partial is put on the disk and only then takes the capture's name,
// so that a file of that name is always a whole transfer. 1 when it stays a .partial.
int save(Recording* recording, const char* capture_name) {
    const bool written = file_sync(recording->partial) == 0;
    const bool closed = file_close(recording->partial) == 0;
    recording->partial = NO_FILE;
    if (!closed || !written) {
        std::printf("Error: Unable to write file %s !\n", recording->partial_name.c_str());
        return 1;
    }
    // A .partial of that name that is not this run's own (its own was removed, and another run
    // made a new one) holds no transfer of this run's: keep_what_came tells of the loss.
    if (!file_is(recording->partial_name.c_str(), &recording->partial_identity)) {
        return 1;
    }
    const int renamed = file_rename_new(recording->partial_name.c_str(), capture_name);
    if (renamed == RENAME_TAKEN) {
        // A file of that name appeared during the transfer: it is left alone.
        std::printf("Error: Unable to overwrite file %s !\n", capture_name);
        return 1;
    }
    if (renamed != 0) {
        // No room for a new name (no inode left, a full folder), a folder made read-only...
        std::printf("Error: Unable to rename file %s to %s !\n", recording->partial_name.c_str(),
                    capture_name);
        return 1;
    }
    const std::uint32_t bytes = recording->kept * static_cast<std::uint32_t>(XMODEM_DATA_BYTES);
    std::printf("Saved %s: %" PRIu32 " %s = %05" PRIX32 "h = %" PRIu32 "KB\n", capture_name,
                recording->kept, blocks_word(recording->kept), bytes, bytes >> 10);
    return 0;
}

// A transfer that failed keeps every block accepted in the .partial; one that accepted none
// leaves nothing behind, so that the next try is not refused for an empty file. Only this run's
// own .partial is removed, and named as kept only while it is there: its folder may have gone
// meanwhile, or the file itself, and another run made a new one of that name. A whole transfer
// of nothing is a capture like any other, and its file gone is a loss too. False when the
// blocks are lost.
bool keep_what_came(const Recording* recording) {
    const char* name = recording->partial_name.c_str();
    const bool own = file_is(name, &recording->partial_identity);
    if (recording->kept == 0 && (own || recording->step.end != XMODEM_DONE)) {
        file_remove_same(name, &recording->partial_identity);
        std::printf("No block received: nothing kept\n");
        return true;
    }
    if (!own) {
        std::printf("Error: %" PRIu32 " %s lost: %s was removed !\n", recording->kept,
                    blocks_word(recording->kept), name);
        return false;
    }
    std::printf("Kept %" PRIu32 " %s in %s\n", recording->kept, blocks_word(recording->kept), name);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // With a standard stream that cannot be filled, the capture could take its place and
    // receive the progress lines: nothing is opened, and nothing can be printed.
    if (prepare_standard_streams() != 0) {
        return STATUS_CAPTURE_FAULT;
    }
    if (argc != 3) {
        std::printf("Syntax: Blokrec port capture\n");
        return STATUS_SYNTAX;
    }
    Recording recording;
    recording.port_name = argv[1];
    const char* capture_name = argv[2];
    recording.partial_name = std::string(capture_name) + ".partial";

    // Nothing that exists is ever overwritten, before the port is touched: that covers the
    // port itself, standard output by any of its names, and a recording left by a run before.
    // An empty name names no file at all (its .partial would be a hidden file of no name).
    for (const char* name : {capture_name, recording.partial_name.c_str()}) {
        if (capture_name[0] == '\0' || file_exists(name)) {
            std::printf("Error: Unable to overwrite file %s !\n", name);
            return STATUS_CAPTURE_FAULT;
        }
    }

    const int opened = serial_open(recording.port_name, &recording.port);
    if (opened == SERIAL_NOT_A_PORT) {
        std::printf("Error: %s is not a serial port !\n", recording.port_name);
        return STATUS_PORT_FAULT;
    }
    if (opened == SERIAL_IN_USE) {
        std::printf("Error: Port %s is in use !\n", recording.port_name);
        return STATUS_PORT_FAULT;
    }
    if (opened != SERIAL_OPENED) {
        std::printf("Error: Unable to open port %s !\n", recording.port_name);
        return STATUS_PORT_FAULT;
    }
    if (file_create_new(recording.partial_name.c_str(), &recording.partial) != 0) {
        serial_close(&recording.port);
        std::printf("Error: Unable to create file %s !\n", recording.partial_name.c_str());
        return STATUS_CAPTURE_FAULT;
    }
    // Without its identity the file could be neither removed nor named safely at the end.
    if (file_identity(recording.partial, &recording.partial_identity) != 0) {
        file_close(recording.partial);
        file_remove(recording.partial_name.c_str());
        serial_close(&recording.port);
        std::printf("Error: Unable to create file %s !\n", recording.partial_name.c_str());
        return STATUS_CAPTURE_FAULT;
    }

    std::printf("Waiting %" PRIu64 " s for the sender on %s...\n", START_SECONDS,
                recording.port_name);
    flush_stdout();
    record(&recording);
    // The port has its settings back before anything else is done.
    serial_close(&recording.port);

    int status = STATUS_DONE;
    if (recording.step.end == XMODEM_DONE) {
        if (save(&recording, capture_name) != 0) {
            status = STATUS_CAPTURE_FAULT;
            keep_what_came(&recording);
        }
    } else {
        status = report_failure(&recording);
        if (file_close(recording.partial) != 0 && status != STATUS_CAPTURE_FAULT) {
            std::printf("Error: Unable to write file %s !\n", recording.partial_name.c_str());
            status = STATUS_CAPTURE_FAULT;
        }
        if (!keep_what_came(&recording)) {
            status = STATUS_CAPTURE_FAULT;
        }
    }
    std::fflush(stdout);
    return status;
}
