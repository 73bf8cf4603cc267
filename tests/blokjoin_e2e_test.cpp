// blokjoin from the outside: exact output, exit status and the image it writes.
#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "e2e.hpp"

namespace {

using namespace e2e;

// Distinct data for every block, so that a misplaced block shows.
Bytes data_of(std::size_t blocks, std::uint8_t seed = 0) {
    Bytes data(128 * blocks);
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<std::uint8_t>((i * 31 + seed + i / 128) & 0xFF);
    }
    return data;
}

Bytes capture(std::size_t blocks, std::uint8_t seed = 0) {
    return fixtures::capture_of(data_of(blocks, seed));
}

Bytes first_bytes(const Bytes& bytes, std::size_t count) {
    return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(count));
}

Bytes with_byte(Bytes bytes, std::size_t at, std::uint8_t value) {
    bytes[at] = value;
    return bytes;
}

// Two blocks, the second with its checksum one too high.
Bytes bad_second_checksum() {
    Bytes bytes = capture(2);
    bytes[263] = static_cast<std::uint8_t>(bytes[263] + 1);
    return bytes;
}

const std::string SYNTAX = "Syntax: Blokjoin source [source ...] destination\n";

std::vector<Case> cases() {
    const Program J = Program::BLOKJOIN;
    const Bytes two = capture(2);
    const Bytes one = capture(1, 99);
    const Bytes wrapped_two = fixtures::wrapped(two);
    std::vector<Case> all = {
        {"OneSource",
         J,
         {file("cap1.cap", two)},
         {"cap1.cap", "out.bin"},
         progress(0, 3) + "ROM size = 00100h = 0KB\n",
         0,
         {is("out.bin", data_of(2))}},
        {"TwoSourcesRunOn",
         J,
         {file("cap1.cap", two), file("cap2.cap", one)},
         {"cap1.cap", "cap2.cap", "out.bin"},
         progress(0, 3) + progress(0x100, 2) + "ROM size = 00180h = 0KB\n",
         0,
         {is("out.bin", data_of(2) + data_of(1, 99))}},
        {"SameSourceTwice",
         J,
         {file("cap1.cap", two)},
         {"cap1.cap", "cap1.cap", "out.bin"},
         progress(0, 3) + progress(0x100, 3) + "ROM size = 00200h = 0KB\n",
         0,
         {is("out.bin", data_of(2) + data_of(2))}},
        {"BlockNumbersWrap",
         J,
         {file("cap1.cap", later([] { return capture(257); }))},
         {"cap1.cap", "out.bin"},
         progress(0, 258) + "ROM size = 08080h = 32KB\n",
         0,
         {is("out.bin", later([] { return data_of(257); }))}},
        {"FullRomSizeLine",
         J,
         {file("a.cap", later([] { return capture(2048, 1); })),
          file("b.cap", later([] { return fixtures::wrapped(capture(2048, 2)); }))},
         {"a.cap", "b.cap", "rom.bin"},
         progress(0, 2049) + progress(0x40000, 2049) + "ROM size = 80000h = 512KB\n",
         0,
         {is("rom.bin", later([] { return data_of(2048, 1) + data_of(2048, 2); }))}},
        {"EmptySource",
         J,
         {file("cap1.cap", {})},
         {"cap1.cap", "out.bin"},
         progress(0, 1) + "ROM size = 00000h = 0KB\n",
         0,
         {is("out.bin", {})}},

        // Faults end the source with a message; what the faulty block delivered stays.
        {"EndOfTransmission",
         J,
         {file("cap1.cap", two + Bytes{0x04})},
         {"cap1.cap", "out.bin"},
         progress(0, 3) + "CAP1.CAP: No SOH\n",
         3,
         {is("out.bin", data_of(2))}},
        {"LoneStartByte",
         J,
         {file("cap1.cap", two + Bytes{0x01})},
         {"cap1.cap", "out.bin"},
         progress(0, 3) + "CAP1.CAP: EOF at Block No.\n",
         3,
         {is("out.bin", data_of(2))}},
        {"BlockSentTwice",
         J,
         {file("cap1.cap", first_bytes(two, 132) + first_bytes(two, 132))},
         {"cap1.cap", "out.bin"},
         progress(0, 2) + "CAP1.CAP: Got 1 instead of 2 Block No\n",
         3,
         {is("out.bin", data_of(1))}},
        {"CutAtInvertedNumber",
         J,
         {file("cap1.cap", two + Bytes{0x01, 0x03})},
         {"cap1.cap", "out.bin"},
         progress(0, 3) + "CAP1.CAP: EOF at Inv. Block No.\n",
         3,
         {is("out.bin", data_of(2))}},
        {"WrongInvertedNumber",
         J,
         {file("cap1.cap", with_byte(two, 134, 0x00))},
         {"cap1.cap", "out.bin"},
         progress(0, 2) + "CAP1.CAP: Got 0 instead of 253 Inv. Block No\n",
         3,
         {is("out.bin", data_of(1))}},
        {"CutInData",
         J,
         {file("cap1.cap", first_bytes(two, 132 + 3 + 57))},
         {"cap1.cap", "out.bin"},
         progress(0, 2) + "CAP1.CAP: EOF at Databyte 57\n",
         3,
         {is("out.bin", first_bytes(data_of(2), 128 + 57))}},
        {"CutAtFirstDataByte",
         J,
         {file("cap1.cap", first_bytes(two, 3))},
         {"cap1.cap", "out.bin"},
         progress(0, 1) + "CAP1.CAP: EOF at Databyte 0\n",
         3,
         {is("out.bin", {})}},
        {"CutAtChecksum",
         J,
         {file("cap1.cap", first_bytes(two, 263))},
         {"cap1.cap", "out.bin"},
         progress(0, 2) + "CAP1.CAP: EOF at checksum\n",
         3,
         {is("out.bin", data_of(2))}},
        {"WrongChecksum",
         J,
         {file("cap1.cap", with_byte(two, 263, static_cast<std::uint8_t>(two[263] + 1)))},
         {"cap1.cap", "out.bin"},
         progress(0, 2) + "CAP1.CAP: Got " + std::to_string((two[263] + 1) & 0xFF) +
             " instead of " + std::to_string(two[263]) + " as checksum\n",
         3,
         {is("out.bin", data_of(2))}},
        {"FaultStopsTheSourcesAfterIt",
         J,
         {file("cap1.cap", two + Bytes{0x04})},
         {"cap1.cap", "missing2.cap", "missing3.cap", "out.bin"},
         progress(0, 3) + "CAP1.CAP: No SOH\n",
         3,
         {is("out.bin", data_of(2))}},

        // The object header and the limit of its string.
        {"WrappedCapture",
         J,
         {file("cap1.cap", wrapped_two)},
         {"cap1.cap", "out.bin"},
         progress(0, 3) + "ROM size = 00100h = 0KB\n",
         0,
         {is("out.bin", data_of(2))}},
        {"JunkPastTheStringIgnored",
         J,
         {file("cap1.cap", wrapped_two + capture(1, 5))},
         {"cap1.cap", "out.bin"},
         progress(0, 3) + "ROM size = 00100h = 0KB\n",
         0,
         {is("out.bin", data_of(2))}},
        {"EmptyString",
         J,
         {file("cap1.cap", fixtures::wrapped({}) + two)},
         {"cap1.cap", "out.bin"},
         progress(0, 1) + "ROM size = 00000h = 0KB\n",
         0,
         {is("out.bin", {})}},
        {"OtherObjectReadFromOffset13",
         J,
         {file("cap1.cap", fixtures::wrapped(two, 0x02A4E))},
         {"cap1.cap", "out.bin"},
         progress(0, 3) + "ROM size = 00100h = 0KB\n",
         0,
         {is("out.bin", data_of(2))}},
        {"ShortFileIsBare",
         J,
         {file("cap1.cap", Bytes{'H', 'P', 'H', 'P'})},
         {"cap1.cap", "out.bin"},
         progress(0, 1) + "CAP1.CAP: No SOH\n",
         3,
         {is("out.bin", {})}},
        {"WrappedAndBareJoin",
         J,
         {file("a.cap", wrapped_two), file("b.cap", one)},
         {"a.cap", "b.cap", "out.bin"},
         progress(0, 3) + progress(0x100, 2) + "ROM size = 00180h = 0KB\n",
         0,
         {is("out.bin", data_of(2) + data_of(1, 99))}},

        // Files that cannot be had.
        {"NoArguments", J, {}, {}, SYNTAX, 4},
        {"OneArgument", J, {file("cap1.cap", two)}, {"cap1.cap"}, SYNTAX, 4},
        {"MissingSecondSource",
         J,
         {file("cap1.cap", two), file("cap3.cap", one)},
         {"cap1.cap", "Missing.cap", "cap3.cap", "out.bin"},
         progress(0, 3) + "Error: Unable to open file MISSING.CAP !\n",
         1,
         {is("out.bin", data_of(2))}},
        {"ExistingDestinationEmptied",
         J,
         {file("out.bin", Bytes(500, 0xEE))},
         {"nothing.cap", "out.bin"},
         "Error: Unable to open file NOTHING.CAP !\n",
         1,
         {is("out.bin", {})}},
        {"AFolderIsNoCapture",
         J,
         {folder("dump")},
         {"dump", "out.bin"},
         "Error: Unable to open file DUMP !\n",
         1,
         {is("out.bin", {})}},
        {"DestinationFolderMissing",
         J,
         {file("cap1.cap", two)},
         {"cap1.cap", "no/out.bin"},
         "Error: Unable to overwrite file NO/OUT.BIN !\n",
         2},
        {"DestinationIsASource",
         J,
         {file("cap1.cap", two)},
         {"cap1.cap", "./cap1.cap"},
         "Error: Unable to overwrite file ./CAP1.CAP !\n",
         2},
        // A source that is no recording (a damaged one, say) is still never the destination.
        {"DestinationIsASourceThatBeginsAsNoCapture",
         J,
         {file("cap1.cap", Bytes{0x04} + two)},
         {"cap1.cap", "./cap1.cap"},
         "Error: Unable to overwrite file ./CAP1.CAP !\n",
         2},
        {"DestinationIsAHardLinkToASource",
         J,
         {file("cap1.cap", two), hard_link("hard.bin", "cap1.cap")},
         {"cap1.cap", "hard.bin"},
         "Error: Unable to overwrite file HARD.BIN !\n",
         2},
        // A destination that does not exist yet, also named as a capture: once created it would
        // be read back as one, its own output. It is refused, and no file is left behind.
        {"ANewDestinationAlsoNamedAsASource",
         J,
         {file("a.cap", two)},
         {"a.cap", "new.bin", "new.bin"},
         "Error: Unable to overwrite file NEW.BIN !\n",
         2,
         {absent("new.bin")}},
        {"ANewDestinationAlsoNamedAsASourceByAnotherPath",
         J,
         {file("a.cap", two)},
         {"a.cap", "new.bin", "./new.bin"},
         "Error: Unable to overwrite file ./NEW.BIN !\n",
         2,
         {absent("new.bin")}},
        // A recording is never replaced: `blokjoin *.cap` names the last capture as the image.
        {"DestinationIsABareRecording",
         J,
         {file("a.cap", two), file("b.cap", one)},
         {"a.cap", "b.cap"},
         "Error: Unable to overwrite file B.CAP !\n",
         2},
        {"DestinationIsAWrappedRecording",
         J,
         {file("a.cap", two), file("b.cap", wrapped_two)},
         {"a.cap", "b.cap"},
         "Error: Unable to overwrite file B.CAP !\n",
         2},
        {"DestinationIsARecordingCutAfterThreeBytes",
         J,
         {file("a.cap", two), file("b.cap", first_bytes(one, 3))},
         {"a.cap", "b.cap"},
         "Error: Unable to overwrite file B.CAP !\n",
         2},
        {"DestinationIsAnotherObject",
         J,
         {file("a.cap", two), file("b.obj", fixtures::wrapped(two, 0x02A4E))},
         {"a.cap", "b.obj"},
         "Error: Unable to overwrite file B.OBJ !\n",
         2},
        {"DestinationAnOldImageIsReplaced",
         J,
         {file("a.cap", two), file("rom.bin", data_of(3, 7))},
         {"a.cap", "rom.bin"},
         progress(0, 3) + "ROM size = 00100h = 0KB\n",
         0,
         {is("rom.bin", data_of(2))}},
        {"DestinationThatStartsAtALaterBlockIsReplaced",
         J,
         {file("a.cap", one), file("rom.bin", Bytes(two.begin() + 132, two.end()))},
         {"a.cap", "rom.bin"},
         progress(0, 2) + "ROM size = 00080h = 0KB\n",
         0,
         {is("rom.bin", data_of(1, 99))}},
        {"DestinationOfTwoStartBytesIsReplaced",
         J,
         {file("a.cap", one), file("rom.bin", Bytes{0x01, 0x01})},
         {"a.cap", "rom.bin"},
         progress(0, 2) + "ROM size = 00080h = 0KB\n",
         0,
         {is("rom.bin", data_of(1, 99))}},
        {"DestinationHeldByATester",
         J,
         {file("cap1.cap", two), held(file("rom.bin", Bytes(64, 0x21)), false)},
         {"cap1.cap", "rom.bin"},
         "Error: Unable to overwrite file ROM.BIN !\n",
         2},

        // Names in any script, as typed; only the ASCII letters are upper-cased in messages,
        // and the bytes just past 'z' stay as they are.
        {"BracesBarAndTildeStay",
         J,
         {},
         {"a{|}~z.cap", "out.bin"},
         "Error: Unable to open file A{|}~Z.CAP !\n",
         1,
         {is("out.bin", {})}},
        {"GreekCaptureJapaneseImage",
         J,
         {file("κώδικας.cap", two)},
         {"κώδικας.cap", "ロム.bin"},
         progress(0, 3) + "ROM size = 00100h = 0KB\n",
         0,
         {is("ロム.bin", data_of(2))}},
        {"AGreekNameKeepsItsLetters",
         J,
         {file("κώδικας.cap", two + Bytes{0x04})},
         {"κώδικας.cap", "ロム.bin"},
         progress(0, 3) + "κώδικας.CAP: No SOH\n",
         3,
         {is("ロム.bin", data_of(2))}},
        {"AMissingJapaneseName",
         J,
         {},
         {"ロム.cap", "out.bin"},
         "Error: Unable to open file ロム.CAP !\n",
         1,
         {is("out.bin", {})}},

    };
#ifndef _WIN32
    // Devices, pipes, links and file modes as POSIX systems have them.
    std::vector<Case> posix = {
        {"DestinationFull",
         J,
         {file("cap1.cap", capture(40))},
         {"cap1.cap", "/dev/full"},
         progress(0, 41) + "Error: Unable to write file /DEV/FULL !\n",
         2},
        // More image than one staging buffer: the first write already fails.
        {"DestinationFullWithDataStaged",
         J,
         {file("cap1.cap", later([] { return capture(2100, 4); }))},
         {"cap1.cap", "/dev/full"},
         progress(0, 2101) + "Error: Unable to write file /DEV/FULL !\n",
         2},
        {"DestinationFullAfterFault",
         J,
         {file("cap1.cap", two + Bytes{0x04})},
         {"cap1.cap", "/dev/full"},
         progress(0, 3) + "CAP1.CAP: No SOH\nError: Unable to write file /DEV/FULL !\n",
         2},
        {"DestinationIsASymlinkToARecording",
         J,
         {file("a.cap", two), file("b.cap", one), soft_link("rom.bin", "b.cap")},
         {"a.cap", "rom.bin"},
         "Error: Unable to overwrite file ROM.BIN !\n",
         2},
        // Only a regular file is looked into: a recording passing through a pipe is not read to
        // find out what it is, and the pipe is written as it is.
        {"DestinationAPipeCarryingARecording",
         J,
         {file("a.cap", two)},
         {"a.cap", "/dev/stdin"},
         progress(0, 3) + "ROM size = 00100h = 0KB\n",
         0,
         {},
         {.input = {one.begin(), one.end()}}},
        // A character device as a source is a stream of its own, never the destination: the
        // null device gives an empty capture.
        {"ANullDeviceAsASource",
         J,
         {file("out.bin", {0xEE})},
         {"/dev/null", "out.bin"},
         progress(0, 1) + "ROM size = 00000h = 0KB\n",
         0,
         {is("out.bin", {})}},
        // A FIFO named as a source and as the destination would wait for itself for ever.
        {"DestinationIsTheSourceFifo",
         J,
         {fifo("ff")},
         {"ff", "ff"},
         "Error: Unable to overwrite file FF !\n",
         2},
        {"DestinationIsASymlinkToTheSourceFifo",
         J,
         {file("a.cap", two), fifo("ff"), soft_link("link", "ff")},
         {"a.cap", "ff", "link"},
         "Error: Unable to overwrite file LINK !\n",
         2},
        {"DestinationIsASymlinkToASource",
         J,
         {file("cap1.cap", two), soft_link("soft.bin", "cap1.cap")},
         {"cap1.cap", "soft.bin"},
         "Error: Unable to overwrite file SOFT.BIN !\n",
         2},
        {"ANewDestinationAlsoNamedAsASourceThroughALink",
         J,
         {file("a.cap", two), folder("d"), soft_link("l", "d")},
         {"a.cap", "d/new.bin", "l/new.bin"},
         "Error: Unable to overwrite file L/NEW.BIN !\n",
         2,
         {absent("d/new.bin")}},
        // With as many files open as it may hold, the program cannot open a capture that is
        // fine: the message says what failed.
        {"NoFileHandleLeftForACapture",
         J,
         {file("cap1.cap", two), file("out.bin", {0xEE})},
         {"cap1.cap", "out.bin"},
         "Error: Unable to open file CAP1.CAP: too many open files !\n",
         1,
         {is("out.bin", {})},
         {.open_files_limit = 4}},
        // A device is one file for the whole system: another program's lock on it is no reason
        // to fail. Only a shared lock is taken here, so that tests running side by side do not
        // stand in each other's way.
        {"DestinationTheNullDeviceThatOthersLock",
         J,
         {file("cap1.cap", two), locked("/dev/null", false)},
         {"cap1.cap", "/dev/null"},
         progress(0, 3) + "ROM size = 00100h = 0KB\n",
         0},
        {"ADestinationInAReadOnlyFolder",
         J,
         {file("a.cap", fixtures::capture_of(Bytes(128, 1))), folder("locked", 0555)},
         {"a.cap", "locked/out.bin"},
         "Error: Unable to overwrite file LOCKED/OUT.BIN !\n",
         2,
         {},
         {.unprivileged = true}},
        // Linux only: its /proc/self/mem opens as a file and cannot be read at offset 0.
        {"AReadErrorIsNoEndOfFile",
         J,
         {},
         {"/proc/self/mem", "out.bin"},
         progress(0, 1) + "/PROC/SELF/MEM: Read error\n",
         3,
         {is("out.bin", {})}},
        {"AReadErrorOverAnExistingImage",
         J,
         {file("out.bin", Bytes(500, 0xEE))},
         {"/proc/self/mem", "out.bin"},
         progress(0, 1) + "/PROC/SELF/MEM: Read error\n",
         3,
         {is("out.bin", {})}},
        // A destination that holds bytes the user may write but not read may be a recording: it
        // is refused as one, and stays. One that holds nothing is no recording.
        {"ADestinationThatCannotBeReadIsKept",
         J,
         {file("a.cap", two), with_mode(file("out.bin", one), 0222)},
         {"a.cap", "out.bin"},
         "Error: Unable to overwrite file OUT.BIN !\n",
         2,
         {},
         {.unprivileged = true}},
        {"AnEmptyDestinationThatCannotBeReadIsReplaced",
         J,
         {file("a.cap", two), with_mode(file("out.bin", {}), 0222)},
         {"a.cap", "out.bin"},
         progress(0, 3) + "ROM size = 00100h = 0KB\n",
         0,
         {is("out.bin", data_of(2))},
         {.unprivileged = true}},
        {"AHugeFileOfZerosEndsAtOnce",
         J,
         {sparse("zeros.cap", 1ull << 30, 0)},
         {"zeros.cap", "out.bin"},
         progress(0, 1) + "ZEROS.CAP: No SOH\n",
         3,
         {is("out.bin", {})}},

        // A pipe gives exactly what the same bytes give in a file: the probe's 13 bytes are not
        // lost, and a wrapped string keeps its limit.
        {"StandardInputBare",
         J,
         {},
         {"/dev/stdin", "out.bin"},
         progress(0, 3) + "ROM size = 00100h = 0KB\n",
         0,
         {is("out.bin", data_of(2))},
         {.input = {two.begin(), two.end()}}},
        {"StandardInputWrapped",
         J,
         {},
         {"/dev/stdin", "out.bin"},
         progress(0, 3) + "ROM size = 00100h = 0KB\n",
         0,
         {is("out.bin", data_of(2))},
         {.input =
              [&] {
                  const Bytes bytes = wrapped_two + Bytes{0x04};
                  return std::string(bytes.begin(), bytes.end());
              }()}},
        {"StandardInputCut",
         J,
         {},
         {"/dev/stdin", "out.bin"},
         progress(0, 3) + "/DEV/STDIN: EOF at Inv. Block No.\n",
         3,
         {is("out.bin", data_of(2))},
         {.input =
              [&] {
                  const Bytes bytes = two + Bytes{0x01, 0x03};
                  return std::string(bytes.begin(), bytes.end());
              }()}},
        {"StandardInputShort",
         J,
         {},
         {"/dev/stdin", "out.bin"},
         progress(0, 1) + "/DEV/STDIN: EOF at Inv. Block No.\n",
         3,
         {is("out.bin", {})},
         {.input = "\x01\x01"}},
        {"StandardInputOverAnExistingImage",
         J,
         {file("out.bin", Bytes(500, 0xEE))},
         {"/dev/stdin", "out.bin"},
         progress(0, 3) + "ROM size = 00100h = 0KB\n",
         0,
         {is("out.bin", data_of(2))},
         {.input = {two.begin(), two.end()}}},
        {"StandardInputClosed",
         J,
         {},
         {"/dev/stdin", "out.bin"},
         progress(0, 1) + "ROM size = 00000h = 0KB\n",
         0,
         {is("out.bin", {})},
         {.closed_stream = 0}},
    };
    all.insert(all.end(), posix.begin(), posix.end());
#endif
    return all;
}

INSTANTIATE_TEST_SUITE_P(Blokjoin, EndToEndCase, testing::ValuesIn(cases()), case_name);

// A live source whose writer has sent `bytes` and keeps it open, as a sender on a live line
// does, until the test ends it or 20 seconds have passed. With `pause_at`, the writer sends
// that many bytes, pauses a fifth of a second, then sends the rest: a block that arrives in
// pieces. POSIX: a FIFO that the writer opens
// for reading and writing, which never waits for the other side on Linux, and reads nothing.
// Windows: a named pipe that the writer serves.
class LiveSource {
  public:
    LiveSource([[maybe_unused]] const std::string& folder, const Bytes& bytes,
               std::size_t pause_at = 0) {
        const std::size_t first = pause_at != 0 ? pause_at : bytes.size();
#ifdef _WIN32
        static int count = 0;
        name_ = "\\\\.\\pipe\\romtools-live-" + std::to_string(GetCurrentProcessId()) + "-" +
                std::to_string(++count);
        pipe_ = CreateNamedPipeA(name_.c_str(), PIPE_ACCESS_OUTBOUND | FILE_FLAG_OVERLAPPED,
                                 PIPE_TYPE_BYTE | PIPE_WAIT, 1, 1 << 16, 0, 0, nullptr);
        EXPECT_NE(pipe_, INVALID_HANDLE_VALUE) << name_;
        // Listening before the program starts: a pipe that nobody listens on cannot be opened.
        connected_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        connecting_.hEvent = connected_;
        if (!ConnectNamedPipe(pipe_, &connecting_)) {
            EXPECT_TRUE(GetLastError() == ERROR_IO_PENDING ||
                        GetLastError() == ERROR_PIPE_CONNECTED);
            if (GetLastError() == ERROR_PIPE_CONNECTED) {
                SetEvent(connected_);
            }
        }
        writer_ = std::thread([this, bytes, first] {
            const auto send = [this](const std::uint8_t* data, std::size_t size) {
                OVERLAPPED writing{};
                writing.hEvent = connected_;
                ResetEvent(connected_);
                DWORD written = 0;
                if (!WriteFile(pipe_, data, static_cast<DWORD>(size), nullptr, &writing)) {
                    GetOverlappedResult(pipe_, &writing, &written, TRUE);
                }
            };
            // A program that never opens the pipe must not hold the test for ever.
            if (WaitForSingleObject(connected_, 20000) == WAIT_OBJECT_0) {
                send(bytes.data(), first);
                if (first < bytes.size()) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(200));
                    send(bytes.data() + first, bytes.size() - first);
                }
            }
            hold_open();
            CloseHandle(pipe_);
            CloseHandle(connected_);
        });
#else
        name_ = "live.cap";
        const std::string path = folder + "/" + name_;
        EXPECT_EQ(mkfifo(path.c_str(), 0600), 0) << path;
        fd_ = open(path.c_str(), O_RDWR | O_CLOEXEC);
        EXPECT_GE(fd_, 0) << path;
        EXPECT_EQ(write(fd_, bytes.data(), first), static_cast<ssize_t>(first));
        writer_ = std::thread([this, bytes, first] {
            if (first < bytes.size()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                const std::size_t rest = bytes.size() - first;
                EXPECT_EQ(write(fd_, bytes.data() + first, rest), static_cast<ssize_t>(rest));
            }
            hold_open();
            close(fd_);
        });
#endif
    }
    ~LiveSource() {
        end();
    }
    LiveSource(const LiveSource&) = delete;
    LiveSource& operator=(const LiveSource&) = delete;

    // The name by which the program opens it.
    const std::string& name() const {
        return name_;
    }

    // Closes the writer's end; true when it was still open, that is when the reader did not
    // wait for it to close.
    bool end() {
        if (writer_.joinable()) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                end_ = true;
            }
            ended_.notify_one();
            writer_.join();
        }
        return !closed_by_timeout_;
    }

  private:
    void hold_open() {
        std::unique_lock<std::mutex> lock(mutex_);
        closed_by_timeout_ =
            !ended_.wait_for(lock, std::chrono::seconds(20), [this] { return end_; });
    }

    std::string name_;
#ifdef _WIN32
    HANDLE pipe_ = INVALID_HANDLE_VALUE;
    HANDLE connected_ = nullptr;
    OVERLAPPED connecting_{};
#else
    int fd_ = -1;
#endif
    std::thread writer_;
    std::mutex mutex_;
    std::condition_variable ended_;
    bool end_ = false;
    bool closed_by_timeout_ = false;
};

struct LiveRow {
    std::string name;
    Bytes sent;          // the writer keeps the source open after these
    std::string output;  // "NAME" stands for the source's name as messages show it
    int status;
    Bytes image;
    std::size_t pause_at = 0;  // where the writer pauses, or 0
    friend void PrintTo(const LiveRow& row, std::ostream* os) { *os << row.name; }
};

class BlokjoinLive : public EndToEnd, public testing::WithParamInterface<LiveRow> {};

// A live source ends where the recording says, never where the writer closes the line: at the
// end of a wrapped string, or at a byte that rules the object header out.
TEST_P(BlokjoinLive, EndsWithoutWaitingForTheWriter) {
    const LiveRow& row = GetParam();
    LiveSource live(folder.path, row.sent, row.pause_at);
    const auto result = run(Program::BLOKJOIN, {live.name(), "out.bin"});
    EXPECT_TRUE(live.end()) << "blokjoin waited for the writer to close";
    std::string expected = row.output;
    if (const auto at = expected.find("NAME"); at != std::string::npos) {
        std::string shown = live.name();
        for (char& c : shown) {
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        expected.replace(at, 4, shown);
    }
    EXPECT_EQ(result.output, expected);
    EXPECT_EQ(result.status, row.status);
    EXPECT_EQ(get("out.bin"), row.image);
}

INSTANTIATE_TEST_SUITE_P(
    Blokjoin, BlokjoinLive,
    testing::Values(LiveRow{"AWrappedCaptureEndsAtItsString", fixtures::wrapped(capture(4)),
                            progress(0, 5) + "ROM size = 00200h = 0KB\n", 0, data_of(4)},
                    LiveRow{"AnEmptyStringEndsAtOnce",
                            fixtures::wrapped({}),
                            progress(0, 1) + "ROM size = 00000h = 0KB\n",
                            0,
                            {}},
                    LiveRow{"AFirstByteThatIsNoHeaderGoesToBlocks",
                            Bytes{0x04},
                            progress(0, 1) + "NAME: No SOH\n",
                            3,
                            {}},
                    LiveRow{"AHeaderThatBreaksOffGoesToBlocks",
                            Bytes{'H', 'P', 'H', 'P', '4', 0x04},
                            progress(0, 1) + "NAME: No SOH\n",
                            3,
                            {}},
                    LiveRow{"ABareCaptureThenEndOfTransmission", capture(2) + Bytes{0x04},
                            progress(0, 3) + "NAME: No SOH\n", 3, data_of(2)},
                    // A block in two pieces goes through the byte-by-byte reading.
                    LiveRow{"AWrappedCaptureInPieces", fixtures::wrapped(capture(2)),
                            progress(0, 3) + "ROM size = 00100h = 0KB\n", 0, data_of(2),
                            13 + 132 + 70},
                    LiveRow{"ABadChecksumInPieces", bad_second_checksum(),
                            progress(0, 2) + "NAME: Got " +
                                std::to_string(bad_second_checksum()[263]) + " instead of " +
                                std::to_string(capture(2)[263]) + " as checksum\n",
                            3, data_of(2), 132 + 70}),
    [](const testing::TestParamInfo<LiveRow>& live) { return live.param.name; });

#ifndef _WIN32
class Blokjoin : public EndToEnd {};

TEST_F(Blokjoin, AFifoSourceIsReadWhole) {
    ASSERT_EQ(mkfifo(path("pipe.cap").c_str(), 0600), 0);
    const Bytes object = fixtures::wrapped(capture(3)) + Bytes(50, 0x1A);
    std::thread writer([&] {
        std::FILE* fifo = std::fopen(path("pipe.cap").c_str(), "wb");
        if (fifo != nullptr) {
            std::fwrite(object.data(), 1, object.size(), fifo);
            std::fclose(fifo);
        }
    });
    const auto result = run(Program::BLOKJOIN, {"pipe.cap", "out.bin"});
    writer.join();
    EXPECT_EQ(result.output, progress(0, 4) + "ROM size = 00180h = 0KB\n");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(get("out.bin"), data_of(3));
}

TEST_F(Blokjoin, ALiveSourceIsCheckedAsItArrivesAndEndsAtItsFault) {
    if (fixtures::run_under_wrapper()) {
        GTEST_SKIP() << "runs the program directly, to read its output as it comes";
    }
    // A sender that sends block after block, then its end-of-transmission byte, and then keeps
    // the line open: each progress line shows as its block arrives, not when 256 KiB have, and
    // the fault at the last byte ends the run while the writer still holds the FIFO.
    ASSERT_EQ(mkfifo(path("live.cap").c_str(), 0600), 0);
    const std::string live = path("live.cap");
    fixtures::Running blokjoin =
        fixtures::start_program(BLOKJOIN_PATH, "blokjoin", {live, path("out.bin")});
    std::FILE* sender = std::fopen(live.c_str(), "wb");
    ASSERT_NE(sender, nullptr);
    const Bytes three = capture(3);
    for (std::size_t block = 0; block < 3; ++block) {
        std::fwrite(three.data() + 132 * block, 1, 132, sender);
        std::fflush(sender);
        EXPECT_TRUE(fixtures::wait_for_output(blokjoin, progress(0, block + 2))) << blokjoin.seen;
    }
    std::fputc(0x04, sender);
    std::fflush(sender);
    EXPECT_TRUE(fixtures::wait_for_output(blokjoin, "LIVE.CAP: No SOH\n")) << blokjoin.seen;
    const int status = fixtures::finish_program(blokjoin);
    std::fclose(sender);
    EXPECT_EQ(status, 3) << "still waiting for the writer, or another status";
    std::string shown = live;
    for (char& c : shown) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    EXPECT_EQ(blokjoin.seen, progress(0, 4) + shown + ": No SOH\n");
    EXPECT_EQ(get("out.bin"), data_of(3));
}
#endif

}  // namespace
