// Brontal part checksum: 8-bit folded ones'-complement sum of a part's four-nibble words.
// part_checksum chooses a kernel once, in part_checksum.cpp; every kernel gives exactly what
// part_checksum_reference gives. The reference and the portable kernel are in
// part_checksum_portable.cpp, the fast kernels in part_checksum_x86.cpp.
#pragma once

#include <cstdint>

// Nibbles in one part of a Brontal ROM; a ROM is two parts.
inline constexpr std::uint32_t PART_NIBBLES = 0x10000;

// The value of a good part.
inline constexpr std::uint8_t GOOD_PART = 1;

// Adds the word whose first (least significant) nibble is at `word` to the 16-bit
// ones'-complement accumulator.
std::uint16_t add_nibble_word(std::uint16_t accumulator, const std::uint8_t* word);

// The 8-bit value of the part of PART_NIBBLES nibbles from `offset` on; the part is good when
// it is GOOD_PART. Reads nothing outside the part. Runs the fastest kernel the processor has.
std::uint8_t part_checksum(const std::uint8_t* nibbles, std::uint32_t offset);

// The same value by its definition: every word added with add_nibble_word in the part's block
// traversal, then folded to 8 bits. The definition the kernels are held to.
std::uint8_t part_checksum_reference(const std::uint8_t* nibbles, std::uint32_t offset);

// Any processor: the plain sum of the words from the nibble sums of each position in the word,
// eight nibbles a step in a 64-bit word.
std::uint8_t part_checksum_portable(const std::uint8_t* nibbles, std::uint32_t offset);

#if defined(ROMTOOLS_X86_64)
// SSSE3, sixteen nibbles a step; call it only where part_checksum_ssse3_runs_here().
std::uint8_t part_checksum_ssse3(const std::uint8_t* nibbles, std::uint32_t offset);
// Whether this processor has what part_checksum_ssse3 needs: SSSE3.
bool part_checksum_ssse3_runs_here();
#endif
