#include "xmodem_receiver.hpp"

namespace {

// What decides whether an STX begins a 1024-byte block: the STX, the number, the inverted number.
constexpr std::size_t LONG_HEADER_BYTES = 3;

// An STX followed by silence gets its NAK as soon as the byte wait runs out: the line has then
// been quiet for as long as a purge waits.
static_assert(XMODEM_QUIET_MS <= XMODEM_BYTE_WAIT_MS);

// Blocks carry 128 data bytes each; the block after n blocks kept starts at n * 128. The count
// wraps past 4 GiB like the addresses blokjoin prints.
std::uint32_t data_address(std::uint32_t blocks) {
    return static_cast<std::uint32_t>(blocks * XMODEM_DATA_BYTES);
}

void send_one(XmodemStep* step, std::uint8_t byte) {
    step->send[0] = byte;
    step->send_count = 1;
}

// Ends the transfer: the end of transmission is acknowledged; every other end sends the cancel
// bytes, so that a sender still going stops instead of waiting for an answer.
void end_transfer(XmodemReceiver* receiver, XmodemEnd end, XmodemStep* step) {
    receiver->phase = XMODEM_PHASE_ENDED;
    receiver->end = end;
    step->event = XMODEM_EVENT_END;
    step->address = data_address(receiver->kept);
    if (end == XMODEM_DONE) {
        send_one(step, XMODEM_ACK);
        return;
    }
    for (std::size_t i = 0; i < XMODEM_CANCEL_BYTES; ++i) {
        step->send[i] = XMODEM_CAN;
    }
    step->send_count = XMODEM_CANCEL_BYTES;
}

// The NAK for the block awaited, once the line is clear; then the resend must begin within the
// wait for a block.
void ask_again(XmodemReceiver* receiver, std::uint64_t now, XmodemStep* step) {
    send_one(step, XMODEM_NAK);
    step->event = XMODEM_EVENT_RESEND;
    step->fault = receiver->pending;
    step->tries = receiver->tries + 1;
    step->address = data_address(receiver->kept);
    receiver->phase = XMODEM_PHASE_WAITING;
    receiver->pending = XMODEM_FAULT_NONE;
    receiver->can_seen = false;
    receiver->deadline = now + XMODEM_BLOCK_WAIT_MS;
}

// Counts an error on the block awaited. The last allowed error cancels the transfer; false then.
bool count_error(XmodemReceiver* receiver, XmodemFault fault, XmodemStep* step) {
    receiver->tries += 1;
    receiver->pending = fault;
    if (receiver->tries >= XMODEM_BLOCK_TRIES) {
        end_transfer(receiver, XMODEM_TOO_MANY_ERRORS, step);
        step->fault = fault;
        step->tries = receiver->tries;
        return false;
    }
    return true;
}

// An error while bytes still arrive: the NAK waits until the line has been quiet, so that the
// sender, which throws away what it has received before it sends a block, hears it. `thrown`
// bytes of the line went with the fault.
void fail_block(XmodemReceiver* receiver, XmodemFault fault, std::size_t thrown, std::uint64_t now,
                XmodemStep* step) {
    if (!count_error(receiver, fault, step)) {
        return;
    }
    receiver->phase = XMODEM_PHASE_PURGING;
    receiver->purged = thrown;
    receiver->can_seen = false;
    receiver->deadline = now + XMODEM_QUIET_MS;
}

// A timeout: the line has been quiet for the whole wait already, so the NAK goes at once.
void time_out(XmodemReceiver* receiver, std::uint64_t now, XmodemStep* step) {
    if (count_error(receiver, XMODEM_FAULT_TIMEOUT, step)) {
        ask_again(receiver, now, step);
    }
}

// One byte thrown away while the line clears. A line that never goes quiet gets its NAK after
// XMODEM_PURGE_LIMIT bytes, and the errors that follow end the transfer.
void purge_byte(XmodemReceiver* receiver, std::uint64_t now, XmodemStep* step) {
    receiver->purged += 1;
    receiver->deadline = now + XMODEM_QUIET_MS;
    if (receiver->purged >= XMODEM_PURGE_LIMIT) {
        ask_again(receiver, now, step);
    }
}

// The block kept last, sent again because its ACK was lost. Numbers wrap from 255 to 0, so the
// last is the one awaited minus 1 modulo 256.
bool repeats_last(const XmodemReceiver* receiver, std::uint8_t number) {
    return receiver->kept > 0 && number == static_cast<std::uint8_t>(receiver->expected - 1);
}

// Checks a whole block: the number against its complement, the data against the checksum (their
// sum, carries tossed), then the number against the one awaited.
void judge_block(XmodemReceiver* receiver, std::uint64_t now, XmodemStep* step) {
    const std::uint8_t* block = receiver->block;
    const std::uint8_t number = block[1];
    if (static_cast<std::uint8_t>(number + block[2]) != 0xFF) {
        fail_block(receiver, XMODEM_FAULT_COMPLEMENT, 0, now, step);
        return;
    }
    std::uint8_t sum = 0;
    for (std::size_t i = 3; i < 3 + XMODEM_DATA_BYTES; ++i) {
        sum = static_cast<std::uint8_t>(sum + block[i]);
    }
    if (sum != block[XMODEM_BLOCK_BYTES - 1]) {
        fail_block(receiver, XMODEM_FAULT_CHECKSUM, 0, now, step);
        return;
    }
    if (number == receiver->expected) {
        // Numbers wrap from 255 to 0, as the sender's do.
        receiver->expected = static_cast<std::uint8_t>(receiver->expected + 1);
        receiver->kept += 1;
        receiver->tries = 0;
        step->event = XMODEM_EVENT_KEPT;
        step->block = block;
    } else if (repeats_last(receiver, number)) {
        // The sender did not hear the ACK of the block kept last, and sent it again.
        step->event = XMODEM_EVENT_REPEAT;
    } else {
        // Neither the next block nor the last: the two sides count blocks differently, and no
        // resend can bring them together again.
        end_transfer(receiver, XMODEM_OUT_OF_STEP, step);
        step->block = block;
        return;
    }
    send_one(step, XMODEM_ACK);
    step->address = data_address(receiver->kept - 1);
    receiver->phase = XMODEM_PHASE_WAITING;
    receiver->deadline = now + XMODEM_BLOCK_WAIT_MS;
}

// The two bytes behind an STX. A sender's 1024-byte block carries what a 128-byte block in step
// would: a number and its inverse, the number being the next block's or, sent again, the last
// one's. A stray STX passes that by chance once in 32768 (the two bytes behind it agree once in
// 256, and then name one of the two numbers once in 128); anything else is noise where a block
// should begin, and a single noise byte must not cancel a sound transfer.
void judge_long_header(XmodemReceiver* receiver, std::uint64_t now, XmodemStep* step) {
    const std::uint8_t number = receiver->block[1];
    const bool agree = static_cast<std::uint8_t>(number + receiver->block[2]) == 0xFF;
    if (agree && (number == receiver->expected || repeats_last(receiver, number))) {
        // A 1024-byte block cannot be kept as a capture that blokjoin reads.
        end_transfer(receiver, XMODEM_LONG_BLOCKS, step);
        return;
    }
    fail_block(receiver, XMODEM_FAULT_NO_SOH, LONG_HEADER_BYTES, now, step);
}

// A byte where a block should begin.
void take_start_byte(XmodemReceiver* receiver, std::uint8_t byte, std::uint64_t now,
                     XmodemStep* step) {
    if (byte == XMODEM_CAN) {
        // One CAN is easily a damaged ACK or noise; two in a row are the sender giving up.
        if (receiver->can_seen) {
            end_transfer(receiver, XMODEM_SENDER_CANCELLED, step);
            return;
        }
        // It does not lengthen the wait, but the wait's end is no earlier than this call.
        receiver->can_seen = true;
        if (receiver->deadline < now) {
            receiver->deadline = now;
        }
        return;
    }
    if (receiver->can_seen) {
        // A lone CAN was noise where a block should begin.
        fail_block(receiver, XMODEM_FAULT_NO_SOH, 1, now, step);
        return;
    }
    switch (byte) {
        case XMODEM_SOH:
            receiver->block[0] = byte;
            receiver->block_used = 1;
            receiver->begun = true;
            receiver->phase = XMODEM_PHASE_IN_BLOCK;
            receiver->deadline = now + XMODEM_BYTE_WAIT_MS;
            return;
        case XMODEM_EOT:
            receiver->phase = XMODEM_PHASE_EOT;
            receiver->deadline = now + XMODEM_EOT_QUIET_MS;
            return;
        case XMODEM_STX:
            // A 1024-byte block or noise: the header behind it tells, its bytes due as a block's.
            receiver->block[0] = byte;
            receiver->block_used = 1;
            receiver->phase = XMODEM_PHASE_LONG_HEADER;
            receiver->deadline = now + XMODEM_BYTE_WAIT_MS;
            return;
        default:
            fail_block(receiver, XMODEM_FAULT_NO_SOH, 1, now, step);
            return;
    }
}

void take_byte(XmodemReceiver* receiver, std::uint8_t byte, std::uint64_t now, XmodemStep* step) {
    switch (receiver->phase) {
        case XMODEM_PHASE_WAITING:
            take_start_byte(receiver, byte, now, step);
            return;
        case XMODEM_PHASE_IN_BLOCK:
            receiver->block[receiver->block_used] = byte;
            receiver->block_used += 1;
            receiver->deadline = now + XMODEM_BYTE_WAIT_MS;
            if (receiver->block_used == XMODEM_BLOCK_BYTES) {
                judge_block(receiver, now, step);
            }
            return;
        case XMODEM_PHASE_LONG_HEADER:
            receiver->block[receiver->block_used] = byte;
            receiver->block_used += 1;
            receiver->deadline = now + XMODEM_BYTE_WAIT_MS;
            if (receiver->block_used == LONG_HEADER_BYTES) {
                judge_long_header(receiver, now, step);
            }
            return;
        case XMODEM_PHASE_PURGING:
            purge_byte(receiver, now, step);
            return;
        default:
            // XMODEM_PHASE_EOT: a byte right behind the EOT makes it noise, not the end.
            fail_block(receiver, XMODEM_FAULT_NO_SOH, 1, now, step);
            return;
    }
}

// The wait under way ran out with no byte.
void pass_deadline(XmodemReceiver* receiver, std::uint64_t now, XmodemStep* step) {
    switch (receiver->phase) {
        case XMODEM_PHASE_WAITING:
            if (receiver->begun) {
                time_out(receiver, now, step);
            } else if (receiver->start_requests >= XMODEM_START_TRIES) {
                end_transfer(receiver, XMODEM_NO_SENDER, step);
            } else {
                receiver->start_requests += 1;
                receiver->can_seen = false;
                receiver->deadline = now + XMODEM_START_INTERVAL_MS;
                send_one(step, XMODEM_NAK);
                step->event = XMODEM_EVENT_START_NAK;
                step->tries = receiver->start_requests;
            }
            return;
        case XMODEM_PHASE_IN_BLOCK:
            time_out(receiver, now, step);
            return;
        case XMODEM_PHASE_LONG_HEADER:
            // No header behind the STX: it was noise, and the line is quiet already.
            if (count_error(receiver, XMODEM_FAULT_NO_SOH, step)) {
                ask_again(receiver, now, step);
            }
            return;
        case XMODEM_PHASE_PURGING:
            ask_again(receiver, now, step);
            return;
        default:
            // XMODEM_PHASE_EOT: the line stayed quiet behind the EOT.
            end_transfer(receiver, XMODEM_DONE, step);
            return;
    }
}

// What every step says of the state it leaves.
void finish_step(const XmodemReceiver* receiver, XmodemStep* step) {
    step->end = receiver->end;
    step->deadline = receiver->phase == XMODEM_PHASE_ENDED ? 0 : receiver->deadline;
}

}  // namespace

void xmodem_start(XmodemReceiver* receiver, std::uint64_t now, XmodemStep* step) {
    *receiver = XmodemReceiver{};
    *step = XmodemStep{};
    receiver->phase = XMODEM_PHASE_WAITING;
    receiver->start_requests = 1;
    receiver->deadline = now + XMODEM_START_INTERVAL_MS;
    send_one(step, XMODEM_NAK);
    step->event = XMODEM_EVENT_STARTED;
    step->tries = 1;
    finish_step(receiver, step);
}

void xmodem_receive(XmodemReceiver* receiver, const std::uint8_t* bytes, std::size_t count,
                    std::uint64_t now, XmodemStep* step) {
    *step = XmodemStep{};
    if (receiver->phase == XMODEM_PHASE_ENDED) {
        step->consumed = count;
    } else if (count == 0) {
        if (now >= receiver->deadline) {
            pass_deadline(receiver, now, step);
        }
    } else {
        // One decision per call: stop at the first byte that gives something to send.
        std::size_t used = 0;
        while (used < count && step->event == XMODEM_EVENT_NONE) {
            take_byte(receiver, bytes[used], now, step);
            used += 1;
        }
        step->consumed = used;
    }
    finish_step(receiver, step);
}

void xmodem_damaged_byte(XmodemReceiver* receiver, std::uint64_t now, XmodemStep* step) {
    *step = XmodemStep{};
    if (receiver->phase == XMODEM_PHASE_PURGING) {
        purge_byte(receiver, now, step);
    } else if (receiver->phase != XMODEM_PHASE_ENDED) {
        fail_block(receiver, XMODEM_FAULT_DAMAGED_BYTE, 1, now, step);
    }
    finish_step(receiver, step);
}

std::uint32_t xmodem_kept(const XmodemReceiver* receiver) {
    return receiver->kept;
}

void xmodem_cancel(XmodemReceiver* receiver, XmodemStep* step) {
    *step = XmodemStep{};
    if (receiver->phase != XMODEM_PHASE_ENDED) {
        end_transfer(receiver, XMODEM_CANCELLED, step);
    }
    finish_step(receiver, step);
}
