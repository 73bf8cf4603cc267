// The receiving side of an XMODEM transfer (checksum variant, 128-byte blocks), with no input
// or output of its own: the caller hands it the bytes that arrived and the time they came, and
// it says what to send, which block to keep and when to call again. The same core answers a
// POSIX terminal, a Windows COM port, the web page's serial port, a fuzzer and a table test.
#pragma once

#include <cstddef>
#include <cstdint>

// Control bytes of the protocol.
inline constexpr std::uint8_t XMODEM_SOH = 0x01;  // a 128-byte block begins
inline constexpr std::uint8_t XMODEM_STX = 0x02;  // a 1024-byte block begins: cannot be joined
inline constexpr std::uint8_t XMODEM_EOT = 0x04;  // the sender has nothing more
inline constexpr std::uint8_t XMODEM_ACK = 0x06;
inline constexpr std::uint8_t XMODEM_NAK = 0x15;  // also the receiver's "send, checksum variant"
inline constexpr std::uint8_t XMODEM_CAN = 0x18;

// A block as it is kept: start byte, number, inverted number, 128 data bytes, checksum.
inline constexpr std::size_t XMODEM_BLOCK_BYTES = 132;
inline constexpr std::size_t XMODEM_DATA_BYTES = 128;

// Timing rules, in milliseconds.
// Before the first block: a NAK every 10 s, 10 of them, and the wait ends 10 s after the last.
// A sender waits for a NAK before it sends anything, so one started after the last request, at
// 9 * 10 s = 90 s, is never asked: the user has 90 s to start the sender on the calculator.
inline constexpr std::uint64_t XMODEM_START_INTERVAL_MS = 10000;
inline constexpr int XMODEM_START_TRIES = 10;
inline constexpr std::uint64_t XMODEM_LAST_START_MS =
    XMODEM_START_INTERVAL_MS * (XMODEM_START_TRIES - 1);
// After an ACK, the next block (or the end of transmission) must begin within 10 s.
inline constexpr std::uint64_t XMODEM_BLOCK_WAIT_MS = 10000;
// Inside a block, each byte must follow the one before within 1 s.
inline constexpr std::uint64_t XMODEM_BYTE_WAIT_MS = 1000;
// After an error the line is read until it has been quiet for 1 s, or until this many bytes
// have been thrown away (a line that never goes quiet), and then the NAK goes.
inline constexpr std::uint64_t XMODEM_QUIET_MS = 1000;
inline constexpr std::size_t XMODEM_PURGE_LIMIT = 4096;
// An end of transmission counts once the line has stayed quiet this long after it: a start byte
// hit into an EOT is followed at once by the rest of its block, and must not end the transfer
// with the blocks still to come missing.
inline constexpr std::uint64_t XMODEM_EOT_QUIET_MS = 200;
// Errors allowed on one block (a timeout included) before the transfer is cancelled.
inline constexpr int XMODEM_BLOCK_TRIES = 10;
// Bytes sent to cancel: a sender stops on two CAN bytes in a row; more cover one lost on the way.
inline constexpr std::size_t XMODEM_CANCEL_BYTES = 8;

// Why a block is asked for again.
enum XmodemFault {
    XMODEM_FAULT_NONE,
    XMODEM_FAULT_TIMEOUT,       // no byte within the wait
    XMODEM_FAULT_NO_SOH,        // a byte other than SOH, EOT or CAN where a block should begin;
                                // also a lone CAN before another byte, an EOT with a byte behind,
                                // an STX without the header of a 1024-byte block behind it
    XMODEM_FAULT_COMPLEMENT,    // block number and inverted number disagree
    XMODEM_FAULT_CHECKSUM,      // the data bytes do not sum to the checksum
    XMODEM_FAULT_DAMAGED_BYTE,  // the port reported a framing, parity or overrun error
};

// How the transfer ended; XMODEM_GOING while it goes on.
enum XmodemEnd {
    XMODEM_GOING,
    XMODEM_DONE,              // end of transmission acknowledged: the capture is whole (an
                              // EOT before any block: a whole transfer of nothing)
    XMODEM_NO_SENDER,         // no block began within XMODEM_START_TRIES start requests
    XMODEM_TOO_MANY_ERRORS,   // XMODEM_BLOCK_TRIES errors on one block; cancelled
    XMODEM_OUT_OF_STEP,       // a whole block neither the next nor a repeat; cancelled
    XMODEM_LONG_BLOCKS,       // the sender began a 1024-byte block (an STX, then a number
                              // this transfer can take and its inverse); cancelled
    XMODEM_SENDER_CANCELLED,  // two CAN bytes from the sender
    XMODEM_CANCELLED,         // cancelled by this side: xmodem_cancel
};

// What one call reports, for the progress lines.
enum XmodemEvent {
    XMODEM_EVENT_NONE,
    XMODEM_EVENT_STARTED,    // the first start request went (xmodem_start)
    XMODEM_EVENT_START_NAK,  // a start request was sent again: no block began yet
    XMODEM_EVENT_KEPT,       // a new block was checked: keep `block`, then send the ACK
    XMODEM_EVENT_REPEAT,     // the block just kept came again (its ACK was lost): ACKed only
    XMODEM_EVENT_RESEND,     // a NAK asks for the block again; `fault` says why
    XMODEM_EVENT_END,        // the transfer ended; `end` says how; `send` holds the ACK of
                             // the end of transmission, or the cancel bytes for every other end
};

// Where the receiver stands between two calls.
enum XmodemPhase {
    XMODEM_PHASE_WAITING,      // for the start of a block: SOH, EOT or two CAN
    XMODEM_PHASE_IN_BLOCK,     // between the SOH and the checksum
    XMODEM_PHASE_LONG_HEADER,  // after an STX: its number and inverted number decide
    XMODEM_PHASE_PURGING,      // after an error, until the line is quiet
    XMODEM_PHASE_EOT,          // an EOT came: it counts if the line stays quiet
    XMODEM_PHASE_ENDED,
};

// Everything the receiver knows between two calls. Created by xmodem_start; callers read it
// through the step and the functions below, never field by field.
struct XmodemReceiver {
    XmodemPhase phase = XMODEM_PHASE_WAITING;
    std::uint8_t block[XMODEM_BLOCK_BYTES] = {};  // the block (or STX header) being received
    std::size_t block_used = 0;
    std::uint8_t expected = 1;                // number the next new block must carry
    std::uint32_t kept = 0;                   // blocks kept so far
    int start_requests = 0;                   // start NAKs sent while no block has begun
    bool begun = false;                       // a block has begun (an SOH came where one should)
    int tries = 0;                            // errors on the block now awaited
    bool can_seen = false;                    // the last byte at a block start was one CAN
    XmodemFault pending = XMODEM_FAULT_NONE;  // the fault whose NAK waits for a quiet line
    std::size_t purged = 0;                   // bytes thrown away since the fault
    std::uint64_t deadline = 0;               // when the wait under way runs out
    XmodemEnd end = XMODEM_GOING;
};

// What one call decided. The caller first keeps `block` when the event is XMODEM_EVENT_KEPT
// (appends its 132 bytes to the capture), and only then sends `send`: a block is on the disk
// before the sender hears that it arrived. A block that cannot be kept is not acknowledged:
// the caller calls xmodem_cancel instead and sends what that says.
struct XmodemStep {
    std::uint8_t send[XMODEM_CANCEL_BYTES] = {};
    std::size_t send_count = 0;
    std::size_t consumed = 0;  // bytes of the call's input taken; call again with the rest
    XmodemEvent event = XMODEM_EVENT_NONE;
    XmodemFault fault = XMODEM_FAULT_NONE;  // XMODEM_EVENT_RESEND: why
    // XMODEM_EVENT_KEPT: the whole checked block; an end XMODEM_OUT_OF_STEP: the block that came
    // (its number at block[1]). Valid until the next call.
    const std::uint8_t* block = nullptr;
    // Data addresses, 128 per block: KEPT, REPEAT: that block's; RESEND and an END: the block
    // awaited (the blocks kept times 128).
    std::uint32_t address = 0;
    // Which sending the NAK asks for, the first being try 1: START_NAK 2 to XMODEM_START_TRIES
    // (XMODEM_EVENT_STARTED is try 1); RESEND 2 to XMODEM_BLOCK_TRIES (one more error than the
    // errors so far on the block); an end XMODEM_TOO_MANY_ERRORS: XMODEM_BLOCK_TRIES.
    int tries = 0;
    XmodemEnd end = XMODEM_GOING;
    // Call again with no bytes at this time if none arrive; never before the call's `now`.
    // 0 once the transfer has ended.
    std::uint64_t deadline = 0;
};

// Begins a transfer at `now`: the first start request (NAK).
void xmodem_start(XmodemReceiver* receiver, std::uint64_t now, XmodemStep* step);

// Takes bytes that arrived by `now` (count 0: a deadline passed, or nothing came) and says what
// to do. It takes at most one block's decision per call: `step->consumed` may be less than
// `count`, and the caller calls again with the rest. Bytes handed in count as having come in
// time (the caller's wait returned them); only a call with no bytes at or after the deadline is
// a timeout, and one before it changes nothing. After the end every call takes all its bytes
// and only repeats `end`.
void xmodem_receive(XmodemReceiver* receiver, const std::uint8_t* bytes, std::size_t count,
                    std::uint64_t now, XmodemStep* step);

// One byte arrived damaged (the port reported a framing, parity or overrun error at this point
// of the stream): the block under way is asked for again.
void xmodem_damaged_byte(XmodemReceiver* receiver, std::uint64_t now, XmodemStep* step);

// The blocks kept so far: every XMODEM_EVENT_KEPT since xmodem_start.
std::uint32_t xmodem_kept(const XmodemReceiver* receiver);

// Cancels the transfer from this side (a signal, a capture that cannot be written): the CAN
// bytes to send, and XMODEM_CANCELLED. A transfer that has already ended stays as it ended, and
// nothing is sent.
void xmodem_cancel(XmodemReceiver* receiver, XmodemStep* step);
