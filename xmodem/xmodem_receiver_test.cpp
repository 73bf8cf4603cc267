/*
 * Table tests of the XMODEM receiver core, run with no port or clock. Each row lists acts (bytes
 * arriving, an empty call, a damaged byte, a cancel), and `play` runs them against a receiver
 * started at time 0, much as the driver would. `describe` turns every step into one log line, so a
 * row checks each decision the receiver makes: what it sends, its event, fault, try, address,
 * bytes taken, end and next deadline. The row's log and the bytes kept are then compared with what
 * the row expects. Three further tests walk past 255 blocks and through ten bursts of noise, which
 * would be too long to write out as rows.
 */
#include "xmodem_receiver.hpp"

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<std::uint8_t>;

// A block as a sender makes it: data byte i is seed + 7i, the checksum their sum.
Bytes block_of(std::uint8_t number, std::uint8_t seed) {
    // The inverted number is 0xFF - number, so the two add to 0xFF, which is what judge_block
    // checks; block 1 carries 0x01 and 0xFE.
    Bytes block = {XMODEM_SOH, number, static_cast<std::uint8_t>(0xFF - number)};
    std::uint8_t sum = 0;
    for (int i = 0; i < 128; ++i) {
        // The data wraps modulo 256. With seed 0x10, byte 0 is 0x10, byte 1 is 0x17 and byte 2 is
        // 0x1E, so blocks with different seeds differ and a wrong block in the capture shows.
        const auto data = static_cast<std::uint8_t>(seed + 7 * i);
        block.push_back(data);
        sum = static_cast<std::uint8_t>(sum + data);
    }
    // The checksum lands at index 131, the last of the 132 bytes. Rows put 0 there to fail the
    // checksum, change index 70 to spoil a data byte, and change index 2 to spoil the inverted
    // number.
    block.push_back(sum);
    return block;
}

// Takes a copy and returns it altered. `at` throws std::out_of_range for an index past the end, so
// a mistyped row fails loudly.
Bytes changed(Bytes bytes, std::size_t at, std::uint8_t value) {
    bytes.at(at) = value;
    return bytes;
}

// Bytes from `from` up to but not including `to`. part(B1, 0, 50) and part(B1, 50, 132) together
// give the whole block.
Bytes part(const Bytes& bytes, std::size_t from, std::size_t to) {
    return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                 bytes.begin() + static_cast<std::ptrdiff_t>(to));
}

// Joins byte runs so that several blocks, or a block and an EOT, can arrive in a single call.
Bytes operator+(Bytes left, const Bytes& right) {
    left.insert(left.end(), right.begin(), right.end());
    return left;
}

// The three blocks follow one another in numbering; each has its own seed so their data can be
// told apart.
const Bytes B1 = block_of(1, 0x10);
const Bytes B2 = block_of(2, 0x20);
const Bytes B3 = block_of(3, 0x30);
const Bytes EOT = {XMODEM_EOT};
const Bytes CAN = {XMODEM_CAN};

// One thing that happens to the receiver: bytes arrive, a wait ends with none, the port reports
// a damaged byte, or this side cancels.
struct Act {
    // `at` is the time in milliseconds passed as `now`. xmodem_cancel takes no time, so for CANCEL
    // the time only shows in the log line.
    enum Kind { BYTES, TICK, DAMAGED, CANCEL } kind;
    std::uint64_t at = 0;
    Bytes bytes;
};

// Bytes handed in at one time, all in a single act. play passes on any bytes a call leaves.
Act in(std::uint64_t at, Bytes bytes) {
    return {Act::BYTES, at, std::move(bytes)};
}
// A call with no bytes at `at`. It is a timeout only at or after the deadline; before it nothing
// changes.
Act tick(std::uint64_t at) {
    return {Act::TICK, at, {}};
}
// The port's report of one damaged byte at `at`. No byte value goes with it.
Act damaged(std::uint64_t at) {
    return {Act::DAMAGED, at, {}};
}
// This side gives up at `at`.
Act cancel(std::uint64_t at) {
    return {Act::CANCEL, at, {}};
}

// The names the log uses for events. The names for faults and ends begin with a space so they can
// be appended straight on.
const char* event_name(XmodemEvent event) {
    switch (event) {
        case XMODEM_EVENT_NONE:
            return "-";
        case XMODEM_EVENT_STARTED:
            return "STARTED";
        case XMODEM_EVENT_START_NAK:
            return "START_NAK";
        case XMODEM_EVENT_KEPT:
            return "KEPT";
        case XMODEM_EVENT_REPEAT:
            return "REPEAT";
        case XMODEM_EVENT_RESEND:
            return "RESEND";
        case XMODEM_EVENT_END:
            return "END";
    }
    // Only reached for a value outside the enum, which would make the row fail with "?".
    return "?";
}

const char* fault_name(XmodemFault fault) {
    switch (fault) {
        case XMODEM_FAULT_NONE:
            return "";
        case XMODEM_FAULT_TIMEOUT:
            return " TIMEOUT";
        case XMODEM_FAULT_NO_SOH:
            return " NO_SOH";
        case XMODEM_FAULT_COMPLEMENT:
            return " COMPLEMENT";
        case XMODEM_FAULT_CHECKSUM:
            return " CHECKSUM";
        case XMODEM_FAULT_DAMAGED_BYTE:
            return " DAMAGED_BYTE";
    }
    return " ?";
}

const char* end_name(XmodemEnd end) {
    switch (end) {
        case XMODEM_GOING:
            return "";
        case XMODEM_DONE:
            return " end DONE";
        case XMODEM_NO_SENDER:
            return " end NO_SENDER";
        case XMODEM_TOO_MANY_ERRORS:
            return " end TOO_MANY_ERRORS";
        case XMODEM_OUT_OF_STEP:
            return " end OUT_OF_STEP";
        case XMODEM_LONG_BLOCKS:
            return " end LONG_BLOCKS";
        case XMODEM_SENDER_CANCELLED:
            return " end SENDER_CANCELLED";
        case XMODEM_CANCELLED:
            return " end CANCELLED";
    }
    return " end ?";
}

// One call as a line: "<now> <event>[ <fault>][ try N][ @address][ block N][ send ..]
// [ took used/count][ end X][ next deadline]". The cancel bytes show as 18x8.
std::string describe(std::uint64_t now, std::size_t count, const XmodemStep& step) {
    // The line always begins with the time and the event; a step with no fault adds nothing here
    // because that name is empty.
    std::string line = std::to_string(now) + " " + event_name(step.event) + fault_name(step.fault);
    char text[64];
    // Tries are 0 unless the step set them: STARTED, START_NAK, RESEND and the TOO_MANY_ERRORS
    // end.
    if (step.tries != 0) {
        line += " try " + std::to_string(step.tries);
    }
    // Only events that set the address print it, as five hex digits. The block after one kept
    // block prints @00080 (1 * 128); a START_NAK sets no address and shows none.
    if (step.event != XMODEM_EVENT_NONE && step.event != XMODEM_EVENT_STARTED &&
        step.event != XMODEM_EVENT_START_NAK) {
        std::snprintf(text, sizeof text, " @%05X", static_cast<unsigned>(step.address));
        line += text;
    }
    // Only an OUT_OF_STEP end leaves `block` set on an END event; its number at block[1] goes into
    // the line.
    if (step.event == XMODEM_EVENT_END && step.block != nullptr) {
        line += " block " + std::to_string(step.block[1]);
    }
    // Eight bytes to send can only be the cancel. All eight must be CAN to show as "18x8";
    // anything else shows "?" and fails the row.
    if (step.send_count == XMODEM_CANCEL_BYTES) {
        bool all_can = true;
        for (std::uint8_t byte : step.send) {
            all_can = all_can && byte == XMODEM_CAN;
        }
        line += all_can ? " send 18x8" : " send ?";
    } else {
        for (std::size_t i = 0; i < step.send_count; ++i) {
            // Shorter sends show byte by byte in hex, so a NAK reads " send 15" and an ACK " send
            // 06".
            std::snprintf(text, sizeof text, "%s%02X", i == 0 ? " send " : " ", step.send[i]);
            line += text;
        }
    }
    // Calls with no bytes (ticks, damaged bytes, cancels) pass count 0 and show no "took".
    if (count != 0) {
        line += " took " + std::to_string(step.consumed) + "/" + std::to_string(count);
    }
    line += end_name(step.end);
    // While the transfer goes on, the line ends with the next deadline. After the end the deadline
    // must be 0, and anything else shows as "next ?".
    if (step.end == XMODEM_GOING) {
        line += " next " + std::to_string(step.deadline);
    } else if (step.deadline != 0) {
        line += " next ?";
    }
    return line;
}

struct Playback {
    std::vector<std::string> log;
    // The bytes kept, 132 per block with header and checksum, as the driver appends them.
    Bytes capture;  // the blocks kept, as the driver appends them
    XmodemReceiver receiver;
};

// Starts at time 0, then plays the acts; bytes left over by a call are handed in again at once,
// as the driver does.
Playback play(const std::vector<Act>& acts) {
    // A fresh state for each run. xmodem_start clears the receiver and the step before it sends
    // the first NAK.
    Playback run;
    XmodemStep step;
    xmodem_start(&run.receiver, 0, &step);
    run.log.push_back(describe(0, 0, step));
    for (const Act& act : acts) {
        switch (act.kind) {
            case Act::BYTES: {
                std::size_t at = 0;
                // Bytes a call leaves are handed straight back at the same time. B1 + B2 + EOT,
                // 265 bytes, is taken as 132, then 132 of 133, then 1.
                do {
                    const std::size_t count = act.bytes.size() - at;
                    xmodem_receive(&run.receiver, act.bytes.data() + at, count, act.at, &step);
                    run.log.push_back(describe(act.at, count, step));
                    // The block is copied out before the next call, because `block` is only valid
                    // until then.
                    if (step.event == XMODEM_EVENT_KEPT) {
                        run.capture.insert(run.capture.end(), step.block,
                                           step.block + XMODEM_BLOCK_BYTES);
                    }
                    at += step.consumed;
                } while (at < act.bytes.size() && step.consumed != 0);
                break;
            }
            case Act::TICK:
                // With count 0 the receiver reads no bytes, so a null pointer is passed.
                xmodem_receive(&run.receiver, nullptr, 0, act.at, &step);
                run.log.push_back(describe(act.at, 0, step));
                break;
            case Act::DAMAGED:
                xmodem_damaged_byte(&run.receiver, act.at, &step);
                run.log.push_back(describe(act.at, 0, step));
                break;
            case Act::CANCEL:
                xmodem_cancel(&run.receiver, &step);
                run.log.push_back(describe(act.at, 0, step));
                break;
        }
    }
    return run;
}

struct Row {
    const char* name;
    std::vector<Act> acts;
    // The expected log leaves out the STARTED line; the test puts it in front.
    std::vector<std::string> log;  // after the start, which every row shares
    Bytes capture;
};

// The first NAK goes at time 0, and the first start wait ends 10000 later.
const char* const STARTED = "0 STARTED try 1 send 15 next 10000";

// Ten timeouts after block 1 was kept at 100: tries 2 to 10, then the cancel.
std::vector<Act> nine_timeouts_after_block_one() {
    // The ticks fall at 10100, 20100 and so on up to 90100, each exactly on a deadline. The ninth
    // leaves 9 errors on block 2 and sends try 10.
    std::vector<Act> acts = {in(100, B1)};
    for (std::uint64_t i = 1; i <= 9; ++i) {
        acts.push_back(tick(100 + 10000 * i));
    }
    return acts;
}

std::vector<Row> rows() {
    std::vector<Act> ten_timeouts = nine_timeouts_after_block_one();
    // The tenth timeout on block 2 makes tries reach XMODEM_BLOCK_TRIES, so count_error cancels
    // instead of sending a NAK.
    ten_timeouts.push_back(tick(100100));
    std::vector<Act> nine_then_bad_block = nine_timeouts_after_block_one();
    // A bad checksum at 90200 is the tenth error. The cancel goes at once, with no purge before
    // it, because count_error ends the transfer before fail_block can start purging.
    nine_then_bad_block.push_back(in(90200, changed(B2, 131, 0)));
    std::vector<Act> nine_then_stray_stx = nine_timeouts_after_block_one();
    // A lone STX is taken with no answer. The tick at 91200, one byte wait later, finds no header
    // behind it and counts a NO_SOH error, the tenth.
    nine_then_stray_stx.push_back(in(90200, {XMODEM_STX}));
    nine_then_stray_stx.push_back(tick(91200));
    const std::vector<std::string> nine_timeouts_log = {
        "100 KEPT @00000 send 06 took 132/132 next 10100",
        "10100 RESEND TIMEOUT try 2 @00080 send 15 next 20100",
        "20100 RESEND TIMEOUT try 3 @00080 send 15 next 30100",
        "30100 RESEND TIMEOUT try 4 @00080 send 15 next 40100",
        "40100 RESEND TIMEOUT try 5 @00080 send 15 next 50100",
        "50100 RESEND TIMEOUT try 6 @00080 send 15 next 60100",
        "60100 RESEND TIMEOUT try 7 @00080 send 15 next 70100",
        "70100 RESEND TIMEOUT try 8 @00080 send 15 next 80100",
        "80100 RESEND TIMEOUT try 9 @00080 send 15 next 90100",
        "90100 RESEND TIMEOUT try 10 @00080 send 15 next 100100",
    };
    std::vector<std::string> ten_timeouts_log = nine_timeouts_log;
    // The end line keeps the fault and try that count_error copied into the step, and the address
    // of block 2, still awaited.
    ten_timeouts_log.push_back("100100 END TIMEOUT try 10 @00080 send 18x8 end TOO_MANY_ERRORS");
    std::vector<std::string> nine_then_bad_block_log = nine_timeouts_log;
    nine_then_bad_block_log.push_back(
        "90200 END CHECKSUM try 10 @00080 send 18x8 took 132/132 end TOO_MANY_ERRORS");
    std::vector<std::string> nine_then_stray_stx_log = nine_timeouts_log;
    // The STX waits for its header with a one-second byte deadline, 90200 + 1000.
    nine_then_stray_stx_log.push_back("90200 - took 1/1 next 91200");
    nine_then_stray_stx_log.push_back(
        "91200 END NO_SOH try 10 @00080 send 18x8 end TOO_MANY_ERRORS");

    std::vector<Act> no_sender;
    std::vector<std::string> no_sender_log;
    // Tick i falls exactly on a start deadline. For i = 1 it comes at 10000, sends try 2 and sets
    // the next deadline to 20000.
    for (std::uint64_t i = 1; i <= 9; ++i) {
        no_sender.push_back(tick(10000 * i));
        no_sender_log.push_back(std::to_string(10000 * i) + " START_NAK try " +
                                std::to_string(i + 1) + " send 15 next " +
                                std::to_string(10000 * (i + 1)));
    }
    // The last request goes at 90 s; a block that begins before the wait ends at 100 s is taken.
    std::vector<Act> first_block_late = no_sender;
    std::vector<std::string> first_block_late_log = no_sender_log;
    // Just before the wait that ends at 100000 runs out. The block is still taken even though no
    // NAK follows the tenth request.
    first_block_late.push_back(in(99999, B1));
    first_block_late_log.push_back("99999 KEPT @00000 send 06 took 132/132 next 109999");
    // By 100000 start_requests has reached XMODEM_START_TRIES, so the wait ends the transfer. No
    // block has been awaited, so the address is 0.
    no_sender.push_back(tick(100000));
    no_sender_log.push_back("100000 END @00000 send 18x8 end NO_SENDER");

    // 4105 bytes is the purge limit of 4096 plus 9. The first 0x55 is a NO_SOH error counting as
    // one purged byte, and 4095 more reach the limit and bring the NAK (took 4096). The 9 left
    // start a new error and purge, and need no answer yet.
    const Bytes noise(4105, 0x55);
    // Each row gives a name, the acts, the log after the STARTED line, and the blocks kept.
    return {
        {"TwoBlocksThenTheEnd",
         {in(100, B1), in(200, B2), in(300, EOT), tick(500)},
         {"100 KEPT @00000 send 06 took 132/132 next 10100",
          "200 KEPT @00080 send 06 took 132/132 next 10200", "300 - took 1/1 next 500",
          "500 END @00100 send 06 end DONE"},
         B1 + B2},
        {"ABlockSplitOverCalls",
         {in(100, part(B1, 0, 50)), in(900, part(B1, 50, 132))},
         {"100 - took 50/50 next 1100", "900 KEPT @00000 send 06 took 82/82 next 10900"},
         B1},
        {"BytesBehindABlockAreLeftForTheNextCall",
         {in(100, B1 + B2 + EOT), tick(300)},
         {"100 KEPT @00000 send 06 took 132/265 next 10100",
          "100 KEPT @00080 send 06 took 132/133 next 10100", "100 - took 1/1 next 300",
          "300 END @00100 send 06 end DONE"},
         B1 + B2},
        {"AnEarlyCallChangesNothing",
         {tick(5000), tick(10000), in(10500, B1)},
         {"5000 - next 10000", "10000 START_NAK try 2 send 15 next 20000",
          "10500 KEPT @00000 send 06 took 132/132 next 20500"},
         B1},
        {"ALateCallTimesOutFromItsOwnTime",
         {tick(35000)},
         {"35000 START_NAK try 2 send 15 next 45000"},
         {}},
        {"EachByteOfABlockRenewsItsSecond",
         {in(100, part(B1, 0, 40)), tick(899), in(900, part(B1, 40, 80)), tick(1699),
          in(1700, part(B1, 80, 120)), tick(2499), in(2500, part(B1, 120, 132))},
         {"100 - took 40/40 next 1100", "899 - next 1100", "900 - took 40/40 next 1900",
          "1699 - next 1900", "1700 - took 40/40 next 2700", "2499 - next 2700",
          "2500 KEPT @00000 send 06 took 12/12 next 12500"},
         B1},
        {"BytesHandedInLateStillCount",
         {in(100, part(B1, 0, 10)), in(5000, part(B1, 10, 132))},
         {"100 - took 10/10 next 1100", "5000 KEPT @00000 send 06 took 122/122 next 15000"},
         B1},
        {"NoSenderAfterTenStartRequests", no_sender, no_sender_log, {}},
        {"AFirstBlockAfterTheLastStartRequestIsTaken", first_block_late, first_block_late_log, B1},
        {"AnEndBeforeAnyBlockIsAWholeTransferOfNothing",
         {in(1000, EOT), tick(1199), tick(1200)},
         {"1000 - took 1/1 next 1200", "1199 - next 1200", "1200 END @00000 send 06 end DONE"},
         {}},
        {"AByteInTheSameCallBehindTheEndMakesItNoise",
         {in(100, B1), in(200, EOT + B2), tick(1200), in(1300, B2), in(1400, EOT), tick(1600)},
         {"100 KEPT @00000 send 06 took 132/132 next 10100", "200 - took 133/133 next 1200",
          "1200 RESEND NO_SOH try 2 @00080 send 15 next 11200",
          "1300 KEPT @00080 send 06 took 132/132 next 11300", "1400 - took 1/1 next 1600",
          "1600 END @00100 send 06 end DONE"},
         B1 + B2},
        {"AByteSoonAfterTheEndMakesItNoise",
         {in(100, B1), in(200, EOT), in(399, {0x02}), tick(1399)},
         {"100 KEPT @00000 send 06 took 132/132 next 10100", "200 - took 1/1 next 400",
          "399 - took 1/1 next 1399", "1399 RESEND NO_SOH try 2 @00080 send 15 next 11399"},
         B1},
        {"ARepeatOfTheLastBlockIsAcknowledgedNotKept",
         {in(100, B1), in(200, B1), in(300, B2)},
         {"100 KEPT @00000 send 06 took 132/132 next 10100",
          "200 REPEAT @00000 send 06 took 132/132 next 10200",
          "300 KEPT @00080 send 06 took 132/132 next 10300"},
         B1 + B2},
        {"NoiseBeforeTheFirstBlockIsAnErrorOnBlockOne",
         {in(500, {0x41, 0x42}), tick(1500), tick(11500), in(12000, B1)},
         {"500 - took 2/2 next 1500", "1500 RESEND NO_SOH try 2 @00000 send 15 next 11500",
          "11500 START_NAK try 2 send 15 next 21500",
          "12000 KEPT @00000 send 06 took 132/132 next 22000"},
         B1},
        {"TheNakWaitsForAQuietLine",
         {in(100, changed(B1, 131, 0)), in(900, {1, 2, 3}), tick(1100), tick(1900), in(2000, B1)},
         {"100 - took 132/132 next 1100", "900 - took 3/3 next 1900", "1100 - next 1900",
          "1900 RESEND CHECKSUM try 2 @00000 send 15 next 11900",
          "2000 KEPT @00000 send 06 took 132/132 next 12000"},
         B1},
        {"ALineThatNeverGoesQuietIsAskedAgainAfterThePurgeLimit",
         {in(100, noise)},
         {"100 RESEND NO_SOH try 2 @00000 send 15 took 4096/4105 next 10100",
          "100 - took 9/9 next 1100"},
         {}},
        {"ANumberAndComplementThatDisagreeAreDamaged",
         {in(100, changed(B1, 2, 0xFD)), tick(1100), in(1200, B1)},
         {"100 - took 132/132 next 1100", "1100 RESEND COMPLEMENT try 2 @00000 send 15 next 11100",
          "1200 KEPT @00000 send 06 took 132/132 next 11200"},
         B1},
        {"ADataByteChangedFailsTheChecksum",
         {in(100, changed(B1, 70, 0)), tick(1100)},
         {"100 - took 132/132 next 1100", "1100 RESEND CHECKSUM try 2 @00000 send 15 next 11100"},
         {}},
        {"ABlockThatStopsTimesOutAfterASecond",
         {in(100, part(B1, 0, 10)), tick(1099), tick(1100), tick(11100), in(11200, B1)},
         {"100 - took 10/10 next 1100", "1099 - next 1100",
          "1100 RESEND TIMEOUT try 2 @00000 send 15 next 11100",
          "11100 RESEND TIMEOUT try 3 @00000 send 15 next 21100",
          "11200 KEPT @00000 send 06 took 132/132 next 21200"},
         B1},
        {"TenTriesThenTheCancel", ten_timeouts, ten_timeouts_log, B1},
        {"TheTenthErrorCancelsAtOnce", nine_then_bad_block, nine_then_bad_block_log, B1},
        {"AStrayStxAsTheTenthErrorCancels", nine_then_stray_stx, nine_then_stray_stx_log, B1},
        {"AKeptBlockStartsItsSuccessorsTriesAfresh",
         {in(100, B1), tick(10100), in(10200, B2), tick(20200)},
         {"100 KEPT @00000 send 06 took 132/132 next 10100",
          "10100 RESEND TIMEOUT try 2 @00080 send 15 next 20100",
          "10200 KEPT @00080 send 06 took 132/132 next 20200",
          "20200 RESEND TIMEOUT try 2 @00100 send 15 next 30200"},
         B1 + B2},
        {"ABlockAheadIsOutOfStep",
         {in(100, B1), in(200, B3 + EOT), in(300, B2)},
         {"100 KEPT @00000 send 06 took 132/132 next 10100",
          "200 END @00080 block 3 send 18x8 took 132/133 end OUT_OF_STEP",
          "200 - took 1/1 end OUT_OF_STEP", "300 - took 132/132 end OUT_OF_STEP"},
         B1},
        {"BlockZeroFirstIsOutOfStep",
         {in(100, block_of(0, 0))},
         {"100 END @00000 block 0 send 18x8 took 132/132 end OUT_OF_STEP"},
         {}},
        {"ALongBlockIsCancelledOnceItsHeaderShowsIt",
         {in(100, {XMODEM_STX, 1, 0xFE, 0})},
         {"100 END @00000 send 18x8 took 3/4 end LONG_BLOCKS", "100 - took 1/1 end LONG_BLOCKS"},
         {}},
        {"ALongBlockWhoseHeaderComesInPiecesIsCancelled",
         {in(100, B1), in(200, {XMODEM_STX}), in(900, {2, 0xFD, 0, 0})},
         {"100 KEPT @00000 send 06 took 132/132 next 10100", "200 - took 1/1 next 1200",
          "900 END @00080 send 18x8 took 2/4 end LONG_BLOCKS", "900 - took 2/2 end LONG_BLOCKS"},
         B1},
        {"ALongRepeatOfTheLastBlockIsCancelled",
         {in(100, B1), in(200, {XMODEM_STX, 1, 0xFE})},
         {"100 KEPT @00000 send 06 took 132/132 next 10100",
          "200 END @00080 send 18x8 took 3/3 end LONG_BLOCKS"},
         B1},
        {"AStrayStxBeforeTheFirstBlockIsNoise",
         {in(500, {XMODEM_STX}), tick(1500), in(1600, B1)},
         {"500 - took 1/1 next 1500", "1500 RESEND NO_SOH try 2 @00000 send 15 next 11500",
          "1600 KEPT @00000 send 06 took 132/132 next 11600"},
         B1},
        {"AStrayStxRightBeforeABlockIsNoise",
         {in(100, B1), in(200, Bytes{XMODEM_STX} + B2), tick(1200), in(1300, B2)},
         {"100 KEPT @00000 send 06 took 132/132 next 10100", "200 - took 133/133 next 1200",
          "1200 RESEND NO_SOH try 2 @00080 send 15 next 11200",
          "1300 KEPT @00080 send 06 took 132/132 next 11300"},
         B1 + B2},
        {"AnStxWhoseNumberAndComplementDisagreeIsNoise",
         {in(100, {XMODEM_STX, 1, 0xFD, 0x33}), tick(1100), in(1200, B1)},
         {"100 - took 4/4 next 1100", "1100 RESEND NO_SOH try 2 @00000 send 15 next 11100",
          "1200 KEPT @00000 send 06 took 132/132 next 11200"},
         B1},
        {"AnStxWithANumberNeitherNextNorLastIsNoise",
         {in(100, B1), in(200, {XMODEM_STX, 5, 0xFA}), tick(1200)},
         {"100 KEPT @00000 send 06 took 132/132 next 10100", "200 - took 3/3 next 1200",
          "1200 RESEND NO_SOH try 2 @00080 send 15 next 11200"},
         B1},
        {"AnStxThenSilenceIsAskedAgainOnceTheByteWaitRunsOut",
         {in(100, B1), in(200, {XMODEM_STX}), in(900, {2}), tick(1899), tick(1900), in(2000, B2)},
         {"100 KEPT @00000 send 06 took 132/132 next 10100", "200 - took 1/1 next 1200",
          "900 - took 1/1 next 1900", "1899 - next 1900",
          "1900 RESEND NO_SOH try 2 @00080 send 15 next 11900",
          "2000 KEPT @00080 send 06 took 132/132 next 12000"},
         B1 + B2},
        {"TwoCanBytesFromTheSenderEndTheTransfer",
         {in(100, B1), in(200, CAN + CAN + CAN)},
         {"100 KEPT @00000 send 06 took 132/132 next 10100",
          "200 END @00080 send 18x8 took 2/3 end SENDER_CANCELLED",
          "200 - took 1/1 end SENDER_CANCELLED"},
         B1},
        {"TwoCanBytesInTwoCalls",
         {in(200, CAN), in(300, CAN)},
         {"200 - took 1/1 next 10000", "300 END @00000 send 18x8 took 1/1 end SENDER_CANCELLED"},
         {}},
        {"ALoneCanFollowedByAnythingElseIsNoise",
         {in(100, B1), in(200, CAN + B2), tick(1200), in(1300, B2)},
         {"100 KEPT @00000 send 06 took 132/132 next 10100", "200 - took 133/133 next 1200",
          "1200 RESEND NO_SOH try 2 @00080 send 15 next 11200",
          "1300 KEPT @00080 send 06 took 132/132 next 11300"},
         B1 + B2},
        {"AStartRequestForgetsALoneCan",
         {in(5000, CAN), tick(10000), in(12000, CAN), tick(20000), in(20500, B1)},
         {"5000 - took 1/1 next 10000", "10000 START_NAK try 2 send 15 next 20000",
          "12000 - took 1/1 next 20000", "20000 START_NAK try 3 send 15 next 30000",
          "20500 KEPT @00000 send 06 took 132/132 next 30500"},
         B1},
        {"ALoneCanDoesNotLengthenTheWait",
         {in(100, B1), in(5000, CAN), tick(10100)},
         {"100 KEPT @00000 send 06 took 132/132 next 10100", "5000 - took 1/1 next 10100",
          "10100 RESEND TIMEOUT try 2 @00080 send 15 next 20100"},
         B1},
        {"ALoneCanHandedInLateLeavesTheWaitEndedNow",
         {in(100, B1), in(12000, CAN), tick(12000), in(12100, B2)},
         {"100 KEPT @00000 send 06 took 132/132 next 10100", "12000 - took 1/1 next 12000",
          "12000 RESEND TIMEOUT try 2 @00080 send 15 next 22000",
          "12100 KEPT @00080 send 06 took 132/132 next 22100"},
         B1 + B2},
        {"ADamagedByteInABlockAsksForItAgain",
         {in(100, part(B1, 0, 50)), damaged(120), in(130, part(B1, 51, 132)), tick(1130),
          in(1200, B1)},
         {"100 - took 50/50 next 1100", "120 - next 1120", "130 - took 81/81 next 1130",
          "1130 RESEND DAMAGED_BYTE try 2 @00000 send 15 next 11130",
          "1200 KEPT @00000 send 06 took 132/132 next 11200"},
         B1},
        {"ADamagedByteBeforeTheFirstBlock",
         {damaged(300), tick(1300)},
         {"300 - next 1300", "1300 RESEND DAMAGED_BYTE try 2 @00000 send 15 next 11300"},
         {}},
        {"ADamagedByteWhilePurgingCountsTowardTheLimit",
         {in(100, Bytes(4095, 0x55)), damaged(150), damaged(160), tick(1160)},
         {"100 - took 4095/4095 next 1100", "150 RESEND NO_SOH try 2 @00000 send 15 next 10150",
          "160 - next 1160", "1160 RESEND DAMAGED_BYTE try 3 @00000 send 15 next 11160"},
         {}},
        {"ADamagedByteAfterTheEndOfTransmissionMakesItNoise",
         {in(100, EOT), damaged(150), tick(1150)},
         {"100 - took 1/1 next 300", "150 - next 1150",
          "1150 RESEND DAMAGED_BYTE try 2 @00000 send 15 next 11150"},
         {}},
        {"CancelBeforeAnyBlock",
         {cancel(500), tick(10000), in(10100, B1), damaged(10200), cancel(10300)},
         {"500 END @00000 send 18x8 end CANCELLED", "10000 - end CANCELLED",
          "10100 - took 132/132 end CANCELLED", "10200 - end CANCELLED", "10300 - end CANCELLED"},
         {}},
        {"CancelInsideABlock",
         {in(100, B1), in(200, part(B2, 0, 40)), cancel(250)},
         {"100 KEPT @00000 send 06 took 132/132 next 10100", "200 - took 40/40 next 1200",
          "250 END @00080 send 18x8 end CANCELLED"},
         B1},
        {"CancelWhilePurging",
         {in(100, {0x33}), cancel(150)},
         {"100 - took 1/1 next 1100", "150 END @00000 send 18x8 end CANCELLED"},
         {}},
        {"CancelWhileTheEndOfTransmissionIsChecked",
         {in(100, B1), in(200, EOT), cancel(250)},
         {"100 KEPT @00000 send 06 took 132/132 next 10100", "200 - took 1/1 next 400",
          "250 END @00080 send 18x8 end CANCELLED"},
         B1},
        {"CancelAfterTheEndKeepsTheEnd",
         {in(100, B1), in(200, EOT), tick(400), cancel(500), tick(600)},
         {"100 KEPT @00000 send 06 took 132/132 next 10100", "200 - took 1/1 next 400",
          "400 END @00080 send 06 end DONE", "500 - end DONE", "600 - end DONE"},
         B1},
    };
}

// A fixture that only carries one Row per test instance.
class XmodemReceiverRows : public testing::TestWithParam<Row> {};

// Every row starts from a fresh receiver in play, so rows do not share any state.
TEST_P(XmodemReceiverRows, AnswersAndKeepsAsTheRowSays) {
    const Row& row = GetParam();
    std::vector<std::string> log = {STARTED};
    log.insert(log.end(), row.log.begin(), row.log.end());
    const Playback run = play(row.acts);
    // Comparing whole logs means any stray send, deadline or event in any line fails the row.
    EXPECT_EQ(run.log, log);
    EXPECT_EQ(run.capture, row.capture);
}

// Each test is named after its row, so the row names must be unique and made of letters and digits
// only, as googletest requires.
INSTANTIATE_TEST_SUITE_P(Streams, XmodemReceiverRows, testing::ValuesIn(rows()),
                         [](const testing::TestParamInfo<Row>& param) {
                             return std::string(param.param.name);
                         });

// Block numbers wrap from 255 to 0 (not to 1): the 256th block carries 0, a repeat of it is
// known, and the 257th carries 1 again.
TEST(XmodemReceiver, BlockNumbersWrapFrom255ToZero) {
    std::vector<Act> acts;
    Bytes sent;
    // The cast wraps the block number, so i = 256 gives number 0 and i = 257 gives number 1. The
    // seed wraps the same way.
    for (int i = 1; i <= 257; ++i) {
        const Bytes block = block_of(static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i));
        acts.push_back(in(static_cast<std::uint64_t>(i), block));
        sent = sent + block;
        if (i == 256) {
            // Block 256, number 0, comes a second time at the same time, as if its ACK had been
            // lost.
            acts.push_back(in(256, block));
        }
    }
    const Playback run = play(acts);
    // 259 lines: STARTED, 257 kept blocks and one repeat.
    ASSERT_EQ(run.log.size(), 259u);
    // log[i] is block i up to 256. Block 255's data starts at 254 * 128 = 0x7F00, block 256's at
    // 0x7F80, and block 257's at 256 * 128 = 0x8000.
    EXPECT_EQ(run.log[255], "255 KEPT @07F00 send 06 took 132/132 next 10255");
    EXPECT_EQ(run.log[256], "256 KEPT @07F80 send 06 took 132/132 next 10256");
    EXPECT_EQ(run.log[257], "256 REPEAT @07F80 send 06 took 132/132 next 10256");
    EXPECT_EQ(run.log[258], "257 KEPT @08000 send 06 took 132/132 next 10257");
    EXPECT_EQ(run.capture, sent);
    // The count of kept blocks goes past 255 even though the block numbers wrap.
    EXPECT_EQ(xmodem_kept(&run.receiver), 257u);
}

// A repeat is known modulo 256: block 255 sent again, its ACK lost, is acknowledged and not kept
// although the number awaited has wrapped to 0; block 0 then comes next.
TEST(XmodemReceiver, ARepeatOfBlock255IsAcknowledgedNotKept) {
    std::vector<Act> acts;
    Bytes sent;
    for (int i = 1; i <= 255; ++i) {
        const Bytes block = block_of(static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i));
        acts.push_back(in(static_cast<std::uint64_t>(i), block));
        sent = sent + block;
    }
    // Block 255 is sent again after the number awaited has wrapped to 0. repeats_last compares it
    // with 0 - 1 modulo 256, which is 255, so the block is acknowledged and not kept.
    acts.push_back(in(300, block_of(255, 255)));
    // Block 0 is the 256th new block; its data starts at 255 * 128 = 0x7F80.
    acts.push_back(in(400, block_of(0, 0)));
    sent = sent + block_of(0, 0);
    const Playback run = play(acts);
    // 258 lines: STARTED, 255 kept blocks, the repeat and block 0.
    ASSERT_EQ(run.log.size(), 258u);
    EXPECT_EQ(run.log[255], "255 KEPT @07F00 send 06 took 132/132 next 10255");
    EXPECT_EQ(run.log[256], "300 REPEAT @07F00 send 06 took 132/132 next 10300");
    EXPECT_EQ(run.log[257], "400 KEPT @07F80 send 06 took 132/132 next 10400");
    EXPECT_EQ(run.capture, sent);
    // The repeat is not counted among the kept blocks.
    EXPECT_EQ(xmodem_kept(&run.receiver), 256u);
}

// Noise before the first block is an error on block 1 like any other: ten bursts of it cancel.
TEST(XmodemReceiver, TenBurstsOfNoiseBeforeTheFirstBlockCancel) {
    std::vector<Act> acts;
    for (std::uint64_t i = 0; i < 10; ++i) {
        // Each burst is one 0x7F at 2000i + 100, with a tick one quiet second later that sends its
        // NAK. Every burst comes before the 10 s start wait runs out, so no START_NAK appears, and
        // the errors count up on block 1.
        acts.push_back(in(2000 * i + 100, {0x7F}));
        acts.push_back(tick(2000 * i + 1100));
    }
    const Playback run = play(acts);
    // 21 lines: STARTED and then a burst line and a tick line for each of the ten rounds.
    // log[2i+1] is burst i and log[2i+2] is its tick.
    ASSERT_EQ(run.log.size(), 21u);
    EXPECT_EQ(run.log[2], "1100 RESEND NO_SOH try 2 @00000 send 15 next 11100");
    EXPECT_EQ(run.log[18], "17100 RESEND NO_SOH try 10 @00000 send 15 next 27100");
    // The tenth burst, at 18100, is the tenth error. It cancels as soon as the byte is taken, so
    // there is no purge and no NAK.
    EXPECT_EQ(run.log[19], "18100 END NO_SOH try 10 @00000 send 18x8 took 1/1 end TOO_MANY_ERRORS");
    // The last tick finds the transfer ended and only repeats the end.
    EXPECT_EQ(run.log[20], "19100 - end TOO_MANY_ERRORS");
}

}  // namespace
