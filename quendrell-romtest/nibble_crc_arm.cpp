// The nibble CRC with the 64-bit ARM carry-less multiply (PMULL), thirty-two nibbles a step.
//
// Sixteen nibbles n0..n15, n0 first, are the 64-bit polynomial D = n0 x^60 + n1 x^56 + ... +
// n15, and stepping the register crc over them gives (crc x^64 + D) mod P. The two runs of a
// step, first then second, make one 128-bit polynomial D = D1 x^64 + D2. The loop keeps a
// 128-bit A that is only congruent to the register modulo P and folds it forward a step at a
// time:
//   A x^128 + D = A_hi x^192 + A_lo x^128 + D == A_hi (x^192 mod P) + A_lo (x^128 mod P) + D,
// two products of a 64-bit and a 16-bit polynomial, each under 2^80, so A stays within 128
// bits. Unlike the x86-64 kernel, one chain of steps: each waits for the product before it.
//
// The file is compiled for ARMv8 with its cryptography extension; nibble_crc runs it only where
// nibble_crc_pmull_runs_here().
#include <arm_neon.h>

#include "nibble_crc_fold.hpp"

namespace {

constexpr std::uint64_t X128 = x_power_mod(128);
constexpr std::uint64_t X192 = x_power_mod(192);

// The eight bytes first * 16 + second of the sixteen nibbles at `run`, n0 n1 last: the even
// nibbles narrowed from the 16-bit lanes, the odd ones shifted down, and the bytes reversed.
inline uint8x8_t run_bytes(const std::uint8_t* run) {
    const uint16x8_t pairs = vreinterpretq_u16_u8(vld1q_u8(run));
    return vrev64_u8(vorr_u8(vshl_n_u8(vmovn_u16(pairs), 4), vshrn_n_u16(pairs, 8)));
}

// A carried over `steps` steps, the first from the runs at `first` and `first + stride`, each
// further one `advance` nibbles on.
inline uint64x2_t fold_steps(uint64x2_t a, const std::uint8_t* first, std::int64_t steps,
                             std::int64_t advance, std::int64_t stride) {
    // Lane 0 multiplies A_lo, lane 1 A_hi.
    const poly64x2_t factors = vcombine_p64(vcreate_p64(X128), vcreate_p64(X192));
    for (; steps > 0; --steps, first += advance) {
        const poly64x2_t folded = vreinterpretq_p64_u64(a);
        const uint64x2_t low = vreinterpretq_u64_p128(
            vmull_p64(vgetq_lane_p64(folded, 0), vgetq_lane_p64(factors, 0)));
        const uint64x2_t high = vreinterpretq_u64_p128(vmull_high_p64(folded, factors));
        // D: the second run's bytes in the low half, the first run's in the high half.
        const uint64x2_t d =
            vreinterpretq_u64_u8(vcombine_u8(run_bytes(first + stride), run_bytes(first)));
        a = veorq_u64(veorq_u64(low, high), d);
    }
    return a;
}

CrcFold crc_fold_steps_pmull(CrcFold a, const std::uint8_t* first, std::int64_t steps,
                             std::int64_t advance, std::int64_t stride) {
    const uint64x2_t folded = fold_steps(vcombine_u64(vcreate_u64(a.low), vcreate_u64(a.high)),
                                         first, steps, advance, stride);
    return {vgetq_lane_u64(folded, 1), vgetq_lane_u64(folded, 0)};
}

}  // namespace

std::uint16_t nibble_crc_pmull(const std::uint8_t* nibbles, const CrcPass& pass) {
    return crc_by_folding<crc_fold_steps_pmull>(nibbles, pass);
}
