// The 16-bit nibble CRC of Quendrell and Dirvo ROMs, generator x^16 + x^14 + x^13 + x^11 + 1.
// nibble_crc chooses a kernel once, in nibble_crc.cpp; every kernel gives exactly what
// nibble_crc_reference gives. The reference, which is also the portable kernel, is in
// nibble_crc_portable.cpp, the fast kernels in nibble_crc_x86.cpp and nibble_crc_arm.cpp.
#pragma once

#include <cstdint>

// The generator's 16 low coefficients, bit i standing for x^i.
inline constexpr std::uint16_t CRC_POLYNOMIAL = 0x6801;

// The CRC of a good pass: the ROM carries the nibbles that bring its register to all ones.
inline constexpr std::uint16_t GOOD_CRC = 0xFFFF;

// Entry k is k(x) * x^16 mod P(x): what the top nibble k of the register becomes when it is
// shifted out of the top and folded back in.
extern const std::uint16_t crc_nibble_table[16];

// One traversal of the image: `repeats` blocks, 2 * `stride` apart, each walked as `count`
// pairs of 16-nibble runs, one from the block's start and one from `stride` further on.
struct CrcPass {
    std::int32_t start;
    std::int32_t stride;
    std::int32_t count;
    std::int32_t repeats;
};

// Shifts nibble n into the low end of the register.
std::uint16_t crc_nibble_step(std::uint16_t crc, std::uint8_t n);

// The register after every nibble of the pass, starting from 0. Every address the pass visits
// must lie inside the image; `repeats` or `count` of 0 or less visit nothing and give 0.
// Runs the fastest kernel the processor has.
std::uint16_t nibble_crc(const std::uint8_t* nibbles, const CrcPass& pass);

// The portable kernel, and the definition the others are held to: one crc_nibble_step per
// nibble, in the order of the pass.
std::uint16_t nibble_crc_reference(const std::uint8_t* nibbles, const CrcPass& pass);

#if defined(ROMTOOLS_X86_64)
// Carry-less multiplication, thirty-two nibbles a step; call it only where
// nibble_crc_pclmul_runs_here().
std::uint16_t nibble_crc_pclmul(const std::uint8_t* nibbles, const CrcPass& pass);
// Whether this processor has what nibble_crc_pclmul needs: PCLMULQDQ and SSSE3.
bool nibble_crc_pclmul_runs_here();
#endif

#if defined(ROMTOOLS_ARM64)
// The same with PMULL; call it only where nibble_crc_pmull_runs_here().
std::uint16_t nibble_crc_pmull(const std::uint8_t* nibbles, const CrcPass& pass);
// Whether this processor has what nibble_crc_pmull needs: PMULL.
bool nibble_crc_pmull_runs_here();
#endif
