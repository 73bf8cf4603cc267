// blokrec from the outside, on a serial line: two real XMODEM senders that no one here wrote
// (lrzsz's sx and Debian's Python xmodem package), each on a pseudo-terminal of its own, and
// the recorder on another, with the test between them as the line (tests/serial_line.hpp):
// it passes the bytes on, or corrupts, drops, duplicates, holds them back, loses an ACK, adds
// noise, cuts the line, cancels or signals at a block the row names. Each row checks the whole
// standard output, the status, the files left, that nothing went to standard error, the port's
// settings while the recorder ran and after, and what the recorder said down the line.
//
// With ROMTOOLS_BLOKREC_WINE naming blokrec.exe, the rows that make sense on Windows run it
// under Wine instead, its COM5 linked to the recorder's pseudo-terminal in the Wine prefix.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "e2e.hpp"
#include "serial_line.hpp"

namespace e2e {
// This program holds the shared table runner of the other programs' rows, but none of them.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(EndToEndCase);
}  // namespace e2e

namespace {

using namespace e2e;
using serial_line::Fault;

enum class Sender {
    NONE,    // no sender at all
    SX,      // lrzsz: sx -X FILE
    SX_1K,   // lrzsz with 1024-byte blocks: sx -X -k FILE
    PYTHON,  // tests/xmodem_send.py FILE, Debian's xmodem package
};

// What the recorder must have sent down the line.
enum class Wire {
    ANY,
    SILENT,   // nothing: it was refused before the port was set up
    CANCELS,  // at least two CAN bytes last, so that the sender stops
    TEN_START_REQUESTS_THEN_CANCEL,
};

// Where a row runs beyond the plain native builds.
enum class Reach {
    ALL,         // under the memory checkers and under Wine too
    NOT_WINE,    // a POSIX port, signal or limit, or ten seconds of waiting that the shorter
                 // rows' timeouts already cover for the Windows driver
    PLAIN_ONLY,  // waits out the sender's 100 s: once in each plain build is enough
};

// How the recorder is started, and what else happens around it.
struct RecorderStart {
    std::uint64_t file_size_limit = 0;  // POSIX: the recorder's ulimit -f, in bytes
    Reach reach = Reach::ALL;
    // One system call made to fail (tests/fail_call.cpp), or the N-th byte from the port
    // marked damaged (tests/line_marks.cpp): preloaded libraries, which a static program does
    // not load.
    std::string fail_call = {};
    std::size_t damaged_byte = 0;
    // Once the recorder has set up: this file or folder is removed, then a file of another
    // program's appears under the name `appears`.
    std::string removes = {};
    std::string appears = {};
};

// A row names only what differs from a recorder that is started on the port as `{port} cap`
// with no sender, ends with status 0 and leaves no file.
struct RecorderCase {
    std::string name;
    Sender sender = Sender::NONE;
    Later sent = {};  // the file the sender sends, as sent.bin
    Fault fault = {};
    std::vector<std::string> arguments = {"{port}", "cap"};  // "{port}" stands for the port's name
    std::string output = {};  // all of standard output; "{port}" likewise
    int status = 0;
    std::vector<After> after = {};
    Wire wire = Wire::ANY;
    std::vector<Before> before = {};
    std::optional<Program> tester = {};  // the chain on: blokjoin CAPTURE, then this tester
    RecorderStart start = {};
    friend void PrintTo(const RecorderCase& c, std::ostream* os) { *os << c.name; }
};

// Distinct data for every block, every byte value among them (0xFF and 0x00 next to each
// other included, which a terminal that marks damaged bytes must pass on as data).
Bytes data_of(std::size_t blocks) {
    Bytes data(128 * blocks);
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<std::uint8_t>((i * 31 + i / 128) & 0xFF);
    }
    return data;
}

// Both senders fill the last block up with the end-of-file character of old systems.
Bytes padded(Bytes data) {
    while (data.size() % 128 != 0) {
        data.push_back(0x1A);
    }
    return data;
}

Bytes first_blocks(const Bytes& data, std::size_t blocks) {
    return fixtures::capture_of(
        Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(128 * blocks)));
}

// The recorder's line for each block kept, from `address` on.
std::string received(std::uint32_t address, std::size_t blocks) {
    std::string lines;
    for (std::size_t i = 0; i < blocks; ++i) {
        char line[40];
        std::snprintf(line, sizeof line, "Received Address %05X\n",
                      static_cast<unsigned>(address + 128 * i));
        lines += line;
    }
    return lines;
}

const std::string WAITING = "Waiting 90 s for the sender on {port}...\n";
const Bytes ANOTHER_PROGRAMS = {'n', 'o', 't', ' ', 'o', 'u', 'r', 's'};
const std::string SYNTAX = "Syntax: Blokrec port capture\n";

Fault corrupt(int block, std::size_t offset, std::uint8_t mask, int transmissions = 1) {
    return {.kind = Fault::CORRUPT,
            .block = block,
            .offset = offset,
            .mask = mask,
            .transmissions = transmissions};
}

Fault drop(int block, std::size_t offset, std::size_t count) {
    return {.kind = Fault::DROP, .block = block, .offset = offset, .count = count};
}

Fault duplicate(int block, std::size_t offset) {
    return {.kind = Fault::DUPLICATE, .block = block, .offset = offset};
}

Fault pause(int block, std::size_t offset, int milliseconds) {
    return {.kind = Fault::PAUSE, .block = block, .offset = offset, .pause_ms = milliseconds};
}

Fault at_block(Fault::Kind kind, int block) {
    return {.kind = kind, .block = block};
}

Fault noise(Bytes bytes) {
    return {.kind = Fault::NOISE, .noise = std::move(bytes)};
}

Fault signal_at(int block, int signal) {
    return {.kind = Fault::SIGNAL, .block = block, .signal = signal};
}

// Whole, damaged and failed transfers.
std::vector<RecorderCase> transfers() {
    const Bytes four = data_of(4);
    const Bytes four_blocks = fixtures::capture_of(four);
    const Bytes odd(four.begin(), four.begin() + 300);
    const std::string whole_four = received(0, 4) + "Saved cap: 4 blocks = 00200h = 0KB\n";
    const auto quendrell = later([] { return fixtures::pack(good_quendrell_rom()); });
    const auto brontal = later([] { return fixtures::pack(good_brontal_rom()); });
    const std::vector<After> kept_four = {is("cap", four_blocks), absent("cap.partial")};
    const std::vector<After> nothing = {absent("cap"), absent("cap.partial")};
    const auto kept = [&](std::size_t blocks) {
        return std::vector<After>{absent("cap"), is("cap.partial", first_blocks(four, blocks))};
    };
    const std::string none_kept = "No block received: nothing kept\n";
    const std::vector<std::string> usual = {"{port}", "cap"};
    const Fault clean = {};
    return {
        // Whole transfers, on to a tester's verdict.
        {.name = "SxSendsAGoodQuendrellRom",
         .sender = Sender::SX,
         .sent = quendrell,
         .output = WAITING + received(0, 128) + "Saved cap: 128 blocks = 04000h = 16KB\n",
         .after = {is("cap", later([=] { return fixtures::capture_of(*quendrell); })),
                   absent("cap.partial")},
         .tester = Program::QUENDRELL},
        {.name = "PythonSendsAGoodBrontalRom",
         .sender = Sender::PYTHON,
         .sent = brontal,
         .output = WAITING + received(0, 512) + "Saved cap: 512 blocks = 10000h = 64KB\n",
         .after = {is("cap", later([=] { return fixtures::capture_of(*brontal); })),
                   absent("cap.partial")},
         .tester = Program::BRONTAL},
        {.name = "SxPadsTheLastBlock",
         .sender = Sender::SX,
         .sent = odd,
         .output = WAITING + received(0, 3) + "Saved cap: 3 blocks = 00180h = 0KB\n",
         .after = {is("cap", fixtures::capture_of(padded(odd))), absent("cap.partial")}},
        {.name = "PythonPadsTheLastBlock",
         .sender = Sender::PYTHON,
         .sent = odd,
         .output = WAITING + received(0, 3) + "Saved cap: 3 blocks = 00180h = 0KB\n",
         .after = {is("cap", fixtures::capture_of(padded(odd))), absent("cap.partial")}},
        {.name = "EmptyFileIsAWholeTransferOfNothing",
         .sender = Sender::PYTHON,
         .sent = Bytes{},
         .output = WAITING + "Saved cap: 0 blocks = 00000h = 0KB\n",
         .after = {is("cap", Bytes{}), absent("cap.partial")}},
        // A block the line damaged is asked for again, and the capture is whole.
        {.name = "BadChecksumIsAskedAgain",
         .sender = Sender::SX,
         .sent = four,
         .fault = corrupt(2, 131, 0x01),
         .output = WAITING + received(0, 1) +
                   "Address 00080: bad checksum, asked again (try 2 of 10)\n" + received(0x80, 3) +
                   "Saved cap: 4 blocks = 00200h = 0KB\n",
         .after = kept_four},
        {.name = "DamagedDataByteIsABadChecksum",
         .sender = Sender::SX,
         .sent = four,
         .fault = corrupt(3, 70, 0x10),
         .output = WAITING + received(0, 2) +
                   "Address 00100: bad checksum, asked again (try 2 of 10)\n" + received(0x100, 2) +
                   "Saved cap: 4 blocks = 00200h = 0KB\n",
         .after = kept_four},
        {.name = "BadBlockNumberIsAskedAgain",
         .sender = Sender::SX,
         .sent = four,
         .fault = corrupt(2, 2, 0x04),
         .output = WAITING + received(0, 1) +
                   "Address 00080: bad block number, asked again (try 2 of 10)\n" +
                   received(0x80, 3) + "Saved cap: 4 blocks = 00200h = 0KB\n",
         .after = kept_four},
        {.name = "MissingStartByteIsAskedAgain",
         .sender = Sender::SX,
         .sent = four,
         .fault = corrupt(4, 0, 0x40),
         .output = WAITING + received(0, 3) + "Address 00180: no SOH, asked again (try 2 of 10)\n" +
                   received(0x180, 1) + "Saved cap: 4 blocks = 00200h = 0KB\n",
         .after = kept_four},
        {.name = "DroppedBytesAreATimeout",
         .sender = Sender::SX,
         .sent = four,
         .fault = drop(2, 40, 5),
         .output = WAITING + received(0, 1) +
                   "Address 00080: timeout, asked again (try 2 of 10)\n" + received(0x80, 3) +
                   "Saved cap: 4 blocks = 00200h = 0KB\n",
         .after = kept_four},
        {.name = "DuplicatedByteIsABadChecksum",
         .sender = Sender::SX,
         .sent = four,
         .fault = duplicate(2, 10),
         .output = WAITING + received(0, 1) +
                   "Address 00080: bad checksum, asked again (try 2 of 10)\n" + received(0x80, 3) +
                   "Saved cap: 4 blocks = 00200h = 0KB\n",
         .after = kept_four},
        // Well inside the second that each byte may take.
        {.name = "ShortPauseInsideABlockIsNoFault",
         .sender = Sender::SX,
         .sent = four,
         .fault = pause(2, 66, 300),
         .output = WAITING + whole_four,
         .after = kept_four},
        {.name = "SilentSenderIsAskedAgainAfterTenSeconds",
         .sender = Sender::SX,
         .sent = four,
         .fault = at_block(Fault::STALL, 3),
         .output = WAITING + received(0, 2) +
                   "Address 00100: timeout, asked again (try 2 of 10)\n" + received(0x100, 2) +
                   "Saved cap: 4 blocks = 00200h = 0KB\n",
         .after = kept_four,
         .start = {.reach = Reach::NOT_WINE}},
        // The sender waits 4 s for the lost ACK, then sends the block again.
        {.name = "BlockWhoseAckWasLostIsAcknowledgedAgain",
         .sender = Sender::PYTHON,
         .sent = four,
         .fault = at_block(Fault::LOSE_ACK, 2),
         .output = WAITING + received(0, 2) + "Address 00080: sent again, its ACK was lost\n" +
                   received(0x100, 2) + "Saved cap: 4 blocks = 00200h = 0KB\n",
         .after = kept_four},
        {.name = "NoiseBeforeTheFirstBlockIsAskedAgain",
         .sender = Sender::SX,
         .sent = four,
         .fault = noise({'\r', '\n', 'A', 'T', 'Z', '\r', '\n', 0xFF, 0x00, 0x7F}),
         .output = WAITING + "Address 00000: no SOH, asked again (try 2 of 10)\n" + whole_four,
         .after = kept_four},
        // The terminal reports a framing or parity error in the first block (made up by a
        // preloaded library: a pseudo-terminal damages nothing).
        {.name = "DamagedByteIsAskedAgain",
         .sender = Sender::SX,
         .sent = four,
         .output =
             WAITING + "Address 00000: damaged byte, asked again (try 2 of 10)\n" + whole_four,
         .after = kept_four,
         .start = {.damaged_byte = 10}},
        // A failed transfer keeps every block accepted, whole blocks only.
        {.name = "TooManyErrorsCancel",
         .sender = Sender::PYTHON,
         .sent = four,
         .fault = corrupt(2, 131, 0x01, 99),
         .output = WAITING + received(0, 1) +
                   "Address 00080: bad checksum, asked again (try 2 of 10)\n" +
                   "Address 00080: bad checksum, asked again (try 3 of 10)\n" +
                   "Address 00080: bad checksum, asked again (try 4 of 10)\n" +
                   "Address 00080: bad checksum, asked again (try 5 of 10)\n" +
                   "Address 00080: bad checksum, asked again (try 6 of 10)\n" +
                   "Address 00080: bad checksum, asked again (try 7 of 10)\n" +
                   "Address 00080: bad checksum, asked again (try 8 of 10)\n" +
                   "Address 00080: bad checksum, asked again (try 9 of 10)\n" +
                   "Address 00080: bad checksum, asked again (try 10 of 10)\n" +
                   "Error: Too many errors at Address 00080, transfer cancelled !\n" +
                   "Kept 1 block in cap.partial\n",
         .status = 3,
         .after = kept(1),
         .wire = Wire::CANCELS,
         .start = {.reach = Reach::NOT_WINE}},
        // The line loses the third block and acknowledges it to the sender by itself.
        {.name = "BlockOutOfStepCancels",
         .sender = Sender::SX,
         .sent = four,
         .fault = at_block(Fault::SKIP, 3),
         .output = WAITING + received(0, 2) +
                   "Error: Block 4 is out of step at Address 00100, transfer cancelled !\n" +
                   "Kept 2 blocks in cap.partial\n",
         .status = 3,
         .after = kept(2),
         .wire = Wire::CANCELS},
        {.name = "LongBlocksCancel",
         .sender = Sender::SX_1K,
         .sent = data_of(16),
         .output = WAITING +
                   "Error: The sender uses 1024-byte blocks: set it to 128-byte blocks !\n" +
                   none_kept,
         .status = 3,
         .after = nothing,
         .wire = Wire::CANCELS},
        {.name = "SenderCancels",
         .sender = Sender::SX,
         .sent = four,
         .fault = at_block(Fault::CANCEL, 3),
         .output = WAITING + received(0, 2) + "Error: Transfer cancelled by the sender !\n" +
                   "Kept 2 blocks in cap.partial\n",
         .status = 3,
         .after = kept(2)},
        // Not under Wine: its read of a hung-up terminal stays under way and its writes to it
        // succeed, so that a cut line looks like a silent sender there (ten timeouts, 100 s).
        {.name = "LineCutKeepsTheBlocks",
         .sender = Sender::SX,
         .sent = four,
         .fault = at_block(Fault::CUT, 2),
         .output = WAITING + received(0, 2) + "Error: The line on {port} was lost !\n" +
                   "Kept 2 blocks in cap.partial\n",
         .status = 3,
         .after = kept(2),
         .start = {.reach = Reach::NOT_WINE}},
        {.name = "InterruptKeepsTheBlocks",
         .sender = Sender::SX,
         .sent = four,
         .fault = signal_at(2, SIGINT),
         .output = WAITING + received(0, 2) + "Error: Transfer stopped by a signal !\n" +
                   "Kept 2 blocks in cap.partial\n",
         .status = 3,
         .after = kept(2),
         .wire = Wire::CANCELS,
         .start = {.reach = Reach::NOT_WINE}},
        {.name = "TerminationKeepsTheBlocks",
         .sender = Sender::SX,
         .sent = four,
         .fault = signal_at(3, SIGTERM),
         .output = WAITING + received(0, 3) + "Error: Transfer stopped by a signal !\n" +
                   "Kept 3 blocks in cap.partial\n",
         .status = 3,
         .after = kept(3),
         .wire = Wire::CANCELS,
         .start = {.reach = Reach::NOT_WINE}},
        {.name = "HangupKeepsTheBlock",
         .sender = Sender::SX,
         .sent = four,
         .fault = signal_at(1, SIGHUP),
         .output = WAITING + received(0, 1) + "Error: Transfer stopped by a signal !\n" +
                   "Kept 1 block in cap.partial\n",
         .status = 3,
         .after = kept(1),
         .wire = Wire::CANCELS,
         .start = {.reach = Reach::NOT_WINE}},
        // Ctrl-\ ends a recording as Ctrl-C does: the cancel sent, the port given back, no core.
        {.name = "QuitBeforeAnyBlockKeepsNothing",
         .fault = signal_at(0, SIGQUIT),
         .output = WAITING + "Error: Transfer stopped by a signal !\n" + none_kept,
         .status = 3,
         .after = nothing,
         .wire = Wire::CANCELS,
         .start = {.reach = Reach::NOT_WINE}},
        {.name = "InterruptBeforeAnyBlockKeepsNothing",
         .fault = signal_at(0, SIGINT),
         .output = WAITING + "Error: Transfer stopped by a signal !\n" + none_kept,
         .status = 3,
         .after = nothing,
         .wire = Wire::CANCELS,
         .start = {.reach = Reach::NOT_WINE}},
        {.name = "NoSenderWithinTheWait",
         .output = WAITING + "Error: No sender within 90 s !\n" + none_kept,
         .status = 3,
         .after = nothing,
         .wire = Wire::TEN_START_REQUESTS_THEN_CANCEL,
         .start = {.reach = Reach::PLAIN_ONLY}},
        // ulimit -f of 20 KiB (room for what a coverage build writes at its end): 155 blocks
        // fit, 20 bytes of the 156th, and those are cut off again.
        {.name = "FileSizeLimitKeepsTheWholeBlocks",
         .sender = Sender::SX,
         .sent = data_of(160),
         .output = WAITING + received(0, 155) + "Error: Unable to write file cap.partial !\n" +
                   "Kept 155 blocks in cap.partial\n",
         .status = 2,
         .after = {absent("cap"), is("cap.partial", first_blocks(data_of(160), 155))},
         .wire = Wire::CANCELS,
         .start = {.file_size_limit = 20 * 1024, .reach = Reach::NOT_WINE}},
        // A whole transfer that cannot be saved under the capture's name stays a .partial.
        {.name = "CaptureThatAppearsMeanwhileStays",
         .sender = Sender::SX,
         .sent = four,
         .output = WAITING + received(0, 4) + "Error: Unable to overwrite file cap !\n" +
                   "Kept 4 blocks in cap.partial\n",
         .status = 2,
         .after = {is("cap", ANOTHER_PROGRAMS), is("cap.partial", four_blocks)},
         .start = {.appears = "cap"}},
        // Another program's file that took the name of this run's .partial stays, whatever the
        // run kept: the user removed the run's own file, and another run on another port made
        // its own under that name.
        {.name = "AnotherRunsPartialIsNeverRemoved",
         .fault = signal_at(0, SIGINT),
         .output = WAITING + "Error: Transfer stopped by a signal !\n" + none_kept,
         .status = 3,
         .after = {absent("cap"), is("cap.partial", ANOTHER_PROGRAMS)},
         .wire = Wire::CANCELS,
         .start = {.reach = Reach::NOT_WINE, .removes = "cap.partial", .appears = "cap.partial"}},
        {.name = "AnotherRunsPartialIsNeverSaved",
         .sender = Sender::SX,
         .sent = four,
         .output = WAITING + received(0, 4) + "Error: 4 blocks lost: cap.partial was removed !\n",
         .status = 2,
         .after = {absent("cap"), is("cap.partial", ANOTHER_PROGRAMS)},
         .start = {.reach = Reach::NOT_WINE, .removes = "cap.partial", .appears = "cap.partial"}},
        // A whole transfer of nothing is a capture too: with its file gone it is lost as well.
        {.name = "AnotherRunsPartialIsNeverSavedForAWholeTransferOfNothing",
         .sender = Sender::PYTHON,
         .sent = Bytes{},
         .output = WAITING + "Error: 0 blocks lost: cap.partial was removed !\n",
         .status = 2,
         .after = {absent("cap"), is("cap.partial", ANOTHER_PROGRAMS)},
         .start = {.reach = Reach::NOT_WINE, .removes = "cap.partial", .appears = "cap.partial"}},
        // The capture's folder removed during the transfer takes the blocks with it.
        {.name = "FolderRemovedDuringAWholeTransferLosesItsBlocks",
         .sender = Sender::SX,
         .sent = four,
         .arguments = {"{port}", "sub/cap"},
         .output =
             WAITING + received(0, 4) + "Error: 4 blocks lost: sub/cap.partial was removed !\n",
         .status = 2,
         .before = {folder("sub")},
         .start = {.reach = Reach::NOT_WINE, .removes = "sub"}},
        {.name = "FolderRemovedDuringAFailedTransferLosesItsBlock",
         .sender = Sender::SX,
         .sent = four,
         .fault = at_block(Fault::CANCEL, 2),
         .arguments = {"{port}", "sub/cap"},
         .output = WAITING + received(0, 1) + "Error: Transfer cancelled by the sender !\n" +
                   "Error: 1 block lost: sub/cap.partial was removed !\n",
         .status = 2,
         .before = {folder("sub")},
         .start = {.reach = Reach::NOT_WINE, .removes = "sub"}},
        {.name = "FolderRemovedDuringAWholeTransferOfNothingLosesIt",
         .sender = Sender::PYTHON,
         .sent = Bytes{},
         .arguments = {"{port}", "sub/cap"},
         .output = WAITING + "Error: 0 blocks lost: sub/cap.partial was removed !\n",
         .status = 2,
         .before = {folder("sub")},
         .start = {.reach = Reach::NOT_WINE, .removes = "sub"}},
        // No room for a new name in the folder: the whole transfer stays in its .partial.
        {.name = "RenameFailureKeepsThePartial",
         .sender = Sender::SX,
         .sent = four,
         .output = WAITING + received(0, 4) +
                   "Error: Unable to rename file cap.partial to cap !\n" +
                   "Kept 4 blocks in cap.partial\n",
         .status = 2,
         .after = {absent("cap"), is("cap.partial", four_blocks)},
         .start = {.fail_call = "link:cap:1:ENOSPC"}},
        {.name = "OneBlockIsOneBlock",
         .sender = Sender::SX,
         .sent = data_of(1),
         .output = WAITING + received(0, 1) + "Saved cap: 1 block = 00080h = 0KB\n",
         .after = {is("cap", first_blocks(data_of(1), 1)), absent("cap.partial")}},
        {.name = "SyncFailureKeepsThePartial",
         .sender = Sender::SX,
         .sent = four,
         .output = WAITING + received(0, 4) + "Error: Unable to write file cap.partial !\n" +
                   "Kept 4 blocks in cap.partial\n",
         .status = 2,
         .after = {absent("cap"), is("cap.partial", four_blocks)},
         .start = {.fail_call = "fsync:cap.partial:1:EIO"}},
        {.name = "CloseFailureKeepsThePartial",
         .sender = Sender::SX,
         .sent = four,
         .output = WAITING + received(0, 4) + "Error: Unable to write file cap.partial !\n" +
                   "Kept 4 blocks in cap.partial\n",
         .status = 2,
         .after = {absent("cap"), is("cap.partial", four_blocks)},
         .start = {.fail_call = "close:cap.partial:1:EIO"}},
        {.name = "CloseFailureAfterACancel",
         .sender = Sender::SX,
         .sent = four,
         .fault = at_block(Fault::CANCEL, 3),
         .output = WAITING + received(0, 2) + "Error: Transfer cancelled by the sender !\n" +
                   "Error: Unable to write file cap.partial !\n" + "Kept 2 blocks in cap.partial\n",
         .status = 2,
         .after = kept(2),
         .start = {.fail_call = "close:cap.partial:1:EIO"}},
        // Said once, when both the last write and the close fail.
        {.name = "CloseFailureAfterAWriteFailure",
         .sender = Sender::SX,
         .sent = data_of(160),
         .output = WAITING + received(0, 155) + "Error: Unable to write file cap.partial !\n" +
                   "Kept 155 blocks in cap.partial\n",
         .status = 2,
         .after = {absent("cap"), is("cap.partial", first_blocks(data_of(160), 155))},
         .wire = Wire::CANCELS,
         .start = {.file_size_limit = 20 * 1024,
                   .reach = Reach::NOT_WINE,
                   .fail_call = "close:cap.partial:1:EIO"}},
        {.name = "PartialThatCannotBeCreated",
         .arguments = {"{port}", "missing/cap"},
         .output = "Error: Unable to create file missing/cap.partial !\n",
         .status = 2,
         .after = {absent("missing")},
         .wire = Wire::SILENT},
    };
}

// GCC 12 at -O3 takes the line faults of the rows with fewer than two arguments for
// uninitialized, on the path that a throw from a later row would take: they are made like
// every other row's.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// Refused before the port is touched, or no port at all.
std::vector<RecorderCase> refusals() {
    const Bytes four = data_of(4);
    const std::vector<After> nothing = {absent("cap"), absent("cap.partial")};
    return {
        {.name = "NoArguments",
         .arguments = {},
         .output = SYNTAX,
         .status = 4,
         .wire = Wire::SILENT},
        {.name = "OneArgument",
         .arguments = {"{port}"},
         .output = SYNTAX,
         .status = 4,
         .after = nothing,
         .wire = Wire::SILENT},
        {.name = "ThreeArguments",
         .arguments = {"{port}", "cap", "more"},
         .output = SYNTAX,
         .status = 4,
         .after = nothing,
         .wire = Wire::SILENT},
        {.name = "MissingPort",
         .arguments = {"nowhere", "cap"},
         .output = "Error: Unable to open port nowhere !\n",
         .status = 1,
         .after = nothing,
         .wire = Wire::SILENT},
        {.name = "RegularFileAsPort",
         .arguments = {"plain.bin", "cap"},
         .output = "Error: plain.bin is not a serial port !\n",
         .status = 1,
         .after = nothing,
         .wire = Wire::SILENT,
         .before = {file("plain.bin", {0x15, 0x06})}},
        {.name = "FifoAsPort",
         .arguments = {"pipe", "cap"},
         .output = "Error: pipe is not a serial port !\n",
         .status = 1,
         .after = nothing,
         .wire = Wire::SILENT,
         .before = {fifo("pipe")},
         .start = {.reach = Reach::NOT_WINE}},
        {.name = "FolderAsPort",
         .arguments = {"folder", "cap"},
         .output = "Error: folder is not a serial port !\n",
         .status = 1,
         .after = nothing,
         .wire = Wire::SILENT,
         .before = {folder("folder")}},
        {.name = "NullDeviceAsPort",
         .arguments = {"/dev/null", "cap"},
         .output = "Error: /dev/null is not a serial port !\n",
         .status = 1,
         .after = nothing,
         .wire = Wire::SILENT,
         .start = {.reach = Reach::NOT_WINE}},
        {.name = "CaptureExists",
         .output = "Error: Unable to overwrite file cap !\n",
         .status = 2,
         .after = {absent("cap.partial")},
         .wire = Wire::SILENT,
         .before = {file("cap", {0x01, 0x02, 0x03})}},
        {.name = "EmptyCaptureName",
         .arguments = {"{port}", ""},
         .output = "Error: Unable to overwrite file  !\n",
         .status = 2,
         .after = {absent(".partial")},
         .wire = Wire::SILENT},
        {.name = "PartialExists",
         .output = "Error: Unable to overwrite file cap.partial !\n",
         .status = 2,
         .after = {absent("cap")},
         .wire = Wire::SILENT,
         .before = {file("cap.partial", first_blocks(four, 1))}},
        {.name = "CaptureIsThePort",
         .arguments = {"{port}", "{port}"},
         .output = "Error: Unable to overwrite file {port} !\n",
         .status = 2,
         .after = {absent("{port}.partial")},
         .wire = Wire::SILENT},
        {.name = "CaptureIsStandardOutput",
         .arguments = {"{port}", "/dev/stdout"},
         .output = "Error: Unable to overwrite file /dev/stdout !\n",
         .status = 2,
         .wire = Wire::SILENT,
         .start = {.reach = Reach::NOT_WINE}},
        // A .partial whose identity cannot be read could be neither removed nor named safely
        // at the end: it goes at once, and the port is given back untouched.
        {.name = "PartialWithoutAnIdentityIsRemovedAtOnce",
         .output = "Error: Unable to create file cap.partial !\n",
         .status = 2,
         .after = {absent("cap"), absent("cap.partial")},
         .wire = Wire::SILENT,
         .start = {.fail_call = "fstat:cap.partial:1:EIO"}},
    };
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

std::vector<RecorderCase> cases() {
    std::vector<RecorderCase> rows = transfers();
    for (RecorderCase& row : refusals()) {
        rows.push_back(std::move(row));
    }
    return rows;
}

// Every name in the folder, relative to it.
std::vector<std::string> files_in(const std::string& root) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        names.push_back(entry.path().lexically_relative(root).generic_string());
    }
    return names;
}

std::string replaced(std::string text, const std::string& port) {
    for (std::size_t at; (at = text.find("{port}")) != std::string::npos;) {
        text.replace(at, 6, port);
    }
    return text;
}

// Under Wine, blokrec.exe: the path in ROMTOOLS_BLOKREC_WINE.
const char* wine_program() {
    return std::getenv("ROMTOOLS_BLOKREC_WINE");
}

bool on_path(const std::string& name) {
    std::istringstream path(std::getenv("PATH") != nullptr ? std::getenv("PATH") : "");
    for (std::string folder; std::getline(path, folder, ':');) {
        if (access((folder + "/" + name).c_str(), X_OK) == 0) {
            return true;
        }
    }
    return false;
}

// Why the sender cannot run here, or nothing.
std::string sender_missing(Sender sender) {
    static const bool sx = on_path("sx");
    static const bool xmodem =
        std::system(SENDER_PYTHON " -c 'import xmodem' > /dev/null 2>&1") == 0;
    if ((sender == Sender::SX || sender == Sender::SX_1K) && !sx) {
        return "lrzsz's sx is not installed (Debian: lrzsz)";
    }
    if (sender == Sender::PYTHON && !xmodem) {
        return "Python's xmodem package is not installed (Debian: python3-xmodem)";
    }
    return "";
}

// Valgrind knows no wrapper for the two exclusive-mode requests of a terminal (TIOCEXCL,
// TIOCNXCL, which take no argument) and says so, three lines each, on standard error: those
// lines are no report of the memory checker's, and nothing else of its may stand.
std::string without_exclusive_mode_notes(std::string errors) {
    for (const char* request : {"0x540c", "0x540d"}) {
        const std::string note = std::string("Warning: noted but unhandled ioctl ") + request;
        for (std::size_t at; (at = errors.find(note)) != std::string::npos;) {
            std::size_t begin = errors.rfind('\n', at);
            begin = begin == std::string::npos ? 0 : begin + 1;
            std::size_t end = begin;
            for (int line = 0; line < 3 && end != std::string::npos; ++line) {
                end = errors.find('\n', end);
                end = end == std::string::npos ? end : end + 1;
            }
            errors.erase(begin, end == std::string::npos ? std::string::npos : end - begin);
        }
    }
    return errors;
}

// Under Wine, the console's "\r\n" as "\n": the one difference the tests allow between the
// platforms' output.
std::string as_printed(std::string output) {
    if (wine_program() != nullptr) {
        for (std::size_t at; (at = output.find("\r\n")) != std::string::npos;) {
            output.erase(at, 1);
        }
    }
    return output;
}

// Under Wine a program can give back only what a Windows port has: its speed, stop bits, data
// bits, parity and flow control (the rest of the terminal's settings stay as Wine made them
// when it opened the port). Natively, every setting.
bool settings_given_back(const termios& after, const termios& before) {
    if (wine_program() == nullptr) {
        return serial_line::same_settings(after, before);
    }
    constexpr tcflag_t port = CSTOPB | CRTSCTS | CSIZE | PARENB | PARODD;
    return cfgetispeed(&after) == cfgetispeed(&before) &&
           cfgetospeed(&after) == cfgetospeed(&before) &&
           (after.c_cflag & port) == (before.c_cflag & port);
}

class RecorderLine : public EndToEnd {
  protected:
    serial_line::Pty sender_side;
    serial_line::Pty recorder_side;
    termios user_settings = {};
    std::string port;  // the name the recorder is given for its port
    pid_t terminal_holder = -1;

    void SetUp() override {
        sender_side = serial_line::open_pty();
        recorder_side = serial_line::open_pty();
        serial_line::set_user_settings(recorder_side.slave);
        ASSERT_EQ(tcgetattr(recorder_side.slave, &user_settings), 0);
        if (wine_program() != nullptr) {
            // Wine finds COM5 through this link in its prefix, each time a program opens it.
            const char* prefix = std::getenv("WINEPREFIX");
            ASSERT_NE(prefix, nullptr) << "WINEPREFIX must name the Wine prefix";
            const std::string link = std::string(prefix) + "/dosdevices/com5";
            std::error_code ignored;
            std::filesystem::remove(link, ignored);
            std::filesystem::create_symlink(recorder_side.path, link);
            port = "COM5";
            // The Wine server opens the port for the program without O_NOCTTY, and, leading a
            // session of its own with no terminal, takes it as its controlling terminal: the
            // line's hangup at the end of a row would then signal the server, which dumps its
            // objects and goes down under the next row. A session of the test's holds the
            // pseudo-terminal as its controlling terminal first.
            int ready[2];
            ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
            terminal_holder = fork();
            ASSERT_GE(terminal_holder, 0);
            if (terminal_holder == 0) {
                setsid();
                const char taken = open(recorder_side.path.c_str(), O_RDWR) >= 0 ? 1 : 0;
                if (write(ready[1], &taken, 1) != 1 || taken == 0) {
                    _exit(1);
                }
                ::pause();
                _exit(0);
            }
            close(ready[1]);
            char taken = 0;
            const ssize_t told = read(ready[0], &taken, 1);
            close(ready[0]);
            ASSERT_TRUE(told == 1 && taken == 1) << "no session holds " << recorder_side.path;
        } else {
            // A link in the test folder: the port's name in every row and line is the same.
            std::filesystem::create_symlink(recorder_side.path, path("cable"));
            port = "cable";
        }
    }

    void TearDown() override {
        serial_line::close_pty(sender_side);
        serial_line::close_pty(recorder_side);
        if (terminal_holder > 0) {
            kill(terminal_holder, SIGKILL);
            serial_line::reap(terminal_holder);
        }
    }

    // The recorder's command line for `arguments`, "{port}" replaced.
    std::vector<std::string> recorder(const std::vector<std::string>& arguments) const {
        std::vector<std::string> words;
        if (const char* exe = wine_program(); exe != nullptr) {
            words = {WINE, exe};
        } else {
            if (const char* wrapper = std::getenv("ROMTOOLS_TEST_WRAPPER"); wrapper != nullptr) {
                std::istringstream split(wrapper);
                for (std::string word; split >> word;) {
                    words.push_back(word);
                }
            }
            words.push_back(BLOKREC_PATH);
        }
        for (const std::string& argument : arguments) {
            words.push_back(replaced(argument, port));
        }
        return words;
    }

    serial_line::LineRun record(Sender sender, const Bytes& sent, const Fault& fault,
                                const std::vector<std::string>& arguments,
                                const RecorderStart& start = {},
                                std::function<void()> when_set_up = {}) {
        serial_line::LineSetup setup;
        switch (sender) {
            case Sender::NONE:
                break;
            case Sender::SX:
                setup.sender = {"sx", "-X", "sent.bin"};
                break;
            case Sender::SX_1K:
                setup.sender = {"sx", "-X", "-k", "sent.bin"};
                break;
            case Sender::PYTHON:
                setup.sender = {SENDER_PYTHON, XMODEM_SEND, "sent.bin", "4"};
                break;
        }
        if (sender != Sender::NONE) {
            put("sent.bin", sent);
        }
        setup.recorder = recorder(arguments);
        if (wine_program() != nullptr) {
            setup.environment = {"WINEDEBUG=-all"};
        }
        const std::string asan = "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1";
        if (!start.fail_call.empty()) {
            setup.environment = {std::string("LD_PRELOAD=") + FAIL_CALL,
                                 "ROMTOOLS_FAIL_CALL=" + start.fail_call, asan};
        }
        if (start.damaged_byte != 0) {
            setup.environment = {std::string("LD_PRELOAD=") + LINE_MARKS,
                                 "ROMTOOLS_DAMAGED_BYTE=" + std::to_string(start.damaged_byte),
                                 asan};
        }
        setup.directory = folder.path;
        setup.fault = fault;
        setup.file_size_limit = start.file_size_limit;
        setup.when_set_up = std::move(when_set_up);
        if (!start.removes.empty() || !start.appears.empty()) {
            // The user removes a file while the recorder waits, another program makes one.
            setup.when_set_up = [this, start] {
                if (!start.removes.empty()) {
                    std::filesystem::remove_all(path(start.removes));
                }
                if (!start.appears.empty()) {
                    put(start.appears, ANOTHER_PROGRAMS);
                }
            };
        }
        serial_line::LineRun run = serial_line::run_line(setup, sender_side, recorder_side);
        run.output = as_printed(run.output);
        EXPECT_EQ(without_exclusive_mode_notes(run.errors), "")
            << "blokrec wrote on standard error";
        if (run.set_up) {
            std::string why;
            EXPECT_TRUE(serial_line::is_raw_keeping_user_settings(run.during, &why))
                << why << ": " << serial_line::describe(run.during);
        }
        // The port has the settings back that the user gave it, unless the line is gone.
        if (fault.kind != Fault::CUT) {
            termios after{};
            EXPECT_EQ(tcgetattr(recorder_side.slave, &after), 0);
            EXPECT_TRUE(settings_given_back(after, user_settings))
                << "before: " << serial_line::describe(user_settings)
                << "\nafter:  " << serial_line::describe(after);
        }
        return run;
    }

    // Why the row cannot run here, or nothing.
    std::string cannot_run(Sender sender) const {
        const std::string missing = sender_missing(sender);
        if (!missing.empty()) {
            const char* ci = std::getenv("CI");
            if (ci != nullptr && std::string(ci) == "true") {
                ADD_FAILURE() << missing << ": under CI every row must run";
            }
        }
        return missing;
    }
};

class RecorderLineCase : public RecorderLine, public testing::WithParamInterface<RecorderCase> {};

TEST_P(RecorderLineCase, RunsAsItsRowSays) {
    const RecorderCase& c = GetParam();
    if (const std::string why = cannot_run(c.sender); !why.empty()) {
        GTEST_SKIP() << why;
    }
    if (c.start.reach == Reach::PLAIN_ONLY && (memory_checked() || wine_program() != nullptr)) {
        GTEST_SKIP() << "waits out the sender's 100 s: once in the plain builds is enough";
    }
    if (c.start.reach == Reach::NOT_WINE && wine_program() != nullptr) {
        GTEST_SKIP() << "POSIX only, or covered by shorter rows under Wine";
    }
    for (const Before& before : c.before) {
        const std::string at = path(before.name);
        switch (before.kind) {
            case Before::REGULAR:
                put(before.name, *before.bytes);
                break;
            case Before::FOLDER:
                ASSERT_TRUE(std::filesystem::create_directory(at)) << at;
                break;
            case Before::FIFO:
                ASSERT_EQ(mkfifo(at.c_str(), 0600), 0) << at;
                break;
            default:
                FAIL() << "no such kind of file in these rows";
        }
    }
    const bool preloads = !c.start.fail_call.empty() || c.start.damaged_byte != 0;
    if (preloads && (PROGRAMS_STATIC || wine_program() != nullptr)) {
        GTEST_SKIP() << "a static program loads no preloaded library; the debug, asan and "
                        "memcheck builds run this row";
    }
    const serial_line::LineRun line = record(c.sender, *c.sent, c.fault, c.arguments, c.start);
    EXPECT_EQ(line.output, replaced(c.output, port));
    EXPECT_EQ(line.status, c.status);
    for (const After& after : c.after) {
        const std::string name = replaced(after.name, port);
        if (after.present) {
            EXPECT_EQ(get(name), *after.bytes) << name;
        } else {
            EXPECT_FALSE(exists(name)) << name;
        }
    }
    for (const Before& before : c.before) {
        if (before.kind == Before::REGULAR) {
            EXPECT_EQ(get(before.name), *before.bytes) << before.name << " changed";
        }
    }
    // Nothing is left in the folder that the row does not name.
    for (const std::string& found : files_in(folder.path)) {
        const auto named = [&](const std::string& name) { return name == found; };
        const bool known = found == "cable" || found == "sent.bin" ||
                           std::any_of(c.before.begin(), c.before.end(),
                                       [&](const Before& b) { return named(b.name); }) ||
                           std::any_of(c.after.begin(), c.after.end(),
                                       [&](const After& a) { return a.present && named(a.name); });
        EXPECT_TRUE(known) << found << " was left in the folder";
    }
    const Bytes& wire = line.sent;
    switch (c.wire) {
        case Wire::ANY:
            break;
        case Wire::SILENT:
            EXPECT_EQ(wire, Bytes{}) << "the recorder touched the port";
            EXPECT_FALSE(line.set_up);
            break;
        case Wire::CANCELS: {
            // Once the port has its settings back, the terminal may echo what the sender still
            // says: ^X for a CAN, as two printable characters. The recorder's own control
            // bytes must end with two CAN.
            Bytes control;
            std::copy_if(
                wire.begin(), wire.end(), std::back_inserter(control),
                [](std::uint8_t byte) { return byte == 0x06 || byte == 0x15 || byte == 0x18; });
            EXPECT_TRUE(control.size() >= 2 && control[control.size() - 1] == 0x18 &&
                        control[control.size() - 2] == 0x18)
                << "the recorder did not end with CAN CAN";
            break;
        }
        case Wire::TEN_START_REQUESTS_THEN_CANCEL:
            EXPECT_EQ(wire, Bytes(10, 0x15) + Bytes(8, 0x18));
            break;
    }
    // The sender heard the ACK of its end of transmission.
    if (c.status == 0) {
        EXPECT_EQ(line.sender_status, 0) << line.sender_errors;
    }
    if (c.tester && line.status == 0) {
        const auto joined = run(Program::BLOKJOIN, {"cap", "rom.bin"});
        EXPECT_EQ(joined.status, 0);
        EXPECT_EQ(get("rom.bin"), *c.sent);
        const auto checked = EndToEnd::run(*c.tester, {"rom.bin"});
        EXPECT_EQ(checked.output, *c.tester == Program::BRONTAL
                                      ? BRONTAL_BANNER + UNPACKING + BRONTAL_ROM_OK
                                      : QUENDRELL_BANNER + UNPACKING + QUENDRELL_ROM_OK);
        EXPECT_EQ(checked.status, 0);
    }
}

std::string row_name(const testing::TestParamInfo<RecorderCase>& row) {
    return row.param.name;
}

INSTANTIATE_TEST_SUITE_P(Blokrec, RecorderLineCase, testing::ValuesIn(cases()), row_name);

// Nothing fills a closed standard output (no null device, no room for a pipe under a limit of
// three open files): nothing is opened, so that no port or capture takes its place.
TEST_F(RecorderLine, CannotFillAClosedOutput) {
    if (PROGRAMS_STATIC || wine_program() != nullptr || memory_checked()) {
        GTEST_SKIP() << "a preloaded library and a limit of open files: the debug build runs this";
    }
    fixtures::RunOptions options;
    options.directory = folder.path;
    options.closed_stream = 1;
    options.open_files_limit = 3;
    options.environment = {std::string("LD_PRELOAD=") + FAIL_CALL,
                           "ROMTOOLS_FAIL_CALL=open:/dev/null:1:EACCES"};
    const auto result = fixtures::run_program(BLOKREC_PATH, {port, "cap"}, options);
    EXPECT_EQ(result.errors, "");
    EXPECT_EQ(result.status, 2);
    EXPECT_FALSE(exists("cap.partial"));
    termios after{};
    ASSERT_EQ(tcgetattr(recorder_side.slave, &after), 0);
    EXPECT_TRUE(serial_line::same_settings(after, user_settings));
}

// A port that another program holds locked is refused, root or not (the exclusive mode of a
// terminal does not stop root; the lock does), and nothing is sent down its line.
TEST_F(RecorderLine, PortLockedByAnotherProgramIsRefused) {
    if (wine_program() != nullptr) {
        GTEST_SKIP() << "a POSIX lock";
    }
    fixtures::RunOptions options;
    options.directory = folder.path;
    fixtures::RunResult result;
    {
        const HeldFile held(recorder_side.path, true);
        result = fixtures::run_program(BLOKREC_PATH, {port, "cap"}, options);
    }
    EXPECT_EQ(result.output, "Error: Port cable is in use !\n");
    EXPECT_EQ(without_exclusive_mode_notes(result.errors), "");
    EXPECT_EQ(result.status, 1);
    EXPECT_FALSE(exists("cap.partial"));
    termios after{};
    ASSERT_EQ(tcgetattr(recorder_side.slave, &after), 0);
    EXPECT_TRUE(serial_line::same_settings(after, user_settings));
    std::uint8_t sent[16];
    EXPECT_EQ(read(recorder_side.master, sent, sizeof sent), -1) << "the recorder wrote to it";
}

// A second recorder on a port that one holds is refused, and the first goes on undisturbed.
TEST_F(RecorderLine, PortInUseIsRefused) {
    if (const std::string why = cannot_run(Sender::SX); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const Bytes two = data_of(2);
    fixtures::RunResult second;
    const auto try_second = [&] {
        fixtures::RunOptions options;
        options.directory = folder.path;
        if (const char* exe = wine_program(); exe != nullptr) {
            options.environment = {"WINEDEBUG=-all"};
            second = fixtures::run_program(WINE, {exe, port, "cap2"}, options);
        } else {
            // Under a wrapper, run_program puts it in front by itself.
            second = fixtures::run_program(BLOKREC_PATH, {port, "cap2"}, options);
        }
    };
    const auto first = record(Sender::SX, two, {}, {"{port}", "cap"}, {}, try_second);
    EXPECT_EQ(as_printed(second.output), replaced("Error: Port {port} is in use !\n", port));
    EXPECT_EQ(without_exclusive_mode_notes(second.errors), "");
    EXPECT_EQ(second.status, 1);
    EXPECT_FALSE(exists("cap2.partial"));
    EXPECT_EQ(first.output,
              replaced(WAITING, port) + received(0, 2) + "Saved cap: 2 blocks = 00100h = 0KB\n");
    EXPECT_EQ(first.status, 0);
    EXPECT_EQ(get("cap"), fixtures::capture_of(two));
}

}  // namespace
