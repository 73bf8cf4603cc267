// The parts of a Brontal image, one row per printed line, in printing order.
#pragma once

#include <cstddef>
#include <cstdint>

#include "part_checksum.hpp"

// Image lengths in nibbles that the tester knows.
inline constexpr std::size_t ONE_ROM_LENGTH = 2 * PART_NIBBLES;
inline constexpr std::size_t TWO_ROMS_LENGTH = 4 * PART_NIBBLES;

struct PartLine {
    const char* format;
    std::uint32_t offset;
};

// A line runs when its part lies wholly inside the image: two lines for one ROM, four for two.
inline constexpr PartLine PART_LINES[] = {
    {.format = "1st ROM 1st Part = %02X -> %s\n", .offset = 0x00000},
    {.format = "1st ROM 2nd Part = %02X -> %s\n", .offset = 0x10000},
    {.format = "2nd ROM 1st Part = %02X -> %s\n", .offset = 0x20000},
    {.format = "2nd ROM 2nd Part = %02X -> %s\n", .offset = 0x30000},
};
