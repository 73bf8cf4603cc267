// Good ROM images, made good with the reference checks (the word-by-word traversal of the part
// sum, the one-nibble step of the CRC), never with the fast code that the tests hold to them.
#pragma once

#include "files.hpp"
#include "nibble_crc.hpp"

namespace fixtures {

// Makes every part of a Brontal image good by replacing the first word of each part.
void make_brontal_good(Nibbles& nibbles);

// Sets the four nibbles that `pass` visits last so that its CRC comes out as 0xFFFF.
void solve_crc_pass(Nibbles& nibbles, const CrcPass& pass);

// Makes every CRC of a Quendrell or Dirvo image of a known length 0xFFFF. Pass 0 of a ROM is
// solved first; its pass 1 then through the ROM's last four nibbles, which pass 0 never visits.
void make_quendrell_good(Nibbles& nibbles);

}  // namespace fixtures
