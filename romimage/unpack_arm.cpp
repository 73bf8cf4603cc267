// Unpacking with NEON, which every 64-bit ARM processor has: sixteen bytes a step, their low and
// high nibbles stored interleaved byte by byte into thirty-two.
#include <arm_neon.h>

#include "unpack.hpp"

void unpack_nibbles_neon(const std::uint8_t* in, std::size_t size, std::uint8_t* out) {
    const uint8x16_t low_nibbles = vdupq_n_u8(0x0F);
    std::size_t i = 0;
    for (; i + 16 <= size; i += 16) {
        const uint8x16_t bytes = vld1q_u8(in + i);
        uint8x16x2_t pairs;
        pairs.val[0] = vandq_u8(bytes, low_nibbles);
        pairs.val[1] = vshrq_n_u8(bytes, 4);
        vst2q_u8(out + 2 * i, pairs);
    }
    unpack_nibbles_portable(in + i, size - i, out + 2 * i);
}
