// The nibble CRC with the 64-bit ARM carry-less multiply (PMULL), thirty-two nibbles a step;
// the same folding as on x86-64.
//
// Sixteen nibbles n0..n15, n0 first, are the 64-bit polynomial D = n0 x^60 + n1 x^56 + ... +
// n15, and stepping the register crc over them gives (crc x^64 + D) mod P. The two runs of a
// step, first then second, make one 128-bit polynomial D = D1 x^64 + D2. The loop keeps a
// 128-bit A that is only congruent to the register modulo P and folds it forward a step at a
// time:
//   A x^128 + D = A_hi x^192 + A_lo x^128 + D == A_hi (x^192 mod P) + A_lo (x^128 mod P) + D,
// two products of a 64-bit and a 16-bit polynomial, each under 2^80, so A stays within 128
// bits. A is reduced once, after the last step.
//
// The file is compiled for ARMv8 with its cryptography extension; nibble_crc runs it only where
// the processor has PMULL.
#include <arm_neon.h>

#if defined(__linux__)
#include <sys/auxv.h>
#endif

#include "nibble_crc_fast.hpp"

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

}  // namespace

bool fast_crc_available() {
#if defined(__linux__) && defined(HWCAP_PMULL)
    // The kernel tells which optional instructions the processor has.
    return (getauxval(AT_HWCAP) & HWCAP_PMULL) != 0;
#elif defined(__APPLE__)
    return true;  // every 64-bit ARM processor of that system has it
#else
    return false;  // no way to ask here: the one-nibble steps serve
#endif
}

std::uint16_t nibble_crc_fast(const std::uint8_t* nibbles, const CrcPass& pass) {
    uint64x2_t a = vdupq_n_u64(0);
    const std::int64_t stride = pass.stride;
    if (pass.count == 1 && pass.repeats > 0) {
        // One step a block (every pass 1 is such): the blocks follow each other 2 * stride
        // apart, and one loop walks them all.
        a = fold_steps(a, nibbles + pass.start, pass.repeats, 2 * stride, stride);
    } else if (pass.count > 0) {
        for (std::int64_t r = 0; r < pass.repeats; ++r) {
            a = fold_steps(a, nibbles + pass.start + 2 * stride * r, pass.count, 16, stride);
        }
    }
    return crc_of_polynomial(vgetq_lane_u64(a, 1), vgetq_lane_u64(a, 0));
}
