/*
 * Tests the capture reader by writing bytes to a scratch source file, opening it as a stream and
 * reading it with read_capture_source into a scratch image file. read_source does that round trip
 * once and collects into a Reading what the tests check: the limit taken from the header, the
 * result, the captured progress lines, the image bytes and the final address. The tests cover how
 * a wrapped header sets the limit, block-by-block reading and its address lines, which starts
 * begins_as_capture accepts, stopping at a wrapped string's end, and a faulty block.
 */
#include "capture_reader.hpp"

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture_fixtures.hpp"

namespace {

using fixtures::Bytes;

// A source in a scratch file, read to its end into a scratch image.
struct Reading {
    // The state's source_limit after the read; NO_LIMIT when the source has no limiting header.
    std::int32_t limit = 0;
    int result = -1;
    // Derived from the address growth at 128 data bytes a block, so it counts blocks whose address
    // was advanced.
    std::uint64_t taken = 0;  // blocks taken
    std::string printed;
    Bytes output;
    std::uint64_t address = 0;
};

// Starts the state at `address` so tests can reach wide addresses without large files. A regular
// file must report that it never waits.
Reading read_source(const Bytes& bytes, std::uint64_t address = 0) {
    fixtures::TempFolder folder;
    fixtures::write_file(folder / "source.cap", bytes);
    ConverterState state;
    state.address = address;
    FileHandle source = NO_FILE;
    bool may_wait = true;
    EXPECT_EQ(file_open_stream((folder / "source.cap").c_str(), &source, &may_wait), 0);
    EXPECT_FALSE(may_wait);
    EXPECT_EQ(file_create_output((folder / "image.bin").c_str(), false, &state.destination), 0);
    Reading reading;
    // Only the read is captured. The fflush puts buffered printf output into the capture before it
    // is collected.
    testing::internal::CaptureStdout();
    reading.result = read_capture_source(&state, source, may_wait, "CAP");
    std::fflush(stdout);
    reading.printed = testing::internal::GetCapturedStdout();
    // Flushed before the destination is closed and read back, so buffered image bytes are in the
    // file.
    flush_capture_output(&state);
    EXPECT_EQ(file_close(source), 0);
    EXPECT_EQ(file_close(state.destination), 0);
    reading.limit = state.source_limit;
    reading.output = fixtures::read_file(folder / "image.bin");
    reading.address = state.address;
    reading.taken = (state.address - address) / 128;
    return reading;
}

// The pattern wraps modulo 256 and shifts with `seed`, so neighbouring blocks differ and a
// misplaced block shows in the image.
Bytes data_of(std::size_t blocks, std::uint8_t seed = 0) {
    Bytes data(128 * blocks);
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<std::uint8_t>(i * 7 + seed);
    }
    return data;
}

TEST(ProbeCaptureHeader, LimitFollowsTheLengthField) {
    struct Case {
        std::int64_t length;
        std::int32_t limit;
    };
    // Each case pins the limit for one length field; the short lengths 0 to 7 check how odd and
    // even lengths round.
    for (const Case& c : {Case{0, 11}, Case{1, 12}, Case{2, 12}, Case{3, 13}, Case{5, 13},
                          Case{6, 14}, Case{7, 14}, Case{0x01FFD, 4105}, Case{0xFFFFF, 524298}}) {
        EXPECT_EQ(read_source(fixtures::wrapped({}, STRING_PROLOG, c.length)).limit, c.limit)
            << c.length;
    }
}

TEST(ProbeCaptureHeader, WorkedHeaderBytes) {
    const Bytes header = {'H', 'P', 'H', 'P', '4', '8', '-', 0, 0x2C, 0x2A, 0xD0, 0xFF, 0x01};
    // Expects the same limit as the 0x01FFD case above.
    EXPECT_EQ(read_source(header).limit, 4105);
}

TEST(ProbeCaptureHeader, BareAndForeignObjectsHaveNoLimit) {
    const Bytes capture = fixtures::capture_of(data_of(2));
    // A bare capture is read from its first byte.
    Reading bare = read_source(capture);
    EXPECT_EQ(bare.limit, NO_LIMIT);
    EXPECT_EQ(bare.output, data_of(2));
    // Another object type behind the magic is read from offset 13, without a limit.
    Reading foreign = read_source(fixtures::wrapped(capture, 0x02A4E));
    EXPECT_EQ(foreign.limit, NO_LIMIT);
    EXPECT_EQ(foreign.output, data_of(2));
    // Fewer than 13 bytes: no header; the bytes stay in the input and are read as a bare
    // capture from the first.
    Reading short_file = read_source({'H', 'P', 'H', 'P', '4', '8', '-'});
    EXPECT_EQ(short_file.limit, NO_LIMIT);
    // The source name passed in, here "CAP", prefixes the fault line. One address line is printed
    // before the missing SOH is found.
    EXPECT_EQ(short_file.printed, "Checking Address 00000...\nCAP: No SOH\n");
}

TEST(ReadCaptureBlock, TakesWholeBlocksThenEndsQuietly) {
    Reading reading = read_source(fixtures::capture_of(data_of(2)));
    EXPECT_EQ(reading.taken, 2u);
    EXPECT_EQ(reading.result, BLOCK_END);
    // One address line before each of the two blocks and one more before the end is found; 2 × 128
    // gives the final 256.
    EXPECT_EQ(reading.printed,
              "Checking Address 00000...\nChecking Address 00080...\n"
              "Checking Address 00100...\n");
    EXPECT_EQ(reading.address, 256u);
}

TEST(ReadCaptureBlock, AddressGrowsToSixDigits) {
    Reading reading = read_source(fixtures::capture_of(data_of(1)), 0xFFF80);
    // The address takes at least five hex digits and widens as needed: 0xFFF80 + 0x80 = 0x100000.
    EXPECT_EQ(reading.printed, "Checking Address FFF80...\nChecking Address 100000...\n");
}

TEST(ReadCaptureBlock, AddressGrowsToEightDigitsPast256Mebibytes) {
    Reading reading = read_source(fixtures::capture_of(data_of(1)), 0xFFFFF80);
    EXPECT_EQ(reading.printed, "Checking Address FFFFF80...\nChecking Address 10000000...\n");
}

TEST(ReadCaptureBlock, AddressRunsPastFourGibibytes) {
    Reading reading = read_source(fixtures::capture_of(data_of(1)), 0xFFFFFF80);
    EXPECT_EQ(reading.printed, "Checking Address FFFFFF80...\nChecking Address 100000000...\n");
    // The address is 64-bit, so it passes 2^32 without wrapping.
    EXPECT_EQ(reading.address, 0x100000000u);
}

// A bare capture has no limit: blocks that begin past 2 GiB are read like any other. The source
// here starts its count of bytes just short of that offset, as if 2 GiB had been read already.
TEST(ReadCaptureBlock, ABareCaptureRunsPastTwoGibibytes) {
    fixtures::TempFolder folder;
    fixtures::write_file(folder / "source.cap", fixtures::capture_of(data_of(3)));
    fixtures::write_file(folder / "image.bin", {});
    ConverterState state;
    bool may_wait = true;
    ASSERT_EQ(file_open_stream((folder / "source.cap").c_str(), &state.source, &may_wait), 0);
    ASSERT_EQ(file_create_output((folder / "image.bin").c_str(), false, &state.destination), 0);
    state.source_name = "CAP";
    testing::internal::CaptureStdout();
    const std::int32_t limit = probe_capture_header(&state);
    // Recorded blocks take 132 bytes each, as the 264-byte cut of two blocks below shows. The
    // second block then begins at 0x7FFFFFFF and the third past it.
    state.source_offset = 0x7FFFFFFF - 132;
    std::vector<int> results;
    for (int i = 0; i < 4; ++i) {
        // Four calls on three blocks: the fourth finds the end.
        results.push_back(read_capture_block(&state, limit));
    }
    std::fflush(stdout);
    testing::internal::GetCapturedStdout();
    flush_capture_output(&state);
    EXPECT_EQ(file_close(state.source), 0);
    EXPECT_EQ(file_close(state.destination), 0);
    EXPECT_EQ(limit, NO_LIMIT);
    EXPECT_EQ(results, (std::vector<int>{BLOCK_TAKEN, BLOCK_TAKEN, BLOCK_TAKEN, BLOCK_END}));
    EXPECT_EQ(fixtures::read_file(folder / "image.bin"), data_of(3));
}

TEST(BeginsAsCapture, AFirstBlockOrTheObjectMagic) {
    using namespace std::string_literals;  // starts with NUL bytes in them
    struct Case {
        std::string start;
        bool capture;
    };
    for (const Case& c : {
             Case{"", false},
             Case{"\x01\x01", false},
             Case{"\x01\x01\xFE", true},
             Case{"\x01\x01\xFE\x00\x00\x00\x00\x00"s, true},
             Case{"\x01\x02\xFD", false},  // a later block: no recording starts there
             Case{"\x01\x01\xFF", false},
             Case{"HPHP48", false},
             Case{"HPHP48-", true},
             Case{"HPHP48-W\x2C\x2A", true},
             Case{"hphp48-", false},
             Case{"\x00\x01\x01\xFE"s, false},
         }) {
        // The std::string literals keep their embedded NUL bytes; copied into Bytes, they are
        // passed with their full size.
        const Bytes start(c.start.begin(), c.start.end());
        EXPECT_EQ(begins_as_capture(start.data(), start.size()), c.capture)
            << testing::PrintToString(c.start);
    }
}

TEST(ReadCaptureBlock, StopsAtTheLimitOfAWrappedString) {
    const Bytes capture = fixtures::capture_of(data_of(3));
    // 264 bytes are the first two recorded blocks; the third follows outside the wrapped string.
    Bytes object = fixtures::wrapped(Bytes(capture.begin(), capture.begin() + 264));
    object.insert(object.end(), capture.begin() + 264, capture.end());  // junk past the string
    Reading reading = read_source(object);
    // The 13-byte header plus the string's 264 bytes; the reader stops there and never sees the
    // junk block.
    EXPECT_EQ(reading.limit, 13 + 264);
    EXPECT_EQ(reading.result, BLOCK_END);
    EXPECT_EQ(reading.output, data_of(2));
}

TEST(ReadCaptureBlock, AFaultyBlockLeavesWhatItDelivered) {
    Bytes capture = fixtures::capture_of(data_of(2));
    // Flipping the last byte spoils the second block's check byte.
    capture.back() ^= 0xFF;
    Reading reading = read_source(capture);
    EXPECT_EQ(reading.result, BLOCK_ERROR);
    // The image holds both blocks' data, while the address counts only the first, good block.
    EXPECT_EQ(reading.output, data_of(2));
    EXPECT_EQ(reading.address, 128u);
}

}  // namespace
