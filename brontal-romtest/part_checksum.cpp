#include "part_checksum.hpp"

#include "platform.hpp"

std::uint16_t add_nibble_word(std::uint16_t accumulator, const std::uint8_t* word) {
    // The first nibble of a word is its least significant.
    const auto value =
        static_cast<std::uint16_t>(word[0] | word[1] << 4 | word[2] << 8 | word[3] << 12);
    auto sum = static_cast<std::uint16_t>(accumulator + value);
    // Ones'-complement addition: a carry out of bit 15 comes back in at bit 0. The sum is
    // smaller than the accumulator exactly when the addition carried, and then sum + 1 fits.
    if (sum < accumulator) {
        ++sum;
    }
    return sum;
}

std::uint8_t part_checksum_reference(const std::uint8_t* nibbles, std::uint32_t offset) {
    // Each 128-nibble block adds its upper-half word, then its lower-half word, k = 0..15.
    std::uint16_t accumulator = 0;
    for (std::uint32_t block = offset; block < offset + PART_NIBBLES; block += 128) {
        for (std::uint32_t k = 0; k < 64; k += 4) {
            accumulator = add_nibble_word(accumulator, nibbles + block + 64 + k);
            accumulator = add_nibble_word(accumulator, nibbles + block + k);
        }
    }
    // Folded with the same end-around carry: `folded` is at most 0xFF + 0xFF = 510, so adding
    // its carry back in once more never carries again.
    const unsigned folded = (accumulator & 0xFFu) + (accumulator >> 8u);
    return static_cast<std::uint8_t>((folded & 0xFFu) + (folded >> 8u));
}

// SSSE3 where the processor has it: 1.8 times the portable kernel, which is 4.7 times the
// word-by-word reference (bench/RESULTS.md).
std::uint8_t part_checksum(const std::uint8_t* nibbles, std::uint32_t offset) {
#if defined(ROMTOOLS_X86_64)
    // Which road is taken depends on the processor that runs the tests alone; every kernel is
    // also tested by its own name.
    // GCOVR_EXCL_BR_START
    static const bool ssse3 = processor_has(PROCESSOR_SSSE3);
    if (ssse3) {
        return part_checksum_ssse3(nibbles, offset);
    }
    // GCOVR_EXCL_BR_STOP
#endif
    return part_checksum_portable(nibbles, offset);  // GCOVR_EXCL_LINE: only without SSSE3
}
