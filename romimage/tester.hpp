// The one skeleton of both ROM testers: banner, command line, open, load, check, verdict and,
// for a good image, the unpacked copy. Each tester hands it a constant record of what makes it
// itself; its own code is the check.
#pragma once

#include <cstddef>
#include <cstdint>

#include "rom_image.hpp"

struct RomTester {
    const char* banner;  // the first line, printed before the command line is looked at
    RomShareMode share;  // what other openers may do with the input while it is held
    // Held to the very end, after the image buffer is released; otherwise released right after
    // loading, so that an output name that names the input replaces it.
    bool holds_input;
    std::size_t lengths[4];  // image lengths in nibbles that the tester knows; 0 fills the row
    // Prints one line per check of an image of a known length, each as soon as it is computed;
    // a bad value never stops the rest. Returns 0 when every check is good, 1 otherwise.
    int (*check)(const std::uint8_t* nibbles, std::size_t length);
    const char* good;  // the verdict line of a good image
    const char* bad;   // the verdict line of a bad one
};

// True when `length` is one of `lengths`; a 0 fills a row and matches nothing.
template <std::size_t N>
constexpr bool is_known_length(const std::size_t (&lengths)[N], std::uint64_t length) {
    for (const std::size_t known : lengths) {
        if (known != 0 && known == length) {
            return true;
        }
    }
    return false;
}

// Runs the tester over the command line <program> <ROM-File> [<output file>] and prints every
// line. Returns the exit status: 0 for a good image (written out when asked), 1 otherwise.
int run_rom_tester(const RomTester& tester, int argc, char** argv);
