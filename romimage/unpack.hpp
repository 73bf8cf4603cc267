// Unpacking packed image bytes to one nibble a byte, the lower address from the low half.
// unpack_nibbles chooses the kernel once, in unpack.cpp; each kernel writes 2 * size nibbles to
// `out`, which must not overlap `in`, and all write the same.
#pragma once

#include <cstddef>
#include <cstdint>

// The fastest kernel this build has for its processor.
void unpack_nibbles(const std::uint8_t* in, std::size_t size, std::uint8_t* out);

// Any processor: four bytes a step in a 64-bit word on a little-endian one, else byte by byte.
void unpack_nibbles_portable(const std::uint8_t* in, std::size_t size, std::uint8_t* out);

#if defined(ROMTOOLS_X86_64)
// SSE2, which every x86-64 processor has: thirty-two bytes a step.
void unpack_nibbles_sse2(const std::uint8_t* in, std::size_t size, std::uint8_t* out);
#endif

#if defined(ROMTOOLS_ARM64)
// NEON, which every 64-bit ARM processor has: sixteen bytes a step.
void unpack_nibbles_neon(const std::uint8_t* in, std::size_t size, std::uint8_t* out);
#endif
