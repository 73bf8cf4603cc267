/*
 * Holds the current source's bytes in a buffer allocated on first use: fill_input moves the unread
 * bytes to the front and reads until enough wait, and next_byte and take_input consume them while
 * counting source_offset. begin_input must run for each new source first, since an end or failed
 * read sets source_ended and later fills then return at once.
 */
#include <cstring>

#include "capture_buffers.hpp"

void begin_input(ConverterState* state, FileHandle source, bool may_wait) {
    state->source = source;
    state->source_may_wait = may_wait;
    state->source_offset = 0;
    state->input_next = 0;
    state->input_end = 0;
    state->source_ended = false;
    state->read_failed = false;
}

void fill_input(ConverterState* state, std::size_t wanted) {
    if (input_waiting(state) >= wanted || state->source_ended) {
        return;
    }
    if (state->input == nullptr) {
        state->input.reset(new std::uint8_t[state->input_size]);
    }
    // Moving the unread bytes to the front frees the rest of the buffer for reads: 4 bytes waiting
    // at 1000..1003 move to 0..3.
    std::memmove(state->input.get(), state->input.get() + state->input_next, input_waiting(state));
    state->input_end -= state->input_next;
    state->input_next = 0;
    while (state->input_end < wanted) {
        // What has been decided is shown before a read that may wait for the writer.
        if (state->source_may_wait) {
            flush_capture_progress(state);
            std::fflush(stdout);
        }
        const std::ptrdiff_t got = file_read(state->source, state->input.get() + state->input_end,
                                             state->input_size - state->input_end);
        if (got <= 0) {
            state->source_ended = true;
            // A read of zero bytes is a clean end of file; only a negative result is a fault,
            // which next_byte reports as READ_FAILED.
            state->read_failed = got < 0;
            return;
        }
        state->input_end += static_cast<std::size_t>(got);
    }
}

int next_byte(ConverterState* state) {
    fill_input(state, 1);
    if (input_waiting(state) == 0) {
        return state->read_failed ? READ_FAILED : EOF;
    }
    ++state->source_offset;
    return state->input[state->input_next++];
}

// Callers take only bytes that input_waiting shows are there; nothing here checks the count.
void take_input(ConverterState* state, std::size_t count) {
    state->input_next += count;
    state->source_offset += static_cast<std::int64_t>(count);
}
