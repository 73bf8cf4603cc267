// The nibble CRC with carry-less multiplication (PCLMULQDQ) and SSSE3, thirty-two nibbles a
// step.
//
// Sixteen nibbles n0..n15, n0 first, are the 64-bit polynomial D = n0 x^60 + n1 x^56 + ... +
// n15, and stepping the register crc over them gives (crc x^64 + D) mod P. The two runs of a
// step, first then second, make one 128-bit polynomial D = D1 x^64 + D2. The loop keeps a
// 128-bit A that is only congruent to the register modulo P and folds it forward a step at a
// time:
//   A x^128 + D = A_hi x^192 + A_lo x^128 + D == A_hi (x^192 mod P) + A_lo (x^128 mod P) + D,
// two products of a 64-bit and a 16-bit polynomial, each under 2^80, so A stays within 128
// bits. A step is two loads, two multiply-adds, a pack and a byte shuffle for D, then two
// carry-less products and two XORs. A is reduced once, after the last step.
#include <immintrin.h>

#include "nibble_crc_fold.hpp"

namespace {

constexpr std::uint64_t X128 = x_power_mod(128);
constexpr std::uint64_t X192 = x_power_mod(192);
// D of the thirty-two nibbles of the runs at `first` and `second`: each byte pair becomes
// first * 16 + second, the pairs of both runs are packed to sixteen bytes, and reversing them
// puts the first run's n0 n1 at the top.
__attribute__((target("pclmul,ssse3"))) inline __m128i runs_polynomial(const std::uint8_t* first,
                                                                       const std::uint8_t* second) {
    const __m128i pair_weights = _mm_set1_epi16(0x0110);
    const __m128i one =
        _mm_maddubs_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(first)), pair_weights);
    const __m128i two =
        _mm_maddubs_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(second)), pair_weights);
    const __m128i reversed = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    return _mm_shuffle_epi8(_mm_packus_epi16(one, two), reversed);
}

constexpr std::uint64_t X256 = x_power_mod(256);
constexpr std::uint64_t X320 = x_power_mod(320);

// A times x^128 (with the factors x^128, x^192) or x^256 (x^256, x^320), modulo P and within
// 128 bits: A_hi times the high factor plus A_lo times the low one.
__attribute__((target("pclmul,ssse3"))) inline __m128i fold(__m128i a, __m128i factors) {
    return _mm_xor_si128(_mm_clmulepi64_si128(a, factors, 0x00),
                         _mm_clmulepi64_si128(a, factors, 0x11));
}

// A carried over `steps` steps, the first from the runs at `first` and `first + stride`, each
// further one `advance` nibbles on.
//
// Each step waits for the product before it, so the steps are dealt to two accumulators in
// turn, each folded 256 bits a step. For an odd number of steps m = 2k + 1, with the step
// polynomials F_1 .. F_m after A:
//   A x^128m + F_1 x^128(m-1) + ... + F_m
//     == (A x^256k + F_2 x^256(k-1) + ... + F_2k) x^128 + (F_1 x^256k + F_3 x^256(k-1) + ... +
//     F_m),
// the first bracket in `a`, the second in `b`; for m = 3:
//   (A x^256 + F_2) x^128 + (F_1 x^256 + F_3) == A x^384 + F_1 x^256 + F_2 x^128 + F_3.
// An even m takes one plain step first. The two chains run side by side: a Dirvo pass takes
// 6.6 us, where one chain, each step waiting for the last, takes 1.9 times as long
// (bench/RESULTS.md).
__attribute__((target("pclmul,ssse3"))) inline __m128i fold_steps(__m128i a,
                                                                  const std::uint8_t* first,
                                                                  std::int64_t steps,
                                                                  std::int64_t advance,
                                                                  std::int64_t stride) {
    const __m128i by_128 =
        _mm_set_epi64x(static_cast<long long>(X192), static_cast<long long>(X128));
    const __m128i by_256 =
        _mm_set_epi64x(static_cast<long long>(X320), static_cast<long long>(X256));
    // Both callers ask for at least one step.
    if (steps % 2 == 0) {
        a = _mm_xor_si128(fold(a, by_128), runs_polynomial(first, first + stride));
        first += advance;
        --steps;
    }
    __m128i b = runs_polynomial(first, first + stride);
    first += advance;
    for (steps -= 1; steps > 0; steps -= 2, first += 2 * advance) {
        a = _mm_xor_si128(fold(a, by_256), runs_polynomial(first, first + stride));
        b = _mm_xor_si128(fold(b, by_256),
                          runs_polynomial(first + advance, first + advance + stride));
    }
    return _mm_xor_si128(fold(a, by_128), b);
}

__attribute__((target("pclmul,ssse3"))) CrcFold crc_fold_steps_pclmul(CrcFold a,
                                                                      const std::uint8_t* first,
                                                                      std::int64_t steps,
                                                                      std::int64_t advance,
                                                                      std::int64_t stride) {
    const __m128i folded =
        fold_steps(_mm_set_epi64x(static_cast<long long>(a.high), static_cast<long long>(a.low)),
                   first, steps, advance, stride);
    return {static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(folded, folded))),
            static_cast<std::uint64_t>(_mm_cvtsi128_si64(folded))};
}

}  // namespace

std::uint16_t nibble_crc_pclmul(const std::uint8_t* nibbles, const CrcPass& pass) {
    return crc_by_folding<crc_fold_steps_pclmul>(nibbles, pass);
}
