// The capture reader's buffers, inside the reader only: the source's input, read in runs and
// handed out byte by byte (capture_input.cpp), and the data bytes and progress lines on their
// way out (capture_output.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "capture_reader.hpp"

// What next_byte gives when the source cannot be read.
inline constexpr int READ_FAILED = -2;
static_assert(READ_FAILED != EOF);

// --- Input ----------------------------------------------------------------------------------

// Starts reading a freshly opened source from its first byte, with an empty input.
void begin_input(ConverterState* state, FileHandle source, bool may_wait);

// Reads until at least `wanted` bytes wait in the input, or the source ends or fails. Each read
// takes what the source has: on a pipe that is what its writer has sent so far.
void fill_input(ConverterState* state, std::size_t wanted);

// Bytes read and not yet taken.
inline std::size_t input_waiting(const ConverterState* state) {
    return state->input_end - state->input_next;
}

// The next byte of the source, EOF at its end, or READ_FAILED.
int next_byte(ConverterState* state);

// Takes `count` bytes that wait in the input: the probe's header, or a whole block.
void take_input(ConverterState* state, std::size_t count);

// --- Output ---------------------------------------------------------------------------------

// Room for `count` more data bytes in the output; a full output goes to the destination first.
std::uint8_t* output_room(ConverterState* state, std::size_t count);

// "Checking Address %05X...\n" with `address`, batched or at once as `batch_progress` says.
void print_progress(ConverterState* state);

// Prints a message about the current source, after every progress line before it.
[[gnu::format(printf, 2, 3)]] void report(ConverterState* state, const char* format, ...);
