#include "part_checksum.hpp"

#include "platform.hpp"

#if defined(ROMTOOLS_X86_64)
bool part_checksum_ssse3_runs_here() {
    return processor_has(PROCESSOR_SSSE3);
}
#endif

// SSSE3 where the processor has it: 1.8 times the portable kernel, which is 4.7 times the
// word-by-word reference (bench/RESULTS.md).
std::uint8_t part_checksum(const std::uint8_t* nibbles, std::uint32_t offset) {
#if defined(ROMTOOLS_X86_64)
    // Which road is taken depends on the processor that runs the tests alone; every kernel is
    // also tested by its own name.
    // GCOVR_EXCL_BR_START
    static const bool ssse3 = part_checksum_ssse3_runs_here();
    if (ssse3) {
        return part_checksum_ssse3(nibbles, offset);
    }
    // GCOVR_EXCL_BR_STOP
#endif
    return part_checksum_portable(nibbles, offset);  // GCOVR_EXCL_LINE: only without SSSE3
}
