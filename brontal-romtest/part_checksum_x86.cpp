// The part value with SSSE3, sixteen nibbles a step, where the processor has it.
//
// Ones'-complement addition is commutative and associative, so the folded value depends on the
// plain sum S of the part's words alone: 0 when S is 0, else 1 + (S - 1) mod 255, where
// S = sum of first nibbles + 16 * second + 256 * third + 4096 * fourth. As 256 is 1 modulo 255,
// S is congruent to Q = sum over every nibble pair of (first + 16 * second), and Q is 0 exactly
// when S is: every nibble is 0. A multiply-add of the bytes with the weights 1, 16 makes each
// pair one byte of at most 255, and a sum of absolute differences from zero adds up each eight.
#include <immintrin.h>

#include <cstdint>

#include "part_checksum.hpp"

__attribute__((target("ssse3"))) std::uint8_t part_checksum_ssse3(const std::uint8_t* nibbles,
                                                                  std::uint32_t offset) {
    const std::uint8_t* part = nibbles + offset;
    const __m128i pair_weights = _mm_set1_epi16(0x1001);
    const __m128i zero = _mm_setzero_si128();
    __m128i sums = zero;  // two 64-bit lanes of Q
    for (std::uint32_t at = 0; at < PART_NIBBLES; at += 32) {
        const __m128i one = _mm_maddubs_epi16(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(part + at)), pair_weights);
        const __m128i two = _mm_maddubs_epi16(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(part + at + 16)), pair_weights);
        sums = _mm_add_epi64(sums, _mm_add_epi64(_mm_sad_epu8(one, zero), _mm_sad_epu8(two, zero)));
    }
    const auto q = static_cast<std::uint64_t>(_mm_cvtsi128_si64(sums)) +
                   static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
    return static_cast<std::uint8_t>(q == 0 ? 0 : 1 + (q - 1) % 255);
}
