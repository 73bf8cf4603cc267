/*
 * Builds XMODEM captures for the tests. capture_of cuts data into 128-byte blocks and frames each
 * through capture_block. wrapped puts the calculator object header in front of a capture or of any
 * string.
 */
#include "capture_fixtures.hpp"

#include <stdexcept>

namespace fixtures {

Bytes capture_block(std::uint8_t number, const std::uint8_t* data) {
    // The third byte is the bitwise complement of the number, so block 3 carries 0x03 then 0xFC.
    Bytes block = {0x01, number, static_cast<std::uint8_t>(~number)};
    std::uint8_t sum = 0;
    for (int i = 0; i < 128; ++i) {
        block.push_back(data[i]);
        // The checksum is the sum of the 128 data bytes modulo 256; the three header bytes are not
        // counted.
        sum = static_cast<std::uint8_t>(sum + data[i]);
    }
    block.push_back(sum);
    return block;
}

Bytes capture_of(const Bytes& data, std::uint8_t first) {
    if (data.size() % 128 != 0) {
        throw std::invalid_argument("capture data must be whole blocks");
    }
    Bytes capture;
    std::uint8_t number = first;
    for (std::size_t at = 0; at < data.size(); at += 128) {
        // number++ wraps as a uint8_t, so a capture starting at 1 with 300 blocks numbers them 1
        // to 255, then 0, 1 and on.
        const Bytes block = capture_block(number++, data.data() + at);
        capture.insert(capture.end(), block.begin(), block.end());
    }
    return capture;
}

Bytes wrapped(const Bytes& string, std::uint32_t prolog, std::int64_t length) {
    // With the default -1, a 10-byte string gets a length field of 5 + 20 = 25.
    const auto field = static_cast<std::uint32_t>(length >= 0 ? length : 5 + 2 * string.size());
    // Ten nibbles from byte 8 on, low half first: prolog, then length, least significant first.
    const std::uint64_t nibbles = (prolog & 0xFFFFFu) | std::uint64_t{field & 0xFFFFFu} << 20;
    Bytes object = {'H', 'P', 'H', 'P', '4', '8', '-', 'W'};
    for (int i = 0; i < 5; ++i) {
        // Byte i takes bits 8i to 8i+7. Prolog 0x12345 with field 0x19 packs to 0x1912345 and is
        // written 45 23 91 01 00.
        object.push_back(static_cast<std::uint8_t>(nibbles >> (8 * i) & 0xFF));
    }
    object.insert(object.end(), string.begin(), string.end());
    return object;
}

}  // namespace fixtures
