// Unpacking with SSE2, which every x86-64 processor has: thirty-two bytes a step, the low and
// high nibbles of each sixteen interleaved byte by byte into thirty-two.
#include <emmintrin.h>

#include "unpack.hpp"

void unpack_nibbles_sse2(const std::uint8_t* in, std::size_t size, std::uint8_t* out) {
    const __m128i low_nibbles = _mm_set1_epi8(0x0F);
    std::size_t i = 0;
    for (; i + 32 <= size; i += 32) {
        for (std::size_t half = 0; half < 32; half += 16) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + half));
            const __m128i low = _mm_and_si128(bytes, low_nibbles);
            const __m128i high = _mm_and_si128(_mm_srli_epi16(bytes, 4), low_nibbles);
            __m128i* const to = reinterpret_cast<__m128i*>(out + 2 * (i + half));
            _mm_storeu_si128(to, _mm_unpacklo_epi8(low, high));
            _mm_storeu_si128(to + 1, _mm_unpackhi_epi8(low, high));
        }
    }
    unpack_nibbles_portable(in + i, size - i, out + 2 * i);
}
