/* Floor (c): floor (b), plus unpacking the image to one nibble a byte (the low half first) and
   writing the unpacked image to the file named by argv[2] in one write. */
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 3) {
        return 2;
    }
    const int fd = open(argv[1], O_RDONLY);
    struct stat info;
    if (fd < 0 || fstat(fd, &info) != 0 || info.st_size <= 0) {
        return 1;
    }
    const size_t size = (size_t)info.st_size;
    const uint8_t* bytes = mmap(NULL, size, PROT_READ, MAP_SHARED, fd, 0);
    uint8_t* nibbles = malloc(2 * size);
    if (bytes == MAP_FAILED || nibbles == NULL) {
        return 1;
    }
    uint8_t folded = 0;
    for (size_t i = 0; i < size; ++i) {
        nibbles[2 * i] = bytes[i] & 0x0F;
        nibbles[2 * i + 1] = bytes[i] >> 4;
        folded ^= bytes[i];
    }
    const int out = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (out < 0 || write(out, nibbles, 2 * size) != (ssize_t)(2 * size) || close(out) != 0) {
        return 1;
    }
    printf("%02X\n", folded);
    free(nibbles);
    munmap((void*)bytes, size);
    close(fd);
    return 0;
}
