// The CRC passes of Quendrell and Dirvo images, one row per printed line, in printing order.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nibble_crc.hpp"

// Image lengths in nibbles that the tester knows.
inline constexpr std::size_t QUENDRELL_LENGTH = 0x8000;        // one Quendrell ROM
inline constexpr std::size_t DIRVO_LENGTH = 0x20000;           // one Dirvo ROM
inline constexpr std::size_t DIRVO_EXTERNAL_LENGTH = 0x30000;  // and an external ROM
inline constexpr std::size_t TWO_DIRVO_LENGTH = 0x40000;       // two Dirvo ROMs

struct PassLine {
    const char* format;
    CrcPass pass;
    std::size_t lengths[3];  // the image lengths that run this pass; 0 fills the row
};

// In every row 16 * count = stride, so each pass visits its range once: pass 1 of a ROM all of
// it in ascending order, pass 0 all but its first 0x1C and last 4 nibbles, the halves of each
// of three blocks interleaved in runs of 16. The external ROM line has five blanks so that
// every value begins at the 24th character.
inline constexpr PassLine CRC_PASS_LINES[] = {
    {.format = "Quendrell CRC Pass 0 = %04X\n",
     .pass = {.start = 0x1C, .stride = 0x1550, .count = 0x155, .repeats = 3},
     .lengths = {QUENDRELL_LENGTH}},
    {.format = "Quendrell CRC Pass 1 = %04X\n",
     .pass = {.start = 0, .stride = 16, .count = 1, .repeats = 1024},
     .lengths = {QUENDRELL_LENGTH}},
    {.format = "1st Dirvo CRC Pass 0 = %04X\n",
     .pass = {.start = 0x1C, .stride = 0x5550, .count = 0x555, .repeats = 3},
     .lengths = {DIRVO_LENGTH, DIRVO_EXTERNAL_LENGTH, TWO_DIRVO_LENGTH}},
    {.format = "1st Dirvo CRC Pass 1 = %04X\n",
     .pass = {.start = 0, .stride = 16, .count = 1, .repeats = 4096},
     .lengths = {DIRVO_LENGTH, DIRVO_EXTERNAL_LENGTH, TWO_DIRVO_LENGTH}},
    {.format = "External ROM CRC     = %04X\n",
     .pass = {.start = 0x20000, .stride = 16, .count = 1, .repeats = 2048},
     .lengths = {DIRVO_EXTERNAL_LENGTH}},
    {.format = "2nd Dirvo CRC Pass 0 = %04X\n",
     .pass = {.start = 0x2001C, .stride = 0x5550, .count = 0x555, .repeats = 3},
     .lengths = {TWO_DIRVO_LENGTH}},
    {.format = "2nd Dirvo CRC Pass 1 = %04X\n",
     .pass = {.start = 0x20000, .stride = 16, .count = 1, .repeats = 4096},
     .lengths = {TWO_DIRVO_LENGTH}},
};
