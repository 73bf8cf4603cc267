// The one place that asks the processor which optional instructions it has, for every system
// and processor the build knows; elsewhere the answer is no, and the portable kernels serve.
#if defined(__x86_64__) && __has_include(<sys/platform/x86.h>) && !defined(__clang__)
// The C library's view of the processor; its header is C that clang does not take as C++.
#include <sys/platform/x86.h>
#define ROMTOOLS_LIBC_CPU_FEATURES 1
#elif defined(__aarch64__) && defined(__linux__)
#include <sys/auxv.h>
#elif defined(_WIN32) && (defined(_M_ARM64) || defined(__aarch64__))
#include <windows.h>
#endif

#include "platform.hpp"

bool processor_has(ProcessorFeature feature) {
#if defined(ROMTOOLS_LIBC_CPU_FEATURES)
    // The C library probed the processor when the program started; asking the compiler's
    // runtime instead would probe it again, with ten more CPUID instructions, each a trap to
    // the hypervisor in a VM: 16 us a run on the benchmark machine, about a hundredth of a
    // tester's run (bench/RESULTS.md).
    // No caller asks an x86-64 processor for PMULL.
    switch (feature) {  // GCOVR_EXCL_BR_LINE
        case PROCESSOR_SSSE3:
            return CPU_FEATURE_ACTIVE(SSSE3);
        case PROCESSOR_PCLMULQDQ:
            return CPU_FEATURE_ACTIVE(PCLMULQDQ);
        case PROCESSOR_PMULL:  // GCOVR_EXCL_LINE
            return false;      // GCOVR_EXCL_LINE
    }
    return false;  // GCOVR_EXCL_LINE
#elif defined(__x86_64__) && defined(__GNUC__)
    switch (feature) {
        case PROCESSOR_SSSE3:
            return __builtin_cpu_supports("ssse3");
        case PROCESSOR_PCLMULQDQ:
            return __builtin_cpu_supports("pclmul");
        case PROCESSOR_PMULL:
            return false;
    }
    return false;
#elif defined(__aarch64__) && defined(__linux__) && defined(HWCAP_PMULL)
    // The kernel tells which optional instructions the processor has.
    return feature == PROCESSOR_PMULL && (getauxval(AT_HWCAP) & HWCAP_PMULL) != 0;
#elif defined(__aarch64__) && defined(__APPLE__)
    return feature == PROCESSOR_PMULL;  // every 64-bit ARM processor of that system has it
#elif defined(_WIN32) && (defined(_M_ARM64) || defined(__aarch64__))
    return feature == PROCESSOR_PMULL &&
           IsProcessorFeaturePresent(PF_ARM_V8_CRYPTO_INSTRUCTIONS_AVAILABLE) != 0;
#else
    (void)feature;
    return false;
#endif
}
