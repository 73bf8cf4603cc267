/*
 * Implements the helpers declared in files.hpp: repeatable nibble images, packing them two to a
 * byte, whole-file reads and writes through stdio that throw on failure, and a scratch folder
 * under a random name. appended_text asks length_of first, so a missing file or a device is never
 * opened.
 */
#include "files.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <random>
#include <stdexcept>

namespace fixtures {

Nibbles random_nibbles(std::size_t length, std::uint32_t seed) {
    std::mt19937 random(seed);
    Nibbles nibbles(length);
    for (auto& n : nibbles) {
        // Only the low four bits of each draw are kept, so every element is 0..15.
        n = static_cast<std::uint8_t>(random() & 0x0F);
    }
    return nibbles;
}

Bytes pack(const Nibbles& nibbles) {
    Bytes bytes(nibbles.size() / 2);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // For example, nibbles {0x3, 0xA} give 0x3 | 0xA << 4 = 0xA3; with an odd count the last
        // nibble is dropped by the halving above.
        bytes[i] = static_cast<std::uint8_t>(nibbles[2 * i] | nibbles[2 * i + 1] << 4);
    }
    return bytes;
}

Bytes read_file(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        throw std::runtime_error("cannot read " + path);
    }
    Bytes bytes;
    std::uint8_t buffer[65536];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
        bytes.insert(bytes.end(), buffer, buffer + got);
    }
    std::fclose(file);
    return bytes;
}

std::size_t length_of(const std::string& path) {
    std::error_code failed;
    const auto length = std::filesystem::file_size(path, failed);
    return failed ? 0 : static_cast<std::size_t>(length);
}

std::string appended_text(const std::string& path, std::size_t from) {
    // An absent, empty or non-regular file gives "" without being read.
    if (length_of(path) == 0) {
        return "";
    }
    const Bytes whole = read_file(path);
    // `from` is clamped to the size, so a file shorter than `from` gives "".
    return std::string(whole.begin() + static_cast<std::ptrdiff_t>(std::min(from, whole.size())),
                       whole.end());
}

void write_file(const std::string& path, const Bytes& bytes) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    const bool written =
        file != nullptr &&
        (bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size());
    // fclose runs whenever the open succeeded, even after a short write, and a failed flush at
    // close counts as a failure too.
    if (file == nullptr || std::fclose(file) != 0 || !written) {
        throw std::runtime_error("cannot write " + path);
    }
}

TempFolder::TempFolder() {
    // A fresh name: create_directory fails on one that exists, so a clash only draws again.
    std::random_device seed;
    std::mt19937_64 random(seed());
    for (int attempt = 0; attempt < 100; ++attempt) {
        const auto name = std::filesystem::temp_directory_path() /
                          ("romtools-" + std::to_string(random() % 1000000000));
        if (std::filesystem::create_directory(name)) {
            path = name.string();
            return;
        }
    }
    throw std::runtime_error("no fresh temporary folder");
}

TempFolder::~TempFolder() {
    std::error_code ignored;
    // A folder that cannot be removed is left behind without any error being raised.
    std::filesystem::remove_all(path, ignored);
}

}  // namespace fixtures
