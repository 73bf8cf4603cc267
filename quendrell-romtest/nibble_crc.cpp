#include "nibble_crc.hpp"

#include "nibble_crc_fold.hpp"
#include "platform.hpp"

#if defined(ROMTOOLS_X86_64) || defined(ROMTOOLS_ARM64)
namespace {

using FoldSteps = CrcFold (*)(CrcFold, const std::uint8_t*, std::int64_t, std::int64_t,
                              std::int64_t);

// A pass walked by a kernel's inner loop, then reduced to the register.
template <FoldSteps FOLD_STEPS>
std::uint16_t crc_by_folding(const std::uint8_t* nibbles, const CrcPass& pass) {
    CrcFold a = {0, 0};
    const std::int64_t stride = pass.stride;
    if (pass.count == 1 && pass.repeats > 0) {
        // One step a block (every pass 1 is such): the blocks follow each other 2 * stride
        // apart, and one loop walks them all.
        a = FOLD_STEPS(a, nibbles + pass.start, pass.repeats, 2 * stride, stride);
    } else if (pass.count > 0) {
        for (std::int64_t r = 0; r < pass.repeats; ++r) {
            a = FOLD_STEPS(a, nibbles + pass.start + 2 * stride * r, pass.count, 16, stride);
        }
    }
    return crc_of_polynomial(a);
}

}  // namespace
#endif

#if defined(ROMTOOLS_X86_64)
std::uint16_t nibble_crc_pclmul(const std::uint8_t* nibbles, const CrcPass& pass) {
    return crc_by_folding<crc_fold_steps_pclmul>(nibbles, pass);
}
#endif

#if defined(ROMTOOLS_ARM64)
std::uint16_t nibble_crc_pmull(const std::uint8_t* nibbles, const CrcPass& pass) {
    return crc_by_folding<crc_fold_steps_pmull>(nibbles, pass);
}
#endif

// Carry-less multiplication where the processor has it: 45 to 49 times the table step on a
// Dirvo pass (bench/RESULTS.md).
std::uint16_t nibble_crc(const std::uint8_t* nibbles, const CrcPass& pass) {
    // Which road is taken depends on the processor that runs the tests alone; every kernel is
    // also tested by its own name.
    // GCOVR_EXCL_BR_START
#if defined(ROMTOOLS_X86_64)
    static const bool pclmul = processor_has(PROCESSOR_PCLMULQDQ) && processor_has(PROCESSOR_SSSE3);
    if (pclmul) {
        return nibble_crc_pclmul(nibbles, pass);
    }
#elif defined(ROMTOOLS_ARM64)
    static const bool pmull = processor_has(PROCESSOR_PMULL);
    if (pmull) {
        return nibble_crc_pmull(nibbles, pass);
    }
#endif
    // GCOVR_EXCL_BR_STOP
    return nibble_crc_reference(nibbles, pass);  // GCOVR_EXCL_LINE: only without a fast kernel
}
