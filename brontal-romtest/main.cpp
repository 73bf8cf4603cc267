// brontal-romtest: checks the part checksums of a Brontal ROM image of one or two ROMs and,
// when every part is good, writes the image out unpacked if asked to.
#include <cstdio>

#include "part_lines.hpp"
#include "tester.hpp"

namespace {

int check_parts(const std::uint8_t* nibbles, std::size_t length) {
    int result = 0;
    for (const PartLine& part : PART_LINES) {
        if (part.offset + PART_NIBBLES > length) {
            break;
        }
        const std::uint8_t value = part_checksum(nibbles, part.offset);
        std::printf(part.format, value, value == GOOD_PART ? "Ok" : "Fail");
        if (value != GOOD_PART) {
            result = 1;
        }
    }
    return result;
}

// The input is shared with other readers and released right after loading, so an output name
// that names it replaces it with its unpacked image.
constexpr RomTester BRONTAL_TESTER = {
    .banner = "BRONTAL ROM Test V1.01",
    .share = ROM_SHARE_READ,
    .holds_input = false,
    .lengths = {ONE_ROM_LENGTH, TWO_ROMS_LENGTH},
    .check = check_parts,
    .good = "Checksums ok!",
    .bad = "Checksum Error!",
};

}  // namespace

int main(int argc, char** argv) {
    return run_rom_tester(BRONTAL_TESTER, argc, argv);
}
