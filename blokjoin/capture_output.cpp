#include <cstdarg>
#include <cstring>

#include "capture_buffers.hpp"

namespace {

// Progress lines are 26 bytes or a few more: a batch of 64 KiB holds about 2,500.
constexpr std::size_t PROGRESS_BYTES = 64 * 1024;
// The longest progress line: 17 bytes of text, 16 digits of a 64-bit address and "...\n".
constexpr std::size_t PROGRESS_LINE_BYTES = 17 + 16 + 4;

}  // namespace

std::uint8_t* output_room(ConverterState* state, std::size_t count) {
    if (state->output == nullptr) {
        state->output.reset(new std::uint8_t[state->output_size]);
    }
    if (state->output_size - state->output_used < count) {
        flush_capture_output(state);
    }
    std::uint8_t* room = state->output.get() + state->output_used;
    state->output_used += count;
    return room;
}

void flush_capture_output(ConverterState* state) {
    // After a failed write nothing more is tried: the image is short either way.
    if (state->output_used != 0 && !state->write_failed) {
        state->write_failed =
            file_write(state->destination, state->output.get(), state->output_used) != 0;
    }
    state->output_used = 0;
}

// Formatted by hand: it is printed for every block. Batched lines go to standard output a whole
// batch at a time; otherwise each line goes at once.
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
    // Left out of branch coverage: all 16 digits take an address of 2^60 bytes, never joined.
    while (digits < 16 && (state->address >> (4 * digits)) != 0) {  // GCOVR_EXCL_BR_LINE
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

void flush_capture_progress(ConverterState* state) {
    if (state->progress_used != 0) {
        std::fwrite(state->progress.get(), 1, state->progress_used, stdout);
        state->progress_used = 0;
    }
}

void report(ConverterState* state, const char* format, ...) {
    flush_capture_progress(state);
    std::va_list arguments;
    va_start(arguments, format);
    std::vprintf(format, arguments);
    va_end(arguments);
}
