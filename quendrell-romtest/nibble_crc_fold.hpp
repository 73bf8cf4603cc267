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

// A kernel's inner loop: A carried over `steps` steps of two 16-nibble runs each, the first
// step's runs at `first` and `first + stride`, each further step's `advance` nibbles on.
using CrcFoldSteps = CrcFold (*)(CrcFold a, const std::uint8_t* first, std::int64_t steps,
                                 std::int64_t advance, std::int64_t stride);

// A pass walked by a kernel's inner loop, then reduced to the register.
template <CrcFoldSteps FOLD_STEPS>
std::uint16_t crc_by_folding(const std::uint8_t* nibbles, const CrcPass& pass) {
    CrcFold a = {0, 0};
    const std::int64_t stride = pass.stride;
    if (pass.count == 1 && pass.repeats > 0) {
        // One step a block (every pass 1 is such): the blocks follow each other 2 * stride
        // apart, and one loop walks them all.
        a = FOLD_STEPS(a, nibbles + pass.start, pass.repeats, 2 * stride, stride);
    } else if (pass.count > 0) {
        for (std::int64_t r = 0; r < pass.repeats; ++r) {
            a = FOLD_STEPS(a, nibbles + pass.start + 2 * stride * r, pass.count, 16, stride);
        }
    }
    return crc_of_polynomial(a);
}
