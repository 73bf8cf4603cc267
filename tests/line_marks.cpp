// A damaged byte on a line that cannot damage one, loaded with LD_PRELOAD: a pseudo-terminal
// passes every byte whole, so a framing or parity error is made up here, as the terminal
// driver reports one under PARMRK: 0xFF 0x00 in front of the byte. ROMTOOLS_DAMAGED_BYTE=N
// marks the N-th byte (from 1) read from a terminal, counting the bytes as the driver hands
// them over (a data byte 0xFF already doubled). Linux with glibc.
#include <dlfcn.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

std::size_t damaged_byte() {
    static const std::size_t nth = [] {
        const char* wanted = std::getenv("ROMTOOLS_DAMAGED_BYTE");
        return wanted == nullptr ? std::size_t{0} : std::strtoul(wanted, nullptr, 10);
    }();
    return nth;
}

std::size_t seen = 0;  // bytes read from terminals so far

}  // namespace

extern "C" ssize_t read(int fd, void* buffer, size_t size) {
    static const auto real =
        reinterpret_cast<ssize_t (*)(int, void*, size_t)>(dlsym(RTLD_NEXT, "read"));
    termios settings;
    const std::size_t nth = damaged_byte();
    const bool pending = nth != 0 && seen < nth;
    if (!pending || size < 3 || tcgetattr(fd, &settings) != 0) {
        return real(fd, buffer, size);
    }
    // Room for the mark: two bytes fewer are read.
    const ssize_t got = real(fd, buffer, size - 2);
    if (got <= 0) {
        return got;
    }
    const auto count = static_cast<std::size_t>(got);
    if (seen + count < nth) {
        seen += count;
        return got;
    }
    auto* bytes = static_cast<unsigned char*>(buffer);
    const std::size_t at = nth - 1 - seen;
    std::memmove(bytes + at + 2, bytes + at, count - at);
    bytes[at] = 0xFF;
    bytes[at + 1] = 0x00;
    seen += count;
    return got + 2;
}
