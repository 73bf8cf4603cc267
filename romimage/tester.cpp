#include "tester.hpp"

#include <cstdio>

namespace {

// Writes the unpacked copy. One that names the input replaces it whole or not at all: written
// in place, a full disk or a size limit would leave neither the image nor its copy. It replaces
// only the file that was loaded, as it was loaded.
int write_output(const char* input, const FileIdentity& loaded, const char* output,
                 const NibbleImage& image) {
    return file_same(input, output) ? replace_image_file(output, &loaded, &image)
                                    : write_image_file(output, &image);
}

// The verdict on a loaded image and, for a good one, the unpacked copy. Returns the status.
int judge(const RomTester& tester, const NibbleImage& image, const char* input,
          const FileIdentity& loaded, const char* output) {
    if (!is_known_length(tester.lengths, image.length)) {
        std::puts("Unknown ROM size!");
        return 1;
    }
    if (tester.check(image.nibbles, static_cast<std::size_t>(image.length)) != 0) {
        std::puts(tester.bad);
        return 1;
    }
    std::puts(tester.good);
    if (output != nullptr && write_output(input, loaded, output, image) != 0) {
        std::printf("Cannot write to file %s.\n", output);
        return 1;
    }
    return 0;
}

}  // namespace

int run_rom_tester(const RomTester& tester, int argc, char** argv) {
    // With a standard stream that cannot be filled, the output could take its place and
    // receive the printed lines: nothing is opened, and nothing can be printed.
    if (prepare_standard_streams() != 0) {
        return 1;
    }
    std::puts(tester.banner);
    if (argc != 2 && argc != 3) {
        // A program started with no argv at all has no name of its own (Linux before 5.18 and
        // other systems give none; later Linux gives an empty one).
        std::printf("\nUsage:\n\t%s <ROM-File>\n\n", argc > 0 ? argv[0] : "");
        return 1;
    }
    const char* input = argv[1];
    const char* output = argc == 3 ? argv[2] : nullptr;

    RomFile rom;
    if (open_rom_file(input, tester.share, &rom) != 0) {
        std::printf("Cannot open file %s.\n", input);
        close_rom_file(&rom);
        return 1;
    }
    NibbleImage image;
    const int loaded = load_nibble_image(&image, rom.view, rom.size);
    const FileIdentity identity = rom.identity;
    if (!tester.holds_input) {
        close_rom_file(&rom);
    }
    int status = 1;
    if (loaded == LOAD_NO_MEMORY) {
        std::puts("Not enough memory!");
    } else if (loaded == LOAD_READ_FAULT) {
        std::printf("Cannot read file %s.\n", input);
    } else {
        status = judge(tester, image, input, identity, output);
    }
    // The image goes first; a held input stays held until the very end.
    free_nibble_image(&image);
    close_rom_file(&rom);
    return status;
}
