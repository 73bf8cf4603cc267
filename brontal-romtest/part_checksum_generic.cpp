// No accelerated part value for this processor.
#include "part_checksum.hpp"

std::uint8_t part_checksum(const std::uint8_t* nibbles, std::uint32_t offset) {
    return part_checksum_portable(nibbles, offset);
}
