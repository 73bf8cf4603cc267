// Writes the seed corpora of the fuzz targets: image files of every known length, good and bad,
// packed and unpacked, captures bare and wrapped with each kind of block fault, and scripts of
// XMODEM transfers for the receiver, whole and with each kind of fault on the line.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "xmodem_script.hpp"

namespace {

using fixtures::Bytes;

void write_seeds(const std::string& folder, const std::vector<Bytes>& seeds) {
    for (std::size_t i = 0; i < seeds.size(); ++i) {
        fixtures::write_file(folder + "/seed-" + std::to_string(i), seeds[i]);
    }
}

std::vector<Bytes> image_seeds() {
    std::vector<Bytes> seeds = {{0x21, 0x43}, {0x01, 0x02, 0x03}, {0xA5}, Bytes(0x4000, 0)};
    for (std::size_t length : {0x8000u, 0x20000u, 0x30000u, 0x40000u}) {
        fixtures::Nibbles rom =
            fixtures::random_nibbles(length, static_cast<std::uint32_t>(length));
        fixtures::make_quendrell_good(rom);
        seeds.push_back(fixtures::pack(rom));
    }
    fixtures::Nibbles brontal = fixtures::random_nibbles(0x20000, 1);
    fixtures::make_brontal_good(brontal);
    seeds.push_back(brontal);
    seeds.push_back(fixtures::pack(brontal));
    return seeds;
}

std::vector<Bytes> capture_seeds() {
    Bytes data(3 * 128);
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<std::uint8_t>(i * 13);
    }
    const Bytes good = fixtures::capture_of(data);
    auto cut = [&](std::size_t count) { return Bytes(good.begin(), good.begin() + count); };
    auto changed = [&](std::size_t at, std::uint8_t value) {
        Bytes bytes = good;
        bytes[at] = value;
        return bytes;
    };
    Bytes with_eot = good;
    with_eot.push_back(0x04);
    return {
        good,
        fixtures::wrapped(good),
        fixtures::wrapped(cut(264)),
        fixtures::wrapped(good, 0x02A4E),
        fixtures::wrapped({}, STRING_PROLOG, 5),
        with_eot,
        cut(133),
        changed(133, 5),
        cut(134),
        changed(134, 0),
        cut(200),
        cut(263),
        changed(263, 0),
        {'H', 'P', 'H', 'P', '4', '8', '-'},
        {},
    };
}

// Scripts in the form xmodem_script.hpp describes.
std::vector<Bytes> xmodem_seeds() {
    const Bytes eot = {SCRIPT_BYTES, 0x04};
    const Bytes quiet = {SCRIPT_DEADLINE | 0x10};  // the deadline itself passes
    auto block = [](std::uint8_t number) { return Bytes{SCRIPT_BLOCK, number, 0x5A}; };
    auto cat = [](std::initializer_list<Bytes> parts) {
        Bytes script;
        for (const Bytes& part : parts) {
            script.insert(script.end(), part.begin(), part.end());
        }
        return script;
    };
    return {
        // Two blocks and the end.
        cat({block(1), block(2), eot, quiet}),
        // The end before any block.
        cat({eot, quiet}),
        // No sender at all.
        cat({quiet, quiet, quiet, quiet, quiet, quiet, quiet, quiet, quiet, quiet}),
        // Noise first, then a block split in two reads, its ACK lost (a repeat), the next.
        cat({{SCRIPT_BYTES | 2, 0x41, 0x42, 0x43},
             quiet,
             {SCRIPT_BLOCK | 5, 1, 0x11},
             block(1),
             block(2),
             eot,
             quiet}),
        // A damaged checksum, the purge, the resend; a damaged byte inside a block.
        cat({{SCRIPT_BLOCK | SCRIPT_BLOCK_DAMAGED, 1, 0x22, 131, 0xFF},
             quiet,
             block(1),
             {SCRIPT_BLOCK | 8, 2, 0x33},
             {SCRIPT_DAMAGED},
             quiet,
             block(2),
             eot,
             quiet}),
        // A block out of step, a 1024-byte block, the sender's cancel, this side's cancel.
        cat({block(1), block(3)}),
        cat({block(1), {SCRIPT_BYTES | 3, 0x02, 0x02, 0xFD, 0x00}}),
        // Stray STX bytes: one alone before a block, one before a pair that disagrees, one
        // before a number out of step; each only asks for the block again.
        cat({{SCRIPT_BYTES, 0x02},
             quiet,
             block(1),
             {SCRIPT_BYTES | 3, 0x02, 0x02, 0xFC, 0x00},
             quiet,
             {SCRIPT_BYTES | 2, 0x02, 0x07, 0xF8},
             quiet,
             block(2),
             eot,
             quiet}),
        cat({block(1), {SCRIPT_BYTES | 1, 0x18, 0x18}}),
        cat({block(1), {SCRIPT_BYTES, 0x18}, block(2), quiet, {SCRIPT_CANCEL_OR_BLOCKS}}),
        // A lone CAN handed in long after the wait for the next block ran out.
        cat({block(1),
             {SCRIPT_WAIT | 31, 0xFF},
             {SCRIPT_WAIT | 31, 0xFF},
             {SCRIPT_WAIT | 31, 0xFF},
             {SCRIPT_WAIT | 31, 0xFF},
             {SCRIPT_WAIT | 31, 0xFF},
             {SCRIPT_WAIT | 31, 0xFF},
             {SCRIPT_BYTES, 0x18},
             {SCRIPT_TICK}}),
        // A line that never goes quiet; a stall inside a block; 272 blocks, past the wrap.
        cat({{SCRIPT_RUN | 31, 0xFF, 0x55}, {SCRIPT_RUN | 31, 0xFF, 0x55}, quiet}),
        cat({{SCRIPT_BLOCK | 15, 1, 0x44}, {SCRIPT_WAIT | 31, 0xFF}, quiet, block(1), eot, quiet}),
        cat({{SCRIPT_CANCEL_OR_BLOCKS | 17}, block(16), eot, {SCRIPT_WAIT, 0x10}, quiet}),
    };
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s IMAGE-FOLDER CAPTURE-FOLDER XMODEM-FOLDER\n", argv[0]);
        return 2;
    }
    try {
        write_seeds(argv[1], image_seeds());
        write_seeds(argv[2], capture_seeds());
        write_seeds(argv[3], xmodem_seeds());
    } catch (const std::exception& fault) {
        std::fprintf(stderr, "%s\n", fault.what());
        return 1;
    }
    return 0;
}
