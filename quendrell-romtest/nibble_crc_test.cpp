#include "nibble_crc.hpp"

#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crc_passes.hpp"
#include "image_fixtures.hpp"
#include "kernel_rows.hpp"
#include "tester.hpp"

namespace {

using fixtures::Nibbles;

constexpr CrcPass IN_ORDER_32 = {.start = 0, .stride = 16, .count = 1, .repeats = 1};

using CrcFunction = std::uint16_t(const std::uint8_t*, const CrcPass&);
using Kernel = fixtures::Kernel<CrcFunction>;

const Kernel REFERENCE = {"Reference", nibble_crc_reference, fixtures::runs_everywhere};

// The kernels that are held to the reference: all but the reference itself.
const Kernel FAST_KERNELS[] = {
#if defined(ROMTOOLS_X86_64)
    {"Pclmul", nibble_crc_pclmul, nibble_crc_pclmul_runs_here},
#endif
#if defined(ROMTOOLS_ARM64)
    {"Pmull", nibble_crc_pmull, nibble_crc_pmull_runs_here},
#endif
    {"Chosen", nibble_crc, fixtures::runs_everywhere},
};

class NibbleCrc : public fixtures::KernelTest<CrcFunction> {
  protected:
    std::uint16_t crc(const std::uint8_t* nibbles, const CrcPass& pass) {
        return kernel().run(nibbles, pass);
    }
};

// The same, for the kernels that are held to the reference.
class FastNibbleCrc : public NibbleCrc {};

TEST(CrcNibbleTable, IsTheRemainderOfEachNibbleTimesXToThe16) {
    for (std::uint16_t k = 0; k < 16; ++k) {
        // k in bits 12..15, then four single-bit steps of the register modulo P(x).
        std::uint16_t reg = static_cast<std::uint16_t>(k << 12);
        for (int bit = 0; bit < 4; ++bit) {
            const bool out = reg & 0x8000;
            reg = static_cast<std::uint16_t>(reg << 1);
            if (out) {
                reg ^= CRC_POLYNOMIAL;
            }
        }
        EXPECT_EQ(crc_nibble_table[k], reg) << k;
    }
}

TEST_P(NibbleCrc, WorkedExamples) {
    struct Case {
        std::vector<std::uint8_t> tail;  // the image's last nibbles, zeros before them
        std::uint16_t crc;
    };
    const Case cases[] = {
        {{1}, 0x0001},
        {{1, 0, 0, 0, 0}, 0x6801},
        {{0xF, 0xF, 0xF, 0xF}, GOOD_CRC},
        {{0xF, 0xF, 0xF, 0xF, 0xA, 0x1, 0xF, 0x2}, GOOD_CRC},
    };
    for (const Case& c : cases) {
        Nibbles image(32 - c.tail.size(), 0);
        image.insert(image.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(crc(image.data(), IN_ORDER_32), c.crc) << "example " << &c - cases;
    }
    Nibbles counting(32);
    for (std::size_t i = 0; i < 32; ++i) {
        counting[i] = static_cast<std::uint8_t>(i & 0xF);
    }
    EXPECT_EQ(crc(counting.data(), IN_ORDER_32), 0x08AC);
    EXPECT_EQ(crc(Nibbles(32, 0xF).data(), IN_ORDER_32), 0xF443);
}

TEST_P(NibbleCrc, InterleavesRunsAndNeverResetsTheRegister) {
    Nibbles image(64);
    for (std::size_t i = 0; i < 64; ++i) {
        image[i] = static_cast<std::uint8_t>(i >> 4);
    }
    EXPECT_EQ(crc(image.data(), {0, 32, 2, 1}), 0x8202);
    EXPECT_EQ(crc(image.data(), {0, 16, 1, 2}), 0xDCE1);
    // The second block alone starts from a register of 0, not from what the first left.
    EXPECT_EQ(crc(image.data(), {32, 16, 1, 1}), 0xCF9D);
}

TEST_P(NibbleCrc, NoRepeatsOrNoRunsReadNothing) {
    // A null image shows that no nibble is read.
    for (const CrcPass& pass : {CrcPass{0, 16, 1, 0}, CrcPass{5, 16, 1, -3}, CrcPass{0, 16, 0, 4},
                                CrcPass{0, 16, -1, 4}}) {
        EXPECT_EQ(crc(nullptr, pass), 0) << pass.count << " runs, " << pass.repeats << " repeats";
    }
}

TEST_P(FastNibbleCrc, SolvedImagesOfEveryKnownLengthAreGood) {
    for (std::size_t length :
         {QUENDRELL_LENGTH, DIRVO_LENGTH, DIRVO_EXTERNAL_LENGTH, TWO_DIRVO_LENGTH}) {
        Nibbles image = fixtures::random_nibbles(length, static_cast<std::uint32_t>(length));
        fixtures::make_quendrell_good(image);
        int passes = 0;
        for (const PassLine& line : CRC_PASS_LINES) {
            if (is_known_length(line.lengths, length)) {
                EXPECT_EQ(crc(image.data(), line.pass), GOOD_CRC) << line.format << length;
                ++passes;
            }
        }
        EXPECT_GE(passes, 2);
    }
}

TEST_P(NibbleCrc, EveryPassVisitsEachNibbleOfItsRangeOnce) {
    // One changed nibble changes a pass exactly when it lies in the pass's range.
    Nibbles image = fixtures::random_nibbles(QUENDRELL_LENGTH, 3);
    const CrcPass pass0 = CRC_PASS_LINES[0].pass;
    const std::uint16_t before = crc(image.data(), pass0);
    for (std::size_t at : {0x00u, 0x1Bu, 0x1Cu, 0x1600u, 0x7FFBu, 0x7FFCu, 0x7FFFu}) {
        Nibbles changed = image;
        changed[at] ^= 0x8;
        const bool inside = at >= 0x1C && at <= 0x7FFB;
        EXPECT_EQ(crc(changed.data(), pass0) != before, inside) << at;
    }
}

TEST_P(FastNibbleCrc, AgreesWithTheReferenceOnRandomImages) {
    // Every pass of every length, and passes whose runs leave gaps or overlap.
    for (std::uint32_t seed = 1; seed <= 8; ++seed) {
        const Nibbles image = fixtures::random_nibbles(TWO_DIRVO_LENGTH, seed);
        for (const PassLine& line : CRC_PASS_LINES) {
            EXPECT_EQ(crc(image.data(), line.pass), nibble_crc_reference(image.data(), line.pass))
                << line.format << seed;
        }
        for (const CrcPass& pass : {CrcPass{3, 48, 2, 7}, CrcPass{1, 16, 3, 5}, CrcPass{5, 0, 1, 3},
                                    CrcPass{2, 32, 1, 4}, CrcPass{7, 0, 2, 2}}) {
            EXPECT_EQ(crc(image.data(), pass), nibble_crc_reference(image.data(), pass))
                << "start " << pass.start << ", seed " << seed;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kernels, NibbleCrc,
                         testing::ValuesIn(fixtures::every_kernel(REFERENCE, FAST_KERNELS)),
                         fixtures::kernel_name<CrcFunction>);
INSTANTIATE_TEST_SUITE_P(Kernels, FastNibbleCrc, testing::ValuesIn(FAST_KERNELS),
                         fixtures::kernel_name<CrcFunction>);

TEST(CrcPassLines, EachPassSeesOnlyItsOwnRange) {
    // Below 0x1C and from 0x7FFC on only pass 1 of a Quendrell ROM visits; between them both
    // passes do. The external ROM is no part of the first Dirvo ROM's passes.
    const auto changed = [](Nibbles image, std::size_t at) {
        image[at] ^= 0x5;
        return image;
    };
    Nibbles quendrell = fixtures::random_nibbles(QUENDRELL_LENGTH, 21);
    fixtures::make_quendrell_good(quendrell);
    const CrcPass& pass0 = CRC_PASS_LINES[0].pass;
    EXPECT_EQ(nibble_crc_reference(changed(quendrell, 0x1B).data(), pass0), GOOD_CRC);
    EXPECT_EQ(nibble_crc_reference(changed(quendrell, 0x7FFC).data(), pass0), GOOD_CRC);
    EXPECT_NE(nibble_crc_reference(changed(quendrell, 0x1C).data(), pass0), GOOD_CRC);

    Nibbles external = fixtures::random_nibbles(DIRVO_EXTERNAL_LENGTH, 22);
    fixtures::make_quendrell_good(external);
    const Nibbles moved = changed(external, 0x2ABCD);
    EXPECT_EQ(nibble_crc_reference(moved.data(), CRC_PASS_LINES[2].pass), GOOD_CRC);
    EXPECT_EQ(nibble_crc_reference(moved.data(), CRC_PASS_LINES[3].pass), GOOD_CRC);
    EXPECT_NE(nibble_crc_reference(moved.data(), CRC_PASS_LINES[4].pass), GOOD_CRC);
}

}  // namespace
