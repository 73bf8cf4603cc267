// blokjoin: joins XMODEM capture files into one ROM image, checking every block on the way.
#include <cinttypes>
#include <cstdio>
#include <string>

#include "capture_reader.hpp"
#include "platform.hpp"

namespace {

// Exit statuses; 3 is a block fault or bytes after the last block, which the message names.
constexpr int STATUS_DONE = 0;
constexpr int STATUS_SOURCE_MISSING = 1;
constexpr int STATUS_DESTINATION_FAULT = 2;
constexpr int STATUS_BLOCK_FAULT = 3;
constexpr int STATUS_SYNTAX = 4;

// Names are shown upper-cased, ASCII letters only: other bytes, UTF-8 included, stay as they are.
std::string upper_cased(const char* name) {
    std::string text = name;
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return text;
}

// True when the name is an existing regular file that begins as a capture does. The bytes that
// came decide, also when a later read failed: a recording seen only in part is still one. A
// file that holds bytes which cannot be read may be a recording all the same.
bool holds_a_recording(const char* name) {
    std::uint8_t start[8];
    std::size_t got = 0;
    const int read = file_read_start(name, start, sizeof start, &got);
    return begins_as_capture(start, got) || (read == START_UNREADABLE && got == 0);
}

// True when a source names the destination, by the same or another path.
bool names_a_source(char** sources, int count, const char* destination) {
    for (int i = 0; i < count; ++i) {
        if (file_same(sources[i], destination)) {
            return true;
        }
    }
    return false;
}

// Joins the sources in order into the open destination; stops at the first that is missing
// or faulty. Returns the exit status that the sources give.
int join_sources(ConverterState* state, char** sources, int count) {
    for (int i = 0; i < count; ++i) {
        // Everything printed so far shows before an open that may wait for a FIFO's writer.
        flush_capture_progress(state);
        std::fflush(stdout);
        FileHandle source = NO_FILE;
        bool may_wait = false;
        const int opened = file_open_stream(sources[i], &source, &may_wait);
        if (opened == OPEN_NO_HANDLE_LEFT) {
            // The capture may be fine: it is the program that may open no more files.
            std::printf("Error: Unable to open file %s: too many open files !\n",
                        upper_cased(sources[i]).c_str());
            return STATUS_SOURCE_MISSING;
        }
        if (opened != 0) {
            std::printf("Error: Unable to open file %s !\n", upper_cased(sources[i]).c_str());
            return STATUS_SOURCE_MISSING;
        }
        const int result = read_capture_source(state, source, may_wait, upper_cased(sources[i]));
        file_close(source);
        if (result == BLOCK_ERROR) {
            return STATUS_BLOCK_FAULT;
        }
    }
    return STATUS_DONE;
}

}  // namespace

int main(int argc, char** argv) {
    // With a standard stream that cannot be filled, the destination could take its place and
    // receive the progress lines: nothing is opened, and nothing can be printed.
    if (prepare_standard_streams() != 0) {
        return STATUS_DESTINATION_FAULT;
    }
    if (argc < 3) {
        std::printf("Syntax: Blokjoin source [source ...] destination\n");
        return STATUS_SYNTAX;
    }
    const int source_count = argc - 2;
    const char* destination_name = argv[argc - 1];
    const std::string shown_destination = upper_cased(destination_name);

    // Truncating a destination that is also a source would destroy the capture before it is
    // read, and a FIFO that is both would wait for itself for ever; one that holds a recording,
    // as the last name of `blokjoin *.cap` does, would destroy it for good. A user who means to
    // replace such a file deletes it first.
    if (holds_a_recording(destination_name) ||
        names_a_source(argv + 1, source_count, destination_name)) {
        std::printf("Error: Unable to overwrite file %s !\n", shown_destination.c_str());
        return STATUS_DESTINATION_FAULT;
    }

    ConverterState state;
    const bool existed = file_exists(destination_name);
    // A FIFO as the destination waits for its reader, as any writer of a FIFO does.
    if (file_create_output(destination_name, true, &state.destination) != 0) {
        std::printf("Error: Unable to overwrite file %s !\n", shown_destination.c_str());
        return STATUS_DESTINATION_FAULT;
    }
    // A destination that did not exist could not be compared with the sources: now that it
    // does, one that a source also names would be read back as a capture, its own output.
    if (!existed && names_a_source(argv + 1, source_count, destination_name)) {
        file_close(state.destination);
        file_remove(destination_name);
        std::printf("Error: Unable to overwrite file %s !\n", shown_destination.c_str());
        return STATUS_DESTINATION_FAULT;
    }
    // A progress line for every block: into a file or a pipe they go in batches. On a terminal
    // each shows as it is printed.
    state.batch_progress = !stream_is_terminal(stdout);
    const int status = join_sources(&state, argv + 1, source_count);
    flush_capture_progress(&state);

    // The data taken so far stays in the destination on every road; a write that failed is
    // reported rather than passed off as an image.
    flush_capture_output(&state);
    if (file_close(state.destination) != 0 || state.write_failed) {
        std::printf("Error: Unable to write file %s !\n", shown_destination.c_str());
        return STATUS_DESTINATION_FAULT;
    }
    if (status == STATUS_DONE) {
        std::printf("ROM size = %05" PRIX64 "h = %" PRIu64 "KB\n", state.address,
                    state.address >> 10);
    }
    return status;
}
