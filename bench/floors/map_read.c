/* Floor (b): floor (a), plus mapping the image named by argv[1] and reading every byte of it.
   It prints the XOR of all the bytes, so that the reading cannot be left out. */
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 2) {
        return 2;
    }
    const int fd = open(argv[1], O_RDONLY);
    struct stat info;
    if (fd < 0 || fstat(fd, &info) != 0 || info.st_size <= 0) {
        return 1;
    }
    const size_t size = (size_t)info.st_size;
    const uint8_t* bytes = mmap(NULL, size, PROT_READ, MAP_SHARED, fd, 0);
    if (bytes == MAP_FAILED) {
        return 1;
    }
    uint64_t folded = 0;
    size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        uint64_t eight;
        memcpy(&eight, bytes + i, 8);
        folded ^= eight;
    }
    for (; i < size; ++i) {
        folded ^= bytes[i];
    }
    printf("%016llX\n", (unsigned long long)folded);
    munmap((void*)bytes, size);
    close(fd);
    return 0;
}
