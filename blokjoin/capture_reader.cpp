#include "capture_reader.hpp"

#include <cstring>
#include <utility>

#include "capture_buffers.hpp"

namespace {

constexpr std::uint8_t SOH = 0x01;
constexpr int DATA_BYTES = 128;
constexpr std::size_t BLOCK_BYTES = 3 + DATA_BYTES + 1;
constexpr std::size_t MAGIC_BYTES = sizeof HEADER_MAGIC - 1;

// The next byte of a block that has begun, 0 to 255. A read fault, or the end of the source
// ("<name>: EOF at <where>", with the data byte's index where there is one), is reported, and
// the result is negative.
int block_byte(ConverterState* state, const char* where, int index = -1) {
    const int byte = next_byte(state);
    if (byte == READ_FAILED) {
        report(state, "%s: Read error\n", state->source_name.c_str());
    } else if (byte == EOF && index >= 0) {
        report(state, "%s: EOF at %s %d\n", state->source_name.c_str(), where, index);
    } else if (byte == EOF) {
        report(state, "%s: EOF at %s\n", state->source_name.c_str(), where);
    }
    return byte;
}

// The next byte of the block must be `wanted`; false, with the fault reported, when it is not
// or does not come. `where` names it at the end of the source, `what` in a mismatch.
bool expect_byte(ConverterState* state, std::uint8_t wanted, const char* where, const char* what) {
    const int byte = block_byte(state, where);
    if (byte < 0) {
        return false;
    }
    if (byte != wanted) {
        report(state, "%s: Got %u instead of %u %s\n", state->source_name.c_str(),
               static_cast<unsigned>(byte), static_cast<unsigned>(wanted), what);
        return false;
    }
    return true;
}

// The block's checksum byte against the sum of its data bytes, which are in the output already:
// a good block is taken, a bad one reported.
int commit_block(ConverterState* state, std::uint8_t checksum, std::uint8_t sum) {
    if (checksum != sum) {
        report(state, "%s: Got %u instead of %u as checksum\n", state->source_name.c_str(),
               static_cast<unsigned>(checksum), static_cast<unsigned>(sum));
        return BLOCK_ERROR;
    }
    state->address += DATA_BYTES;
    ++state->expected_block;
    return BLOCK_TAKEN;
}

// A whole block in the input with a good start: checked and copied in one go. Gives
// BLOCK_TAKEN or BLOCK_ERROR, or -1 when the block needs the byte-by-byte reading.
int take_whole_block(ConverterState* state) {
    if (input_waiting(state) < BLOCK_BYTES) {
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
    const std::uint8_t checksum = block[BLOCK_BYTES - 1];
    take_input(state, BLOCK_BYTES);
    return commit_block(state, checksum, sum);
}

// The same block one byte at a time, where it is not whole in the input yet or is faulty: the
// end of the source, and every fault with its own message.
int take_block_bytes(ConverterState* state) {
    const int start = next_byte(state);
    if (start == EOF) {
        return BLOCK_END;
    }
    if (start == READ_FAILED) {
        report(state, "%s: Read error\n", state->source_name.c_str());
        return BLOCK_ERROR;
    }
    if (start != SOH) {
        report(state, "%s: No SOH\n", state->source_name.c_str());
        return BLOCK_ERROR;
    }
    if (!expect_byte(state, state->expected_block, "Block No.", "Block No") ||
        !expect_byte(state, static_cast<std::uint8_t>(~state->expected_block), "Inv. Block No.",
                     "Inv. Block No")) {
        return BLOCK_ERROR;
    }
    // Data bytes go to the output as they come, before the checksum is known: a cut or bad
    // block leaves what it delivered.
    std::uint8_t sum = 0;
    for (int i = 0; i < DATA_BYTES; ++i) {
        const int data = block_byte(state, "Databyte", i);
        if (data < 0) {
            return BLOCK_ERROR;
        }
        *output_room(state, 1) = static_cast<std::uint8_t>(data);
        sum = static_cast<std::uint8_t>(sum + data);
    }
    const int checksum = block_byte(state, "checksum");
    if (checksum < 0) {
        return BLOCK_ERROR;
    }
    return commit_block(state, static_cast<std::uint8_t>(checksum), sum);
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
        if (input_waiting(state) < have ||
            (have <= MAGIC_BYTES &&
             state->input[state->input_next + have - 1] != HEADER_MAGIC[have - 1])) {
            // A bare capture: the bytes stay in the input, and block reading starts at offset 0.
            return NO_LIMIT;
        }
    }
    const std::uint8_t* header = state->input.get() + state->input_next;
    take_input(state, HEADER_BYTES);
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
    return take_block_bytes(state);
}

int read_capture_source(ConverterState* state, FileHandle source, bool may_wait, std::string name) {
    begin_input(state, source, may_wait);
    state->source_name = std::move(name);
    state->source_limit = probe_capture_header(state);
    state->expected_block = 1;
    int result;
    do {
        result = read_capture_block(state, state->source_limit);
    } while (result == BLOCK_TAKEN);
    state->source = NO_FILE;
    return result;
}
