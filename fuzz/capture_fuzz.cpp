// Fuzz target: any bytes as a capture file, read as a regular file and as a pipe. Both must give
// the same image and result; `address` must count the blocks taken, and the image must hold
// their data bytes followed by what a faulty block delivered, and nothing else.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "capture_reader.hpp"
#include "fuzz.hpp"

namespace {

std::string scratch;  // a folder of this process's own

struct Outcome {
    int result = BLOCK_TAKEN;
    std::int32_t limit = 0;
    std::uint64_t address = 0;
    std::vector<std::uint8_t> image;
};

std::vector<std::uint8_t> read_whole(const std::string& name) {
    std::vector<std::uint8_t> bytes;
    FileHandle file = NO_FILE;
    bool may_wait = false;
    require(file_open_stream(name.c_str(), &file, &may_wait) == 0);
    std::uint8_t buffer[4096];
    std::ptrdiff_t got;
    while ((got = file_read(file, buffer, sizeof buffer)) > 0) {
        bytes.insert(bytes.end(), buffer, buffer + got);
    }
    file_close(file);
    return bytes;
}

// Reads the bytes as a capture from a regular file, or from a pipe that can only be read once
// and a little at a time.
Outcome convert(const std::uint8_t* data, std::size_t size, bool from_pipe) {
    FileHandle source = NO_FILE;
    bool may_wait = false;
    if (from_pipe) {
        // Every input fits the pipe, so all of it is written before the reading starts.
        int ends[2];
        require(pipe(ends) == 0 && write(ends[1], data, size) == static_cast<ssize_t>(size));
        close(ends[1]);
        source = ends[0];
        may_wait = true;
    } else {
        const std::string name = scratch + "/source.cap";
        FileHandle file = NO_FILE;
        require(file_create_output(name.c_str(), false, &file) == 0);
        require(file_write(file, data, size) == 0 && file_close(file) == 0);
        require(file_open_stream(name.c_str(), &source, &may_wait) == 0 && !may_wait);
    }
    const std::string image = scratch + "/image.bin";
    ConverterState state;
    require(file_create_output(image.c_str(), false, &state.destination) == 0);
    Outcome outcome;
    outcome.result = read_capture_source(&state, source, may_wait, "FUZZ.CAP");
    file_close(source);
    flush_capture_output(&state);
    require(!state.write_failed && file_close(state.destination) == 0);
    outcome.limit = state.source_limit;
    outcome.address = state.address;
    outcome.image = read_whole(image);
    return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    quiet_standard_output();
    scratch = scratch_folder("capture-fuzz");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 60000) {
        return 0;  // more than a pipe holds unread
    }
    const Outcome file = convert(data, size, false);
    const Outcome pipe = convert(data, size, true);
    require(file.result == pipe.result && file.limit == pipe.limit &&
            file.address == pipe.address && file.image == pipe.image);

    require(file.result == BLOCK_END || file.result == BLOCK_ERROR);
    require(file.address % 128 == 0);
    const std::size_t partial = file.image.size() - file.address;
    require(file.image.size() >= file.address);
    require(file.result == BLOCK_ERROR ? partial <= 128 : partial == 0);

    // The blocks stand side by side from offset 0, or 13 behind the object header.
    const bool wrapped = size >= HEADER_BYTES && std::memcmp(data, HEADER_MAGIC, 7) == 0;
    const std::size_t first = wrapped ? HEADER_BYTES : 0;
    for (std::size_t at = 0; at < file.image.size(); ++at) {
        const std::size_t source = first + 132 * (at / 128) + 3 + at % 128;
        require(source < size && data[source] == file.image[at]);
    }
    return 0;
}
