#include "nibble_crc.hpp"

#include "platform.hpp"

#if defined(ROMTOOLS_X86_64)
bool nibble_crc_pclmul_runs_here() {
    // Which of the two decides depends on the processor that runs the tests alone.
    const bool pclmul = processor_has(PROCESSOR_PCLMULQDQ);
    return pclmul && processor_has(PROCESSOR_SSSE3);  // GCOVR_EXCL_BR_LINE
}
#endif

#if defined(ROMTOOLS_ARM64)
bool nibble_crc_pmull_runs_here() {
    return processor_has(PROCESSOR_PMULL);
}
#endif

// Carry-less multiplication where the processor has it: 45 to 49 times the table step on a
// Dirvo pass (bench/RESULTS.md).
std::uint16_t nibble_crc(const std::uint8_t* nibbles, const CrcPass& pass) {
    // Which road is taken depends on the processor that runs the tests alone; every kernel is
    // also tested by its own name.
    // GCOVR_EXCL_BR_START
#if defined(ROMTOOLS_X86_64)
    static const bool pclmul = nibble_crc_pclmul_runs_here();
    if (pclmul) {
        return nibble_crc_pclmul(nibbles, pass);
    }
#elif defined(ROMTOOLS_ARM64)
    static const bool pmull = nibble_crc_pmull_runs_here();
    if (pmull) {
        return nibble_crc_pmull(nibbles, pass);
    }
#endif
    // GCOVR_EXCL_BR_STOP
    return nibble_crc_reference(nibbles, pass);  // GCOVR_EXCL_LINE: only without a fast kernel
}
