#include "rom_image.hpp"

#include <cstdio>
#include <cstring>

#include "platform.hpp"
#include "unpack.hpp"

int open_rom_file(const char* name, RomShareMode share, RomFile* rom) {
    if (file_open_input(name, share == ROM_SHARE_NONE, &rom->file) != 0) {
        rom->file = ROM_NO_HANDLE;
        return 1;
    }
    if (file_size(rom->file, &rom->size) != 0 || file_identity(rom->file, &rom->identity) != 0) {
        return 1;
    }
    if (file_map(rom->file, rom->size, &rom->mapping) != 0) {
        rom->mapping = ROM_NO_HANDLE;
        return 1;
    }
    // On POSIX systems the view is the mapping itself and cannot fail; on Windows it can.
    if (file_view(rom->mapping, rom->size, &rom->view) != 0) {  // GCOVR_EXCL_BR_LINE
        rom->view = nullptr;                                    // GCOVR_EXCL_LINE
        return 1;                                               // GCOVR_EXCL_LINE
    }
    return 0;
}

namespace {

struct Scan {
    const std::uint8_t* view;
    std::uint32_t size;
    bool packed;
};

// The form is told by content alone: an unpacked file never has a high nibble set. Eight bytes
// are tested at a time; the first high nibble ends the scan. The room left is counted down
// rather than i + 8 counted up: near 4 GiB that sum wraps to 0 and the scan would start over.
void scan_form(void* context) {
    auto* scan = static_cast<Scan*>(context);
    std::uint32_t i = 0;
    for (; scan->size - i >= 8; i += 8) {
        std::uint64_t eight;
        std::memcpy(&eight, scan->view + i, 8);
        if ((eight & 0xF0F0F0F0F0F0F0F0u) != 0) {
            scan->packed = true;
            return;
        }
    }
    for (; i < scan->size; ++i) {
        if (scan->view[i] >= 0x10) {
            scan->packed = true;
            return;
        }
    }
}

struct Unpack {
    const std::uint8_t* view;
    std::uint32_t size;
    bool packed;
    std::uint8_t* nibbles;
};

void unpack(void* context) {
    const auto* job = static_cast<const Unpack*>(context);
    if (!job->packed) {
        std::memcpy(job->nibbles, job->view, job->size);
        return;
    }
    unpack_nibbles(job->view, job->size, job->nibbles);
}

}  // namespace

int load_nibble_image(NibbleImage* image, const std::uint8_t* view, std::uint32_t size) {
    *image = NibbleImage{};
    Scan scan{view, size, false};
    if (file_guarded_read(scan_form, &scan) != 0) {
        return LOAD_READ_FAULT;
    }
    // A packed file of up to 4 GiB - 1 bytes has twice as many nibbles: 33 bits, on any
    // processor.
    std::uint64_t length = size;
    if (scan.packed) {
        std::puts("Unpacking data...");
        length *= 2;
    }
    if (length > MAX_IMAGE_NIBBLES) {
        image->length = length;
        return LOAD_DONE;
    }
    // No longer than MAX_IMAGE_NIBBLES here, so the length fits any processor's sizes.
    const auto bytes = static_cast<std::size_t>(length);
    std::uint8_t* nibbles = memory_take(bytes);
    if (nibbles == nullptr) {
        return LOAD_NO_MEMORY;
    }
    Unpack job{view, size, scan.packed, nibbles};
    if (size != 0 && file_guarded_read(unpack, &job) != 0) {
        memory_give(nibbles, bytes);
        return LOAD_READ_FAULT;
    }
    image->nibbles = nibbles;
    image->length = length;
    return LOAD_DONE;
}

void close_rom_file(RomFile* rom) {
    if (rom->view != nullptr) {
        file_unview(rom->view);
    }
    if (rom->mapping != ROM_NO_HANDLE) {
        file_unmap(rom->mapping, rom->size);
    }
    if (rom->file != ROM_NO_HANDLE) {
        file_close(rom->file);
    }
    *rom = RomFile{};
}

int write_image_file(const char* name, const NibbleImage* image) {
    // The written file is always unpacked: the image buffer holds one nibble a byte already.
    // A tester never waits for a FIFO's reader: a FIFO with none is refused.
    FileHandle file = NO_FILE;
    if (file_create_output(name, false, &file) != 0) {
        return 1;
    }
    const int written = file_write(file, image->nibbles, static_cast<std::size_t>(image->length));
    return file_close(file) == 0 && written == 0 ? 0 : 1;
}

int replace_image_file(const char* name, const FileIdentity* loaded, const NibbleImage* image) {
    return file_replace(name, loaded, image->nibbles, static_cast<std::size_t>(image->length));
}

void free_nibble_image(NibbleImage* image) {
    memory_give(image->nibbles, static_cast<std::size_t>(image->length));
    *image = NibbleImage{};
}
