/*
 * Tests the part checksum with GoogleTest. One test checks the end-around carry of add_nibble_word
 * by hand. The value-parameterised suites run a kernel through kernel().run. Parts are built by
 * writing words as nibbles with put_word at nibble addresses, or filled with random nibbles. The
 * tests check the kernels against worked values, against the closed form 1 + (S - 1) mod 255,
 * against the reference, for word order, for nibbles outside the part, and for images passed
 * through make_brontal_good.
 */
#include "part_checksum.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "image_fixtures.hpp"
#include "kernel_rows.hpp"

namespace {

using fixtures::Nibbles;

// The four nibbles of a word, least significant first.
std::vector<std::uint8_t> word_nibbles(std::uint16_t word) {
    return {static_cast<std::uint8_t>(word & 0xF), static_cast<std::uint8_t>(word >> 4 & 0xF),
            static_cast<std::uint8_t>(word >> 8 & 0xF), static_cast<std::uint8_t>(word >> 12)};
}

void put_word(Nibbles& part, std::size_t at, std::uint16_t word) {
    const auto n = word_nibbles(word);
    std::copy(n.begin(), n.end(), part.begin() + static_cast<std::ptrdiff_t>(at));
}

TEST(AddNibbleWord, CarriesEndAround) {
    struct Case {
        std::uint16_t accumulator;
        std::uint16_t word;
        std::uint16_t sum;
    };
    // Traced: 0x8000 + 0x8000 wraps to 0 with a carry, which comes back as 0x0001. 0xFFFF + 0xFFFF
    // gives 0xFFFE plus the carry, which is 0xFFFF.
    for (const Case& c : {Case{0xFFFF, 0x0001, 0x0001}, Case{0xFFFF, 0xFFFF, 0xFFFF},
                          Case{0x0000, 0xFFFF, 0xFFFF}, Case{0x1234, 0x0000, 0x1234},
                          Case{0x8000, 0x8000, 0x0001}, Case{0x1234, 0x4321, 0x5555}}) {
        EXPECT_EQ(add_nibble_word(c.accumulator, word_nibbles(c.word).data()), c.sum)
            << std::hex << c.accumulator << " + " << c.word;
    }
}

using PartFunction = std::uint8_t(const std::uint8_t*, std::uint32_t);
using Kernel = fixtures::Kernel<PartFunction>;

const Kernel REFERENCE = {"Reference", part_checksum_reference, fixtures::runs_everywhere};

// The kernels that are held to the reference: all but the reference itself.
const Kernel FAST_KERNELS[] = {
    {"Portable", part_checksum_portable, fixtures::runs_everywhere},
#if defined(ROMTOOLS_X86_64)
    {"Ssse3", part_checksum_ssse3, part_checksum_ssse3_runs_here},
#endif
    {"Chosen", part_checksum, fixtures::runs_everywhere},
};

class PartValue : public fixtures::KernelTest<PartFunction> {
  protected:
    std::uint8_t value(const std::uint8_t* nibbles, std::uint32_t offset) {
        return kernel().run(nibbles, offset);
    }
};

// The same, for the kernels that are held to the reference.
class FastPartValue : public PartValue {};

TEST_P(PartValue, WorkedExamples) {
    struct Case {
        std::vector<std::pair<std::size_t, std::uint16_t>> words;  // address, word
        std::uint8_t value;
    };
    // Addresses are nibble offsets, so 4 is the second word. 0x0100 gives S = 256, and 1 + 255 mod
    // 255 = 1. 0x80FF gives S = 33023, and 33022 mod 255 = 127, so the value is 0x80.
    const Case cases[] = {
        {{}, 0x00},
        {{{0, 0x0001}}, 0x01},
        {{{0, 0x0010}}, 0x10},
        {{{0, 0x0100}}, 0x01},
        {{{0, 0x1000}}, 0x10},
        {{{0, 0xFFFF}, {4, 0x0001}}, 0x01},
        {{{0, 0x0001}, {4, 0xFFFF}}, 0x01},
        {{{0, 0x80FF}}, 0x80},
    };
    for (const Case& c : cases) {
        Nibbles part(PART_NIBBLES, 0);
        for (const auto& [at, word] : c.words) {
            put_word(part, at, word);
        }
        // &c - cases is the index of the failing example.
        EXPECT_EQ(value(part.data(), 0), c.value) << "example " << &c - cases;
    }
    // With every nibble 0xF, every word is 0xFFFF = 255 * 257, so S is a nonzero multiple of 255.
    // Then (S - 1) mod 255 is 254 and the value is 0xFF, not 0.
    EXPECT_EQ(value(Nibbles(PART_NIBBLES, 0xF).data(), 0), 0xFF);
}

TEST_P(FastPartValue, AgreesWithTheReferenceOnRandomAndExtremeParts) {
    // The all-zero and all-0xF parts are the two edge cases: S is zero, or S is a nonzero multiple
    // of 255.
    std::vector<Nibbles> parts = {Nibbles(PART_NIBBLES, 0), Nibbles(PART_NIBBLES, 0xF)};
    for (std::uint32_t seed = 1; seed <= 10; ++seed) {
        parts.push_back(fixtures::random_nibbles(PART_NIBBLES, seed));
    }
    for (std::size_t i = 0; i < parts.size(); ++i) {
        EXPECT_EQ(value(parts[i].data(), 0), part_checksum_reference(parts[i].data(), 0))
            << "part " << i;
    }
}

TEST_P(PartValue, MatchesTheClosedFormOnRandomParts) {
    // With S the plain sum of the part's words: 0 when S is 0, else 1 + (S - 1) mod 255.
    for (std::uint32_t seed = 1; seed <= 20; ++seed) {
        const Nibbles part = fixtures::random_nibbles(PART_NIBBLES, seed);
        std::uint64_t sum = 0;
        for (std::size_t w = 0; w < PART_NIBBLES; w += 4) {
            // Builds the word as add_nibble_word does, with the nibble at w least significant.
            sum += part[w] | part[w + 1] << 4 | part[w + 2] << 8 | part[w + 3] << 12;
        }
        EXPECT_EQ(value(part.data(), 0), sum == 0 ? 0 : 1 + (sum - 1) % 255) << seed;
    }
}

TEST_P(PartValue, IgnoresWordOrderAndNibblesOutsideThePart) {
    Nibbles image = fixtures::random_nibbles(3 * PART_NIBBLES, 7);
    // The part is the middle one of three, so there are nibbles on both sides of it to change.
    const std::uint8_t before = value(image.data(), PART_NIBBLES);

    // Exchanging two words, or two halves of a block, keeps the value.
    Nibbles swapped = image;
    // Exchanges the word at nibble 8 with the part's last word. The next swap exchanges the two
    // 64-nibble halves of the second block, which the reference adds upper half first.
    std::swap_ranges(swapped.begin() + PART_NIBBLES + 8, swapped.begin() + PART_NIBBLES + 12,
                     swapped.begin() + 2 * PART_NIBBLES - 4);
    std::swap_ranges(swapped.begin() + PART_NIBBLES + 128, swapped.begin() + PART_NIBBLES + 192,
                     swapped.begin() + PART_NIBBLES + 192);
    EXPECT_EQ(value(swapped.data(), PART_NIBBLES), before);

    Nibbles outside = image;
    // Flips the nibble just before the part and the one just after it.
    outside[PART_NIBBLES - 1] ^= 0xF;
    outside[2 * PART_NIBBLES] ^= 0xF;
    EXPECT_EQ(value(outside.data(), PART_NIBBLES), before);
}

TEST_P(FastPartValue, SolvedPartsAreGood) {
    Nibbles image = fixtures::random_nibbles(4 * PART_NIBBLES, 11);
    fixtures::make_brontal_good(image);
    for (std::uint32_t part = 0; part < 4; ++part) {
        EXPECT_EQ(value(image.data(), part * PART_NIBBLES), GOOD_PART) << part;
    }
}

// PartValue runs the reference kernel as well; FastPartValue runs only the kernels in
// FAST_KERNELS.
INSTANTIATE_TEST_SUITE_P(Kernels, PartValue,
                         testing::ValuesIn(fixtures::every_kernel(REFERENCE, FAST_KERNELS)),
                         fixtures::kernel_name<PartFunction>);
INSTANTIATE_TEST_SUITE_P(Kernels, FastPartValue, testing::ValuesIn(FAST_KERNELS),
                         fixtures::kernel_name<PartFunction>);

}  // namespace
