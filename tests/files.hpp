// Test helpers with no part of the product in them: nibble and byte buffers, packing, files and
// a scratch folder. Every kind of test may use them, at any level.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fixtures {

using Bytes = std::vector<std::uint8_t>;
using Nibbles = std::vector<std::uint8_t>;  // one nibble (0..15) per element

// Nibbles drawn from a fixed seed, so every run sees the same image.
Nibbles random_nibbles(std::size_t length, std::uint32_t seed);

// Two nibbles a byte, the lower address in the low half; `length` must be even.
Bytes pack(const Nibbles& nibbles);

Bytes read_file(const std::string& path);

// The length of a regular file; 0 when there is none, or it is no regular file (a device).
std::size_t length_of(const std::string& path);

// What a regular file holds past its first `from` bytes, as text: what a program appended.
std::string appended_text(const std::string& path, std::size_t from);
void write_file(const std::string& path, const Bytes& bytes);

// A fresh folder under the system's temporary folder, removed with all it holds on destruction.
struct TempFolder {
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    std::string path;
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

}  // namespace fixtures
