// Faults that only a failing system reaches, forced one system call at a time by a preloaded
// library (tests/fail_call.cpp): a read error inside a block, a close or truncation that fails,
// a file that cannot be measured, a call interrupted by a signal, a file that shrinks between
// two reads or changes between a look and an open, no null device, a full disk under a copy
// that replaces its input. Each row checks the exact output, the status and every file.
#include <string>
#include <vector>

#include "e2e.hpp"

namespace {

using namespace e2e;

// Two blocks of data and their capture.
Bytes two_blocks() {
    Bytes data(256);
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<std::uint8_t>(i * 5 + 1);
    }
    return data;
}

// Four hundred blocks: some ten kilobytes of progress lines.
Bytes many_blocks() {
    Bytes data(128 * 400);
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<std::uint8_t>(i * 3 + i / 128);
    }
    return data;
}

const std::string JOINED = progress(0, 3) + "ROM size = 00100h = 0KB\n";

Start failing(const std::string& call) {
    return {.fail_call = call};
}

std::vector<Case> blokjoin_cases() {
    const Program J = Program::BLOKJOIN;
    const Bytes data = two_blocks();
    const Bytes capture = fixtures::capture_of(data);
    const Bytes old_image(300, 0xEE);
    return {
        // The third block has begun (start byte, number, inverse) when the source fails.
        {"BlokjoinReadFailsInsideABlock",
         J,
         {file("cap1.cap", capture + Bytes{0x01, 0x03, 0xFC})},
         {"cap1.cap", "out.bin"},
         progress(0, 3) + "CAP1.CAP: Read error\n",
         3,
         {is("out.bin", data)},
         failing("read:cap1.cap:2:EIO")},
        {"BlokjoinReadInterruptedIsRetried",
         J,
         {file("cap1.cap", capture)},
         {"cap1.cap", "out.bin"},
         JOINED,
         0,
         {is("out.bin", data)},
         failing("read:cap1.cap:1:EINTR")},
        {"BlokjoinWriteInterruptedIsRetried",
         J,
         {file("cap1.cap", capture)},
         {"cap1.cap", "out.bin"},
         JOINED,
         0,
         {is("out.bin", data)},
         failing("write:out.bin:1:EINTR")},
        {"BlokjoinCloseOfTheImageFails",
         J,
         {file("cap1.cap", capture)},
         {"cap1.cap", "out.bin"},
         progress(0, 3) + "Error: Unable to write file OUT.BIN !\n",
         2,
         {is("out.bin", data)},
         failing("close:out.bin:1:EIO")},
        {"BlokjoinCloseInterruptedHasClosed",
         J,
         {file("cap1.cap", capture)},
         {"cap1.cap", "out.bin"},
         JOINED,
         0,
         {is("out.bin", data)},
         failing("close:out.bin:1:EINTR")},
        {"BlokjoinImageCannotBeEmptied",
         J,
         {file("cap1.cap", capture), file("out.bin", old_image)},
         {"cap1.cap", "out.bin"},
         "Error: Unable to overwrite file OUT.BIN !\n",
         2,
         {},
         failing("ftruncate:out.bin:1:EIO")},
        // The first look is blokjoin's, for a recording; the second is the one before the image
        // is locked and emptied. Written over unmeasured, the old image's tail would stay.
        {"BlokjoinImageCannotBeMeasured",
         J,
         {file("cap1.cap", capture), file("out.bin", old_image)},
         {"cap1.cap", "out.bin"},
         "Error: Unable to overwrite file OUT.BIN !\n",
         2,
         {},
         failing("fstat:out.bin:2:EIO")},
        // A destination whose first bytes cannot be looked at may hold a recording: it stays.
        {"BlokjoinARecordingCheckThatCannotMeasureRefuses",
         J,
         {file("cap1.cap", capture), file("out.bin", old_image)},
         {"cap1.cap", "out.bin"},
         "Error: Unable to overwrite file OUT.BIN !\n",
         2,
         {},
         failing("fstat:out.bin:1:EIO")},
        {"BlokjoinSourceCannotBeMeasured",
         J,
         {file("cap1.cap", capture)},
         {"cap1.cap", "out.bin"},
         "Error: Unable to open file CAP1.CAP !\n",
         1,
         {is("out.bin", {})},
         failing("fstat:cap1.cap:1:EIO")},
        // Started without standard output where no null device can be opened: the image still
        // gets no progress line, though there are more of them than a stdio buffer holds.
        {"BlokjoinWithoutOutputOrNullDevice",
         J,
         {file("cap1.cap", later([] { return fixtures::capture_of(many_blocks()); }))},
         {"cap1.cap", "out.bin"},
         "",
         0,
         {is("out.bin", later(many_blocks))},
         {.closed_stream = 1, .fail_call = "open:/dev/null:1:EACCES"}},
        // Nothing fills the closed slot: no null device, and a limit of three open files leaves
        // no room for a pipe. Nothing is opened, so no image can take the slot of the output.
        {"BlokjoinCannotFillAClosedOutput",
         J,
         {file("cap1.cap", capture)},
         {"cap1.cap", "out.bin"},
         "",
         2,
         {absent("out.bin")},
         {.closed_stream = 1, .fail_call = "open:/dev/null:1:EACCES", .open_files_limit = 3}},
        // The bytes that came decide whether the destination holds a recording, also when a
        // later read fails; a file that gives no byte at all may hold one, and stays.
        {"BlokjoinARecordingSeenInPartIsStillOne",
         J,
         {file("cap1.cap", capture), file("out.bin", {0x01, 0x01, 0xFE})},
         {"cap1.cap", "out.bin"},
         "Error: Unable to overwrite file OUT.BIN !\n",
         2,
         {},
         failing("read:out.bin:2:EIO")},
        {"BlokjoinADestinationThatGivesNoByteIsKept",
         J,
         {file("cap1.cap", capture), file("out.bin", {0x01, 0x01, 0xFE})},
         {"cap1.cap", "out.bin"},
         "Error: Unable to overwrite file OUT.BIN !\n",
         2,
         {},
         failing("read:out.bin:1:EIO")},
        // Between the look at the destination and its open, it became a link to the null device:
        // nothing is read from a device, and the image goes where the name now leads.
        {"BlokjoinADestinationThatStopsBeingAFile",
         J,
         {file("cap1.cap", capture), file("out.bin", old_image)},
         {"cap1.cap", "out.bin"},
         JOINED,
         0,
         {is("out.bin", {})},
         failing("swap:out.bin:1:-")},
        {"BlokjoinWithoutInputOrNullDevice",
         J,
         {file("cap1.cap", capture)},
         {"cap1.cap", "out.bin"},
         JOINED,
         0,
         {is("out.bin", data)},
         {.closed_stream = 0, .fail_call = "open:/dev/null:1:EACCES"}},
    };
}

std::vector<Case> tester_cases() {
    std::vector<Case> all;
    for (const Tester& t : both_testers()) {
        const Program P = t.program;
        const Later rom = t.rom;
        const Later packed = later([rom] { return fixtures::pack(*rom); });
        const Bytes old_output(0x50000, 0xEE);
        const std::vector<Case> rows = {
            // The form is found, then the file is cut before the nibbles are unpacked.
            {"ShrinksBetweenScanAndUnpacking",
             P,
             {file("rom.bin", packed)},
             {"rom.bin", "out.bin"},
             UNPACKING + "Cannot read file rom.bin.\n",
             1,
             {is("rom.bin", {}), absent("out.bin")},
             failing("shrink:rom.bin:2:-")},
            {"InputCannotBeMeasured",
             P,
             {file("rom.bin", packed)},
             {"rom.bin"},
             "Cannot open file rom.bin.\n",
             1,
             {},
             failing("fstat:rom.bin:1:EIO")},
            {"InputSizeCannotBeHad",
             P,
             {file("rom.bin", packed)},
             {"rom.bin"},
             "Cannot open file rom.bin.\n",
             1,
             {},
             failing("fstat:rom.bin:2:EIO")},
            {"InputIdentityCannotBeHad",
             P,
             {file("rom.bin", packed)},
             {"rom.bin"},
             "Cannot open file rom.bin.\n",
             1,
             {},
             failing("fstat:rom.bin:3:EIO")},
            {"CloseOfTheOutputFails",
             P,
             {file("rom.bin", packed)},
             {"rom.bin", "out.bin"},
             UNPACKING + t.good + "Cannot write to file out.bin.\n",
             1,
             {is("out.bin", rom)},
             failing("close:out.bin:1:EIO")},
            {"OutputCannotBeEmptied",
             P,
             {file("rom.bin", packed), file("out.bin", old_output)},
             {"rom.bin", "out.bin"},
             UNPACKING + t.good + "Cannot write to file out.bin.\n",
             1,
             {},
             failing("ftruncate:out.bin:1:EIO")},
            {"OutputCannotBeMeasured",
             P,
             {file("rom.bin", packed), file("out.bin", old_output)},
             {"rom.bin", "out.bin"},
             UNPACKING + t.good + "Cannot write to file out.bin.\n",
             1,
             {},
             failing("fstat:out.bin:1:EIO")},
            {"WriteInterruptedIsRetried",
             P,
             {file("rom.bin", packed)},
             {"rom.bin", "out.bin"},
             UNPACKING + t.good,
             0,
             {is("out.bin", rom)},
             failing("write:out.bin:1:EINTR")},
            {"CannotFillAClosedOutput",
             P,
             {file("rom.bin", packed)},
             {"rom.bin", "out.bin"},
             "",
             1,
             {absent("out.bin")},
             {.closed_stream = 1, .fail_call = "open:/dev/null:1:EACCES", .open_files_limit = 3}},
            {"WithoutOutputOrNullDevice",
             P,
             {file("rom.bin", packed)},
             {"rom.bin", "out.bin"},
             "",
             0,
             {is("out.bin", rom)},
             {.closed_stream = 1, .fail_call = "open:/dev/null:1:EACCES"}},
        };
        for (Case row : rows) {
            row.name = t.name + row.name;
            all.push_back(row);
        }
    }
    return all;
}

// brontal-romtest over its own input: the copy is written beside it and renamed over it. Any
// step that fails leaves the input byte for byte, and no part of the copy.
std::vector<Case> replacement_cases() {
    const Program B = Program::BRONTAL;
    const Later packed = later([] { return fixtures::pack(good_brontal_rom()); });
    const std::string refused = UNPACKING + BRONTAL_ROM_OK + "Cannot write to file rom.bin.\n";
    const auto row = [&](const char* name, const char* fault) {
        return Case{
            name,          B, {file("rom.bin", packed)}, {"rom.bin", "rom.bin"}, refused, 1, {},
            failing(fault)};
    };
    // The calls on files named rom.bin: the input opened, measured three times (its kind, its
    // size, its identity) and closed; then the input held for the replacement and measured, and
    // the copy rom.bin.partial opened.
    std::vector<Case> rows = {
        row("ReplacementFindsNoDiskSpace", "write:rom.bin:1:ENOSPC"),
        row("ReplacementCannotReachTheDisk", "fsync:rom.bin:1:EIO"),
        row("ReplacementCannotBeClosed", "close:rom.bin:2:EIO"),
        row("ReplacementCannotBeRenamed", "rename:rom.bin:1:EIO"),
        row("ReplacedInputCannotBeMeasured", "fstat:rom.bin:4:EIO"),
    };
    // Named through a link, whose target cannot be found.
    Case link = row("ReplacedInputCannotBeFound", "realpath:link.bin:1:EIO");
    link.before.push_back(soft_link("link.bin", "rom.bin"));
    link.arguments = {"rom.bin", "link.bin"};
    link.output = UNPACKING + BRONTAL_ROM_OK + "Cannot write to file link.bin.\n";
    rows.push_back(link);
    // A name too long for its copy's ending, in a folder that takes no name of the copy.
    const std::string long_name = std::string(246, 'r') + ".bin";
    Case crowded = row("ReplacementFindsNoShortNameEither", "open:romtools.partial:1:ENAMETOOLONG");
    crowded.before = {file(long_name, packed)};
    crowded.arguments = {long_name, long_name};
    crowded.output = UNPACKING + BRONTAL_ROM_OK + "Cannot write to file " + long_name + ".\n";
    rows.push_back(crowded);
    // Between the check and the replacement, the input became a link to the null device: no
    // device is replaced.
    Case swapped = row("ReplacedInputStopsBeingAFile", "swap:rom.bin:2:-");
    swapped.after = {is("rom.bin", {})};
    rows.push_back(swapped);
    // Between the verdict and the replacement, the link that named the input was pointed at
    // another file: that file was never checked, and stays as it is.
    const Bytes other = {0x10, 0x20, 0x30};
    Case retargeted =
        row("ALinkRetargetedBeforeTheReplacementLeavesBothFiles", "retarget:link.bin:1:other.bin");
    retargeted.before = {file("rom.bin", packed), file("other.bin", other),
                         soft_link("link.bin", "rom.bin")};
    retargeted.arguments = {"link.bin", "link.bin"};
    retargeted.output = UNPACKING + BRONTAL_ROM_OK + "Cannot write to file link.bin.\n";
    retargeted.after = {is("link.bin", other)};
    rows.push_back(retargeted);
    // Another program (a join finishing) wrote the input after it was checked: the fresh file is
    // not the image that was checked, and keeps what it was given.
    Case rewritten = row("AnInputWrittenAfterItsCheckIsNotReplaced", "rewrite:rom.bin:2:-");
    rewritten.after = {is("rom.bin", later([] {
                              Bytes bytes = fixtures::pack(good_brontal_rom());
                              bytes.push_back('!');
                              return bytes;
                          }))};
    rows.push_back(rewritten);
    // Another file was put in the input's place while the copy was written: it stays.
    Case displaced = row("AFilePutInTheInputsPlaceIsNotReplaced", "displace:rom.bin:1:rom.bin");
    displaced.after = {is("rom.bin", {'!'})};
    rows.push_back(displaced);
    // The owner, or the owner and the group, cannot be given to the copy (the user is not root,
    // or not in the file's group): the copy is made all the same.
    const Later unpacked = later([] { return Bytes(good_brontal_rom()); });
    for (const auto& [name, fault] :
         {std::pair{"ACopyThatCannotHaveTheOwnerIsMade", "fchown:rom.bin:1:EPERM"},
          {"ACopyThatCannotHaveTheGroupIsMade", "fchown:rom.bin:0:EPERM"}}) {
        Case made = row(name, fault);
        made.output = UNPACKING + BRONTAL_ROM_OK;
        made.status = 0;
        made.after = {is("rom.bin", unpacked)};
        rows.push_back(made);
    }
    return rows;
}

std::vector<Case> cases() {
    std::vector<Case> all = blokjoin_cases();
    const std::vector<Case> replacements = replacement_cases();
    all.insert(all.end(), replacements.begin(), replacements.end());
    const std::vector<Case> testers = tester_cases();
    all.insert(all.end(), testers.begin(), testers.end());
    return all;
}

INSTANTIATE_TEST_SUITE_P(Faults, EndToEndCase, testing::ValuesIn(cases()), case_name);

}  // namespace
