// What the XMODEM receiver's fuzz target reads: a script of what happens on the line and on the
// clock, one op byte at a time (kind in the top 3 bits, an argument in the low 5), so that a seed
// says "a good block" in three bytes and the fuzzer reaches deep into a transfer.
#pragma once

#include <cstdint>

enum XmodemScriptOp : std::uint8_t {
    // (low + 1) bytes follow, handed in as one read at the time now.
    SCRIPT_BYTES = 0x00,
    // A count byte and a value byte follow: (count + 1) * (low + 1) copies of the value, one read.
    SCRIPT_RUN = 0x20,
    // A block number and a data seed follow; low bit 4 set: a position and a mask follow, and the
    // byte at that position of the block is XORed with the mask. Low bits 0-3: 0 hands the block
    // in as one read, k in two reads split after 8k bytes.
    SCRIPT_BLOCK = 0x40,
    // The clock moves on by low * 50 ms plus the next byte in ms.
    SCRIPT_WAIT = 0x60,
    // The clock moves to the receiver's deadline plus low - 16 ms (never back), and the wait
    // ends with no bytes.
    SCRIPT_DEADLINE = 0x80,
    // The port reports a damaged byte at the time now.
    SCRIPT_DAMAGED = 0xA0,
    // A call with no bytes at the time now.
    SCRIPT_TICK = 0xC0,
    // Low 0: this side cancels. Otherwise low * 16 good blocks follow one another, numbered on
    // from the blocks kept so far, 10 ms apart.
    SCRIPT_CANCEL_OR_BLOCKS = 0xE0,
};

inline constexpr std::uint8_t SCRIPT_KIND = 0xE0;
inline constexpr std::uint8_t SCRIPT_LOW = 0x1F;
inline constexpr std::uint8_t SCRIPT_BLOCK_DAMAGED = 0x10;
