#include "tester.hpp"

#include <cstdio>

namespace {

// The verdict on a loaded image and, for a good one, the unpacked copy. Returns the status.
int judge(const RomTester& tester, const NibbleImage& image, const char* output) {
    if (!is_known_length(tester.lengths, image.length)) {
        std::puts("Unknown ROM size!");
        return 1;
    }
    if (tester.check(image.nibbles, static_cast<std::size_t>(image.length)) != 0) {
        std::puts(tester.bad);
        return 1;
    }
    std::puts(tester.good);
    if (output != nullptr && write_image_file(output, &image) != 0) {
        std::printf("Cannot write to file %s.\n", output);
        return 1;
    }
    return 0;
}

}  // namespace

int run_rom_tester(const RomTester& tester, int argc, char** argv) {
    prepare_standard_streams();
    std::puts(tester.banner);
    if (argc != 2 && argc != 3) {
        // Linux gives every program an argv[0], an empty one when it was started with none;
        // other systems may give none at all.
        // GCOVR_EXCL_BR_START
        std::printf("\nUsage:\n\t%s <ROM-File>\n\n", argc > 0 ? argv[0] : "");
        // GCOVR_EXCL_BR_STOP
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
    if (!tester.holds_input) {
        close_rom_file(&rom);
    }
    int status = 1;
    if (loaded == LOAD_NO_MEMORY) {
        std::puts("Not enough memory!");
    } else if (loaded == LOAD_READ_FAULT) {
        std::printf("Cannot read file %s.\n", input);
    } else {
        status = judge(tester, image, output);
    }
    // The image goes first; a held input stays held until the very end.
    free_nibble_image(&image);
    close_rom_file(&rom);
    return status;
}
