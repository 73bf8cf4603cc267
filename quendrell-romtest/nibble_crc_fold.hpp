// What the carry-less multiplication kernels share. They keep a 128-bit polynomial that is only
// congruent to the register modulo P, fold it forward by constants x^n mod P, and reduce it to
// the register once, at the end of the pass.
#pragma once

#include <cstdint>

#include "nibble_crc.hpp"

// A 128-bit polynomial over GF(2), bit i of `low` standing for x^i and bit i of `high` for
// x^(64 + i).
struct CrcFold {
    std::uint64_t high;
    std::uint64_t low;
};

// x^n mod P, by n single-bit steps from 1.
constexpr std::uint64_t x_power_mod(int n) {
    std::uint32_t r = 1;
    for (int i = 0; i < n; ++i) {
        r <<= 1;
        if ((r & 0x10000) != 0) {
            r ^= 0x10000 | CRC_POLYNOMIAL;
        }
    }
    return r;
}

// The register that the polynomial A leaves: A mod P, by stepping its thirty-two nibbles, top
// first, through a register that starts at 0.
std::uint16_t crc_of_polynomial(CrcFold a);

// A carried over `steps` steps of two 16-nibble runs each: the first step's runs are at `first`
// and `first + stride`, each further step's `advance` nibbles on. The kernels' inner loops.
#if defined(ROMTOOLS_X86_64)
CrcFold crc_fold_steps_pclmul(CrcFold a, const std::uint8_t* first, std::int64_t steps,
                              std::int64_t advance, std::int64_t stride);
#endif
#if defined(ROMTOOLS_ARM64)
CrcFold crc_fold_steps_pmull(CrcFold a, const std::uint8_t* first, std::int64_t steps,
                             std::int64_t advance, std::int64_t stride);
#endif
