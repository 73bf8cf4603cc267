#include "image_fixtures.hpp"

#include <algorithm>

#include "crc_passes.hpp"
#include "part_checksum.hpp"
#include "tester.hpp"

namespace fixtures {

void make_brontal_good(Nibbles& nibbles) {
    // A part's value v is 0 when the plain sum S of its words is 0, else S mod 255 counted from
    // 1 to 255; the part is good when S mod 255 is 1. With its first word 0, the word
    // (1 - v) mod 255 makes it so, and 1 does when v is 0.
    for (std::size_t part = 0; part + PART_NIBBLES <= nibbles.size(); part += PART_NIBBLES) {
        std::fill_n(nibbles.begin() + static_cast<std::ptrdiff_t>(part), 4, 0);
        const unsigned value =
            part_checksum_reference(nibbles.data(), static_cast<std::uint32_t>(part));
        const unsigned word = value == 0 ? 1 : (256 - value) % 255;
        for (int i = 0; i < 4; ++i) {
            nibbles[part + i] = static_cast<std::uint8_t>(word >> (4 * i) & 0x0F);
        }
    }
}

void solve_crc_pass(Nibbles& nibbles, const CrcPass& pass) {
    // With 16 * count = stride the last four nibbles visited are the last four of the range,
    // in ascending order. With them zero the register ends as R * x^16 mod P; four nibbles
    // whose value is D end it as (R * x^16 + D) mod P, which is that XOR D.
    const std::size_t end = pass.start + 2 * static_cast<std::size_t>(pass.stride) * pass.repeats;
    for (std::size_t i = end - 4; i < end; ++i) {
        nibbles[i] = 0;
    }
    const std::uint16_t d = nibble_crc_reference(nibbles.data(), pass) ^ 0xFFFF;
    for (int i = 0; i < 4; ++i) {
        nibbles[end - 4 + i] = static_cast<std::uint8_t>(d >> (12 - 4 * i) & 0x0F);
    }
}

void make_quendrell_good(Nibbles& nibbles) {
    for (const PassLine& line : CRC_PASS_LINES) {
        if (is_known_length(line.lengths, nibbles.size())) {
            solve_crc_pass(nibbles, line.pass);
        }
    }
}

}  // namespace fixtures
