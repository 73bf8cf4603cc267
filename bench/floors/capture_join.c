/* Floor (d): a hand-tuned capture joiner for one bare capture, argv[1], into argv[2]. It reads
   the capture in large runs, checks every block (start byte, number, inverted number,
   checksum), writes the 128 data bytes of each block and prints the same progress and size
   lines as blokjoin, formatted by hand and written in large runs. On a good capture its output
   and image are byte for byte blokjoin's; anything else ends it with status 3. */
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

enum { BLOCK = 132, DATA = 128, RUN = 256 * 1024 };

static uint8_t input[RUN + BLOCK];
static uint8_t output[RUN];
static char text[64 * 1024];
static size_t output_used;
static size_t text_used;

static int write_all(int fd, const void* data, size_t size) {
    const char* at = data;
    while (size > 0) {
        const ssize_t n = write(fd, at, size);
        if (n <= 0) {
            return 1;
        }
        at += n;
        size -= (size_t)n;
    }
    return 0;
}

static void hex(uint32_t value, int min_digits) {
    int digits = min_digits;
    while (digits < 8 && (value >> (4 * digits)) != 0) {
        ++digits;
    }
    for (int d = digits - 1; d >= 0; --d) {
        text[text_used++] = "0123456789ABCDEF"[value >> (4 * d) & 0xF];
    }
}

static void progress(uint32_t address) {
    if (text_used > sizeof text - 64) {
        write_all(1, text, text_used);
        text_used = 0;
    }
    memcpy(text + text_used, "Checking Address ", 17);
    text_used += 17;
    hex(address, 5);
    memcpy(text + text_used, "...\n", 4);
    text_used += 4;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        return 4;
    }
    const int source = open(argv[1], O_RDONLY);
    const int image = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (source < 0 || image < 0) {
        return 1;
    }
    uint32_t address = 0;
    uint8_t number = 1;
    size_t have = 0;
    size_t next = 0;
    int status = 0;
    for (;;) {
        progress(address);
        if (have - next < BLOCK) {
            memmove(input, input + next, have - next);
            have -= next;
            next = 0;
            ssize_t got;
            while (have < BLOCK && (got = read(source, input + have, RUN)) > 0) {
                have += (size_t)got;
            }
            if (have == 0) {
                break;
            }
        }
        const uint8_t* block = input + next;
        if (have - next < BLOCK || block[0] != 0x01 || block[1] != number ||
            block[2] != (uint8_t)~number) {
            status = 3;
            break;
        }
        /* The checksum in a byte, which the compiler sums sixteen bytes a step. */
        uint8_t sum = 0;
        for (int i = 0; i < DATA; ++i) {
            sum = (uint8_t)(sum + block[3 + i]);
        }
        if (output_used == sizeof output) {
            write_all(image, output, output_used);
            output_used = 0;
        }
        memcpy(output + output_used, block + 3, DATA);
        output_used += DATA;
        if (block[131] != sum) {
            status = 3;
            break;
        }
        next += BLOCK;
        address += DATA;
        ++number;
    }
    if (write_all(image, output, output_used) != 0 || close(image) != 0) {
        return 2;
    }
    if (status == 0) {
        memcpy(text + text_used, "ROM size = ", 11);
        text_used += 11;
        hex(address, 5);
        memcpy(text + text_used, "h = ", 4);
        text_used += 4;
        char kb[16];
        int digits = 0;
        uint32_t k = address >> 10;
        do {
            kb[digits++] = (char)('0' + k % 10);
            k /= 10;
        } while (k != 0);
        while (digits > 0) {
            text[text_used++] = kb[--digits];
        }
        memcpy(text + text_used, "KB\n", 3);
        text_used += 3;
    }
    write_all(1, text, text_used);
    close(source);
    return status;
}
