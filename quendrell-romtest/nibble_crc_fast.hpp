// The accelerated nibble CRC. The build compiles one implementation file for the processor it
// targets; where none fits, the portable one says it is not available.
#pragma once

#include <cstdint>

#include "nibble_crc.hpp"

// True when this processor can run nibble_crc_fast.
bool fast_crc_available();

// Gives exactly what nibble_crc_reference gives; call it only when fast_crc_available().
std::uint16_t nibble_crc_fast(const std::uint8_t* nibbles, const CrcPass& pass);

// What the accelerated CRCs share. They keep a polynomial only congruent to the register
// modulo P, and fold it forward by constants x^n mod P.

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

// The register that a 128-bit polynomial A = high x^64 + low leaves: A mod P, by stepping its
// thirty-two nibbles, top first, through a register that starts at 0.
std::uint16_t crc_of_polynomial(std::uint64_t high, std::uint64_t low);
