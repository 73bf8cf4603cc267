#include "capture_reader.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <utility>

namespace {

constexpr std::uint8_t SOH = 0x01;
constexpr int DATA_BYTES = 128;
constexpr std::size_t BLOCK_BYTES = 3 + DATA_BYTES + 1;
// Large reads keep a capture of many megabytes to few system calls.
constexpr std::size_t INPUT_BYTES = 256 * 1024;

// What next_byte gives when the source cannot be read.
constexpr int READ_FAILED = -2;
static_assert(READ_FAILED != EOF);

constexpr std::size_t OUTPUT_BYTES = 256 * 1024;
// Progress lines are 26 bytes or a few more: a batch holds about 2,500.
constexpr std::size_t PROGRESS_BYTES = 64 * 1024;
// The longest progress line: 17 bytes of text, 16 digits of a 64-bit address and "...\n".
constexpr std::size_t PROGRESS_LINE_BYTES = 17 + 16 + 4;

constexpr std::size_t MAGIC_BYTES = sizeof HEADER_MAGIC - 1;

// Room for `count` more data bytes in the output; a full output goes to the destination first.
std::uint8_t* output_room(ConverterState* state, std::size_t count) {
    if (state->output == nullptr) {
        state->output.reset(new std::uint8_t[OUTPUT_BYTES]);
    }
    if (OUTPUT_BYTES - state->output_used < count) {
        flush_capture_output(state);
    }
    std::uint8_t* room = state->output.get() + state->output_used;
    state->output_used += count;
    return room;
}

// Reads until at least `wanted` bytes wait in the input, or the source ends or fails. Each read
// takes what the source has: on a pipe that is what its writer has sent so far.
void fill_input(ConverterState* state, std::size_t wanted) {
    if (state->input_end - state->input_next >= wanted || state->source_ended) {
        return;
    }
    if (state->input == nullptr) {
        state->input.reset(new std::uint8_t[INPUT_BYTES]);
    }
    std::memmove(state->input.get(), state->input.get() + state->input_next,
                 state->input_end - state->input_next);
    state->input_end -= state->input_next;
    state->input_next = 0;
    while (state->input_end < wanted) {
        // What has been decided is shown before a read that may wait for the writer.
        if (state->source_may_wait) {
            flush_capture_progress(state);
            std::fflush(stdout);
        }
        const std::ptrdiff_t got = file_read(state->source, state->input.get() + state->input_end,
                                             INPUT_BYTES - state->input_end);
        if (got <= 0) {
            state->source_ended = true;
            state->read_failed = got < 0;
            return;
        }
        state->input_end += static_cast<std::size_t>(got);
    }
}

// The next byte of the source, EOF at its end, or READ_FAILED.
int next_byte(ConverterState* state) {
    fill_input(state, 1);
    if (state->input_next == state->input_end) {
        return state->read_failed ? READ_FAILED : EOF;
    }
    ++state->source_offset;
    return state->input[state->input_next++];
}

// Prints a message about the current source, after every progress line before it.
[[gnu::format(printf, 2, 3)]] void report(ConverterState* state, const char* format, ...) {
    flush_capture_progress(state);
    std::va_list arguments;
    va_start(arguments, format);
    std::vprintf(format, arguments);
    va_end(arguments);
}

// Reports a source that cannot be read; true when it is so.
bool read_fault(ConverterState* state, int byte) {
    if (byte == READ_FAILED) {
        report(state, "%s: Read error\n", state->source_name.c_str());
        return true;
    }
    return false;
}

// "Checking Address %05X...\n", formatted by hand: it is printed for every block. Batched lines
// go to standard output a whole batch at a time; otherwise each line goes at once.
void print_progress(ConverterState* state) {
    if (state->progress == nullptr) {
        state->progress.reset(new char[PROGRESS_BYTES]);
    }
    if (PROGRESS_BYTES - state->progress_used < PROGRESS_LINE_BYTES) {
        flush_capture_progress(state);
    }
    char* line = state->progress.get() + state->progress_used;
    std::memcpy(line, "Checking Address ", 17);
    std::size_t at = 17;
    int digits = 5;
    while (digits < 16 && (state->address >> (4 * digits)) != 0) {
        ++digits;
    }
    for (int d = digits - 1; d >= 0; --d) {
        line[at++] = "0123456789ABCDEF"[state->address >> (4 * d) & 0xF];
    }
    std::memcpy(line + at, "...\n", 4);
    state->progress_used += at + 4;
    if (!state->batch_progress) {
        flush_capture_progress(state);
    }
}

// A whole block in the input with a good start: checked and copied in one go. Gives
// BLOCK_TAKEN or BLOCK_ERROR, or -1 when the block needs the byte-by-byte reading below.
int take_whole_block(ConverterState* state) {
    if (state->input_end - state->input_next < BLOCK_BYTES) {
        return -1;
    }
    const std::uint8_t* block = state->input.get() + state->input_next;
    if (block[0] != SOH || block[1] != state->expected_block ||
        block[2] != static_cast<std::uint8_t>(~state->expected_block)) {
        return -1;
    }
    // The sum of the data bytes modulo 256, added up in a byte: a compiler adds sixteen bytes a
    // step in vector registers, each lane wrapping at 256 as the sum does.
    std::uint8_t sum = 0;
    for (int i = 0; i < DATA_BYTES; ++i) {
        sum = static_cast<std::uint8_t>(sum + block[3 + i]);
    }
    // A copy of a known length, which the compiler does in a few vector moves.
    std::memcpy(output_room(state, DATA_BYTES), block + 3, DATA_BYTES);
    state->input_next += BLOCK_BYTES;
    state->source_offset += BLOCK_BYTES;
    if (block[131] != sum) {
        report(state, "%s: Got %u instead of %u as checksum\n", state->source_name.c_str(),
               static_cast<unsigned>(block[131]), static_cast<unsigned>(sum));
        return BLOCK_ERROR;
    }
    state->address += DATA_BYTES;
    ++state->expected_block;
    return BLOCK_TAKEN;
}

// Starts reading a freshly opened source from its first byte.
void begin_capture_source(ConverterState* state, FileHandle source, bool may_wait,
                          std::string name) {
    state->source = source;
    state->source_may_wait = may_wait;
    state->source_name = std::move(name);
    state->source_offset = 0;
    state->input_next = 0;
    state->input_end = 0;
    state->source_ended = false;
    state->read_failed = false;
}

}  // namespace

bool begins_as_capture(const std::uint8_t* start, std::size_t size) {
    return (size >= 3 && start[0] == SOH && start[1] == 1 && start[2] == 0xFE) ||
           (size >= MAGIC_BYTES && std::memcmp(start, HEADER_MAGIC, MAGIC_BYTES) == 0);
}

std::int32_t probe_capture_header(ConverterState* state) {
    // Byte by byte through the magic: the first byte that rules the header out decides, so a
    // live source is never waited on for header bytes that a bare capture need not send. A file
    // has its first run of bytes at hand anyway.
    for (std::size_t have = 1; have <= HEADER_BYTES; ++have) {
        fill_input(state, have);
        const std::size_t available = state->input_end - state->input_next;
        if (available < have ||
            (have <= MAGIC_BYTES &&
             state->input[state->input_next + have - 1] != HEADER_MAGIC[have - 1])) {
            // A bare capture: the bytes stay in the input, and block reading starts at offset 0.
            return NO_LIMIT;
        }
    }
    const std::uint8_t* header = state->input.get() + state->input_next;
    state->input_next += HEADER_BYTES;
    state->source_offset = HEADER_BYTES;
    // Bytes 8..12 hold ten nibbles, low half first: the five of the prolog, then the five of
    // the length, each field least significant nibble first.
    const std::uint32_t prolog =
        std::uint32_t{header[8]} | std::uint32_t{header[9]} << 8 | (header[10] & 0x0Fu) << 16;
    if (prolog != STRING_PROLOG) {
        return NO_LIMIT;
    }
    const std::int32_t length = header[10] >> 4 | header[11] << 4 | header[12] << 12;
    // The length counts its own five nibbles and two for each character: L = 5 + 2n, so the
    // string ends at 13 + n. Integer division truncates toward zero for the odd and small L.
    return HEADER_BYTES + (length - 4) / 2;
}

int read_capture_block(ConverterState* state, std::int32_t limit) {
    print_progress(state);
    // Past the limit nothing more is wanted of the source, not even one byte: a live source
    // that carried a whole string must not be waited on for what comes after it.
    if (limit != NO_LIMIT && state->source_offset >= limit) {
        return BLOCK_END;
    }

    // A whole block at once where the source has it. A source that may wait is asked for
    // nothing it does not need: a block fault must show as soon as its byte arrives, even if
    // the writer then keeps the source open.
    fill_input(state, state->source_may_wait ? 1 : BLOCK_BYTES);
    if (const int result = take_whole_block(state); result != -1) {
        return result;
    }

    // Byte by byte: the end of the source, and every fault with its own message.
    const char* name = state->source_name.c_str();
    int byte = next_byte(state);
    if (byte == EOF) {
        return BLOCK_END;
    }
    if (read_fault(state, byte)) {
        return BLOCK_ERROR;
    }
    if (byte != SOH) {
        report(state, "%s: No SOH\n", name);
        return BLOCK_ERROR;
    }

    byte = next_byte(state);
    if (read_fault(state, byte)) {
        return BLOCK_ERROR;
    }
    if (byte == EOF) {
        report(state, "%s: EOF at Block No.\n", name);
        return BLOCK_ERROR;
    }
    if (byte != state->expected_block) {
        report(state, "%s: Got %u instead of %u Block No\n", name, static_cast<unsigned>(byte),
               static_cast<unsigned>(state->expected_block));
        return BLOCK_ERROR;
    }

    const auto inverted = static_cast<std::uint8_t>(~state->expected_block);
    byte = next_byte(state);
    if (read_fault(state, byte)) {
        return BLOCK_ERROR;
    }
    if (byte == EOF) {
        report(state, "%s: EOF at Inv. Block No.\n", name);
        return BLOCK_ERROR;
    }
    if (byte != inverted) {
        report(state, "%s: Got %u instead of %u Inv. Block No\n", name, static_cast<unsigned>(byte),
               static_cast<unsigned>(inverted));
        return BLOCK_ERROR;
    }

    // Data bytes go to the output as they come, before the checksum is known: a cut or bad
    // block leaves what it delivered.
    std::uint8_t sum = 0;
    for (int i = 0; i < DATA_BYTES; ++i) {
        byte = next_byte(state);
        if (read_fault(state, byte)) {
            return BLOCK_ERROR;
        }
        if (byte == EOF) {
            report(state, "%s: EOF at Databyte %d\n", name, i);
            return BLOCK_ERROR;
        }
        const auto data = static_cast<std::uint8_t>(byte);
        *output_room(state, 1) = data;
        sum = static_cast<std::uint8_t>(sum + byte);
    }

    byte = next_byte(state);
    if (read_fault(state, byte)) {
        return BLOCK_ERROR;
    }
    if (byte == EOF) {
        report(state, "%s: EOF at checksum\n", name);
        return BLOCK_ERROR;
    }
    if (byte != sum) {
        report(state, "%s: Got %u instead of %u as checksum\n", name, static_cast<unsigned>(byte),
               static_cast<unsigned>(sum));
        return BLOCK_ERROR;
    }

    state->address += DATA_BYTES;
    ++state->expected_block;
    return BLOCK_TAKEN;
}

int read_capture_source(ConverterState* state, FileHandle source, bool may_wait, std::string name) {
    begin_capture_source(state, source, may_wait, std::move(name));
    state->source_limit = probe_capture_header(state);
    state->expected_block = 1;
    int result;
    do {
        result = read_capture_block(state, state->source_limit);
    } while (result == BLOCK_TAKEN);
    state->source = NO_FILE;
    return result;
}

void flush_capture_progress(ConverterState* state) {
    if (state->progress_used != 0) {
        std::fwrite(state->progress.get(), 1, state->progress_used, stdout);
        state->progress_used = 0;
    }
}

void flush_capture_output(ConverterState* state) {
    // After a failed write nothing more is tried: the image is short either way.
    if (state->output_used != 0 && !state->write_failed) {
        state->write_failed =
            file_write(state->destination, state->output.get(), state->output_used) != 0;
    }
    state->output_used = 0;
}
