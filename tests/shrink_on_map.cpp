// A fault injected into a tester from outside: loaded with LD_PRELOAD, it truncates the file
// named by ROMTOOLS_SHRINK_ON_MAP to 0 bytes right after the tester has mapped its input, as
// another program could at any moment. Reading the mapping then faults.
// Both mmap and mmap64 are defined here, each under its own name, so the build's choice of
// 64-bit offsets (which renames mmap to mmap64 on 32-bit systems) must not apply.
#undef _FILE_OFFSET_BITS
#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>

namespace {

using MapCall = void* (*)(void*, size_t, int, int, int, off_t);
using MapCall64 = void* (*)(void*, size_t, int, int, int, off64_t);

void* shrink_after(void* mapped, int fd) {
    const char* victim = std::getenv("ROMTOOLS_SHRINK_ON_MAP");
    if (mapped != MAP_FAILED && fd >= 0 && victim != nullptr) {
        if (truncate(victim, 0) != 0) {
            std::abort();
        }
    }
    return mapped;
}

}  // namespace

extern "C" void* mmap(void* address, size_t length, int protection, int flags, int fd,
                      off_t offset) {
    static const auto real = reinterpret_cast<MapCall>(dlsym(RTLD_NEXT, "mmap"));
    return shrink_after(real(address, length, protection, flags, fd, offset), fd);
}

// A 32-bit program built with 64-bit file offsets calls this one.
extern "C" void* mmap64(void* address, size_t length, int protection, int flags, int fd,
                        off64_t offset) {
    static const auto real = reinterpret_cast<MapCall64>(dlsym(RTLD_NEXT, "mmap64"));
    return shrink_after(real(address, length, protection, flags, fd, offset), fd);
}
