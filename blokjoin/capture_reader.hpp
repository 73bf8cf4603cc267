// Reading XMODEM capture files (checksum variant, 132-byte blocks), bare or wrapped as the
// character string of a calculator binary object.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform.hpp"

// Results of one block attempt.
inline constexpr int BLOCK_TAKEN = 0;  // a whole, valid block was taken
inline constexpr int BLOCK_END = 1;    // no further block: end of file or the limit; silent
inline constexpr int BLOCK_ERROR = 2;  // malformed or cut short; a message has been printed

// The limit of a source that runs to its end of file, however long: no block is refused for
// where it begins. A string's limit is at most 0x8000A, so it is never this value.
inline constexpr std::int32_t NO_LIMIT = 0x7FFFFFFF;

// The object prolog that marks a character string.
inline constexpr std::uint32_t STRING_PROLOG = 0x02A2C;

// Bytes of the object header that precede the string's first character; the first seven are
// its magic.
inline constexpr int HEADER_BYTES = 13;
inline constexpr char HEADER_MAGIC[] = "HPHP48-";

// The sizes of the reader's input and output buffers: a file is read, and the image written,
// in runs of this size. From 16 KiB up the time per MiB is flat within the spread (4 KiB: 520
// us, 256 KiB: 312 us, 4 MiB: 296 us); 256 KiB reads a large file in few calls and keeps the
// process near 1.2 MiB of peak memory (bench/RESULTS.md, "Kernels and buffer sizes").
inline constexpr std::size_t CAPTURE_INPUT_BYTES = 256 * 1024;
inline constexpr std::size_t CAPTURE_OUTPUT_BYTES = 256 * 1024;

// The converter's run-time state, one for the whole run.
struct ConverterState {
    FileHandle destination = NO_FILE;      // the output image
    FileHandle source = NO_FILE;           // the current capture
    std::uint8_t expected_block = 1;       // the number the next block must carry
    std::uint64_t address = 0;             // data bytes taken so far, over all sources
    std::string source_name;               // the source as messages show it
    std::int32_t source_limit = NO_LIMIT;  // where the current source's blocks must end
    // A read of the source can wait for its writer (a pipe, FIFO or terminal): every line
    // printed so far is shown before such a read, and no more is read than a block needs.
    bool source_may_wait = false;

    // Offset in the source of the next byte to be read. It is counted rather than asked of the
    // stream, so that a pipe behaves as a file does.
    std::int64_t source_offset = 0;
    // Bytes read from the source and not yet taken: input[input_next, input_end). The header
    // probe looks at the first 13 and hands them back by not taking them, which needs no
    // rewind, so a pipe loses nothing.
    std::unique_ptr<std::uint8_t[]> input;  // input_size bytes from first use, never cleared
    std::size_t input_size = CAPTURE_INPUT_BYTES;
    std::size_t input_next = 0;
    std::size_t input_end = 0;
    // The source came to its end: nothing more is read from it. A read that failed ends it
    // too, but that is no end of file, and the source ends with a fault.
    bool source_ended = false;
    bool read_failed = false;
    // Data bytes taken and not yet written to `destination`: a block's 128 bytes are copied in
    // one go, and the destination gets them in large runs.
    std::unique_ptr<std::uint8_t[]> output;  // output_size bytes from first use
    std::size_t output_size = CAPTURE_OUTPUT_BYTES;
    std::size_t output_used = 0;
    // A write to the destination failed; the run goes on, and the fault is reported at its end.
    bool write_failed = false;
    // Progress lines printed and not yet handed to standard output. Where nobody watches them
    // come (a file or pipe) they go in batches; on a terminal each goes as it is printed. Every
    // other message sends the batch first, so the order is always the same.
    bool batch_progress = false;
    std::unique_ptr<char[]> progress;
    std::size_t progress_used = 0;
};

// True when `start`, the first `size` bytes of a file, begin as a recording does: a first block
// (SOH, block 1, its inverse 0xFE) or the object header's magic.
bool begins_as_capture(const std::uint8_t* start, std::size_t size);

// Recognises the object header at the start of the source and leaves the source at its first
// block: offset 13 when the header is there, else offset 0. Returns the offset at or past which
// no block may begin: just past the string's end for a character string, else NO_LIMIT.
std::int32_t probe_capture_header(ConverterState* state);

// Makes one block attempt: prints the progress line, checks the block and copies its data bytes
// to the destination as they are read. Advances `address` and `expected_block` only on
// BLOCK_TAKEN. A source that cannot be read prints "<name>: Read error" and gives BLOCK_ERROR.
int read_capture_block(ConverterState* state, std::int32_t limit);

// Reads one opened source from its first byte to its end: the header probe, then blocks from
// number 1 on until one is not taken. Gives BLOCK_END when the source ended cleanly, BLOCK_ERROR
// after a fault, whose message has been printed. The caller opens and closes the source.
int read_capture_source(ConverterState* state, FileHandle source, bool may_wait, std::string name);

// Hands the batched progress lines to standard output. Call it before printing anything else.
void flush_capture_progress(ConverterState* state);

// Writes every data byte taken so far to `destination`. Call it before the destination is
// closed, and before anyone reads what it holds.
void flush_capture_output(ConverterState* state);
