#include "unpack.hpp"

// Every processor of each family has these instructions: the choice is the build's, with no
// question asked of the processor. SSE2: 3.0 times the portable kernel (bench/RESULTS.md).
void unpack_nibbles(const std::uint8_t* in, std::size_t size, std::uint8_t* out) {
#if defined(ROMTOOLS_X86_64)
    unpack_nibbles_sse2(in, size, out);
#elif defined(ROMTOOLS_ARM64)
    unpack_nibbles_neon(in, size, out);
#else
    unpack_nibbles_portable(in, size, out);
#endif
}
