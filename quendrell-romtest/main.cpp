// quendrell-romtest: checks the nibble CRCs of a Quendrell or Dirvo ROM image and, when every
// CRC is good, writes the image out unpacked if asked to.
#include <cstdio>

#include "crc_passes.hpp"
#include "tester.hpp"

namespace {

int check_crc_passes(const std::uint8_t* nibbles, std::size_t length) {
    int result = 0;
    for (const PassLine& line : CRC_PASS_LINES) {
        if (!is_known_length(line.lengths, length)) {
            continue;
        }
        const std::uint16_t crc = nibble_crc(nibbles, line.pass);
        std::printf(line.format, crc);
        if (crc != GOOD_CRC) {
            result = 1;
        }
    }
    return result;
}

// The input is held without sharing to the end, so an output that names it cannot be created
// over it, and no other program changes it while it is checked.
constexpr RomTester QUENDRELL_TESTER = {
    .banner = "QUENDRELL/DIRVO ROM Test V1.00",
    .share = ROM_SHARE_NONE,
    .holds_input = true,
    .lengths = {QUENDRELL_LENGTH, DIRVO_LENGTH, DIRVO_EXTERNAL_LENGTH, TWO_DIRVO_LENGTH},
    .check = check_crc_passes,
    .good = "CRC ok!",
    .bad = "CRC Error!",
};

}  // namespace

int main(int argc, char** argv) {
    return run_rom_tester(QUENDRELL_TESTER, argc, argv);
}
