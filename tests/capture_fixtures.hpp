// XMODEM captures and the calculator object header that may wrap them.
#pragma once

#include <cstdint>

#include "capture_reader.hpp"
#include "files.hpp"

namespace fixtures {

// One 132-byte XMODEM block: SOH, number, inverted number, 128 data bytes, checksum.
Bytes capture_block(std::uint8_t number, const std::uint8_t* data);

// A bare capture of `data` (a multiple of 128 bytes), blocks numbered from `first` on.
Bytes capture_of(const Bytes& data, std::uint8_t first = 1);

// A calculator object that wraps `string`: the "HPHP48-" magic, byte 7, the prolog and the
// length field in five nibbles each, then the string. `length` defaults to 5 + 2 * characters.
Bytes wrapped(const Bytes& string, std::uint32_t prolog = STRING_PROLOG, std::int64_t length = -1);

}  // namespace fixtures
