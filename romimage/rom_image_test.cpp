/*
 * Tests of the ROM image layer and the tester skeleton: loading packed and unpacked files into
 * nibble images, every unpacking kernel against a byte-by-byte reference, opening, sharing and
 * releasing mapped inputs, writing and replacing outputs, and the usage line without arguments.
 * Each RomFileTest gets its own scratch folder holding a three-byte packed file. Loads capture
 * standard output, because a packed file prints "Unpacking data..." once and that line is checked
 * too. Every RomFile is released with close_rom_file even after a failed open, since a failed open
 * can still hold the file handle.
 */
#include "rom_image.hpp"
#include "tester.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "files.hpp"
#include "kernel_rows.hpp"
#include "unpack.hpp"

namespace {

using fixtures::Bytes;

// One row of the load table: the file's bytes, the image they must give, and whether the packed
// form must be detected. PrintTo makes a failure name the row by `what` instead of dumping bytes.
struct LoadCase {
    const char* what;
    Bytes file;
    Bytes nibbles;
    bool packed;
    friend void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.what; }
};

class LoadTest : public testing::TestWithParam<LoadCase> {};

TEST_P(LoadTest, BuildsTheImageAndTellsTheForm) {
    const LoadCase& c = GetParam();
    NibbleImage image;
    testing::internal::CaptureStdout();
    // Every row has fewer than eight bytes, so the cast is exact and only the byte-by-byte tail of
    // the form scan runs.
    ASSERT_EQ(load_nibble_image(&image, c.file.data(), static_cast<std::uint32_t>(c.file.size())),
              0);
    // The message appears only when some byte is 0x10 or more: in {0x01, 0x0F, 0x00, 0x10} only
    // the last byte prints it.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.packed ? "Unpacking data...\n" : "");
    EXPECT_EQ(Bytes(image.nibbles, image.nibbles + image.length), c.nibbles);
    free_nibble_image(&image);
    // free_nibble_image leaves the record empty, so a stale pointer would show here.
    EXPECT_EQ(image.nibbles, nullptr);
}

// OnlyTheLastByteIsHigh traces as 0x01 to 1,0; 0x0F to F,0; 0x00 to 0,0; 0x10 to 0,1. A packed
// file whose high nibbles are all zero reads as unpacked and gives size nibbles, not twice that;
// one high byte anywhere packs the whole file.
INSTANTIATE_TEST_SUITE_P(
    Forms, LoadTest,
    testing::Values(
        LoadCase{"PackedPairsLowNibbleFirst", {0x21, 0x43}, {1, 2, 3, 4}, true},
        LoadCase{"Unpacked", {0x01, 0x02, 0x03, 0x04}, {1, 2, 3, 4}, false},
        LoadCase{"A5GivesFiveThenA", {0xA5}, {0x5, 0xA}, true},
        LoadCase{
            "OnlyTheLastByteIsHigh", {0x01, 0x0F, 0x00, 0x10}, {1, 0, 0xF, 0, 0, 0, 0, 1}, true},
        LoadCase{"PackedWithEveryOddNibbleZeroReadsUnpacked", {0x0F, 0x03}, {0xF, 3}, false},
        LoadCase{"OneStrayHighBytePacksTheWholeFile", {0x01, 0xF0}, {1, 0, 0, 0xF}, true}),
    [](const testing::TestParamInfo<LoadCase>& row) { return std::string(row.param.what); });

TEST(LoadNibbleImage, NoBytesMakeAnEmptyImage) {
    NibbleImage image;
    // With size 0 neither the scan nor the unpack touches the view, so a null view is accepted,
    // and the empty image must also be freeable.
    EXPECT_EQ(load_nibble_image(&image, nullptr, 0), LOAD_DONE);
    EXPECT_EQ(image.length, 0u);
    free_nibble_image(&image);
}

TEST(LoadNibbleImage, AFileTooLongForAnyRomIsMeasuredNotBuilt) {
    // 0x20001 bytes of 0xFF are packed and double to 0x40002 nibbles, two past MAX_IMAGE_NIBBLES,
    // so only the length is recorded and no buffer is taken.
    const Bytes file(MAX_IMAGE_NIBBLES / 2 + 1, 0xFF);
    NibbleImage image;
    testing::internal::CaptureStdout();
    EXPECT_EQ(load_nibble_image(&image, file.data(), static_cast<std::uint32_t>(file.size())),
              LOAD_DONE);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Unpacking data...\n");
    EXPECT_EQ(image.length, MAX_IMAGE_NIBBLES + 2);
    EXPECT_EQ(image.nibbles, nullptr);
    free_nibble_image(&image);
}

using UnpackFunction = void(const std::uint8_t*, std::size_t, std::uint8_t*);

// Every kernel this build has, by name: each processor of the family has their instructions.
const fixtures::Kernel<UnpackFunction> UNPACK_KERNELS[] = {
    {"Portable", unpack_nibbles_portable, fixtures::runs_everywhere},
#if defined(ROMTOOLS_X86_64)
    {"Sse2", unpack_nibbles_sse2, fixtures::runs_everywhere},
#endif
#if defined(ROMTOOLS_ARM64)
    {"Neon", unpack_nibbles_neon, fixtures::runs_everywhere},
#endif
    {"Chosen", unpack_nibbles, fixtures::runs_everywhere},
};

// Runs each test once per entry of UNPACK_KERNELS, named by the kernel's name.
class UnpackNibbles : public fixtures::KernelTest<UnpackFunction> {};

TEST_P(UnpackNibbles, GivesLowThenHighNibbles) {
    // Lengths around the steps of every kernel (4, 16 and 32 bytes), so that the tails are
    // covered too.
    for (std::size_t size : {0u, 1u, 3u, 4u, 15u, 16u, 17u, 31u, 32u, 33u, 63u, 64u, 1000u}) {
        Bytes packed(size);
        for (std::size_t i = 0; i < size; ++i) {
            // i * 37 + 11, cut to a byte, varies both nibbles along the buffer, so a swapped or
            // misplaced half shows.
            packed[i] = static_cast<std::uint8_t>(i * 37 + 11);
        }
        Bytes expected;
        for (std::uint8_t byte : packed) {
            expected.push_back(byte & 0x0F);
            expected.push_back(byte >> 4);
        }
        // One 0xEE guard byte past the 2 * size outputs catches a kernel that writes beyond its
        // range.
        Bytes nibbles(2 * size + 1, 0xEE);
        kernel().run(packed.data(), size, nibbles.data());
        EXPECT_EQ(Bytes(nibbles.begin(), nibbles.end() - 1), expected) << size;
        EXPECT_EQ(nibbles.back(), 0xEE) << size;
    }
}

TEST_P(UnpackNibbles, AWorkedExample) {
    const Bytes packed = {0x21, 0x43, 0xA5, 0x0F};
    Bytes nibbles(8);
    kernel().run(packed.data(), packed.size(), nibbles.data());
    // 0x21 and 0x43 give 1, 2, 3, 4; 0xA5 gives 5 then A; 0x0F gives F then 0.
    EXPECT_EQ(nibbles, Bytes({1, 2, 3, 4, 5, 0xA, 0xF, 0}));
}

INSTANTIATE_TEST_SUITE_P(Kernels, UnpackNibbles, testing::ValuesIn(UNPACK_KERNELS),
                         fixtures::kernel_name<UnpackFunction>);

class RomFileTest : public testing::Test {
  protected:
    fixtures::TempFolder folder;
    std::string image_path = folder / "image.bin";
    // The bytes 0x21 0x43 0x65 are packed and unpack to the nibbles 1 through 6.
    void SetUp() override { fixtures::write_file(image_path, {0x21, 0x43, 0x65}); }
};

TEST_F(RomFileTest, OpensMapsAndReleases) {
    RomFile rom;
    ASSERT_EQ(open_rom_file(image_path.c_str(), ROM_SHARE_READ, &rom), 0);
    EXPECT_NE(rom.file, ROM_NO_HANDLE);
    EXPECT_NE(rom.mapping, ROM_NO_HANDLE);
    ASSERT_NE(rom.view, nullptr);
    EXPECT_EQ(rom.size, 3u);
    EXPECT_EQ(Bytes(rom.view, rom.view + rom.size), Bytes({0x21, 0x43, 0x65}));
    close_rom_file(&rom);
    EXPECT_EQ(rom.file, ROM_NO_HANDLE);
    EXPECT_EQ(rom.view, nullptr);
}

TEST_F(RomFileTest, FailedOpensHoldOnlyWhatWasAcquired) {
    RomFile missing;
    // The open fails at its first step, and the record's file is set back to ROM_NO_HANDLE.
    EXPECT_EQ(open_rom_file((folder / "missing.bin").c_str(), ROM_SHARE_READ, &missing), 1);
    EXPECT_EQ(missing.file, ROM_NO_HANDLE);
    close_rom_file(&missing);

    // An empty file opens but cannot be mapped: the file alone is held until released.
    fixtures::write_file(folder / "empty.bin", {});
    RomFile empty;
    EXPECT_EQ(open_rom_file((folder / "empty.bin").c_str(), ROM_SHARE_READ, &empty), 1);
    EXPECT_NE(empty.file, ROM_NO_HANDLE);
    EXPECT_EQ(empty.mapping, ROM_NO_HANDLE);
    close_rom_file(&empty);
    EXPECT_EQ(empty.file, ROM_NO_HANDLE);
}

TEST_F(RomFileTest, RefusesWhatIsNotARegularFile) {
#ifdef _WIN32
    const std::vector<std::string> names = {folder.path, "NUL"};
#else
    ASSERT_EQ(mkfifo((folder / "fifo").c_str(), 0600), 0);
    // A folder, a FIFO and a device are each refused with 1, and the record is still released.
    const std::vector<std::string> names = {folder.path, folder / "fifo", "/dev/null"};
#endif
    for (const std::string& name : names) {
        RomFile rom;
        EXPECT_EQ(open_rom_file(name.c_str(), ROM_SHARE_READ, &rom), 1) << name;
        close_rom_file(&rom);
    }
}

TEST_F(RomFileTest, RefusesAFileOfFourGibibytesOrMore) {
    const std::string huge = folder / "huge.bin";
    fixtures::write_file(huge, {0x21});
    // 0x100000000 bytes is the first size that no longer fits the 32-bit size field.
    std::filesystem::resize_file(huge, 0x100000000ull);
    RomFile rom;
    EXPECT_EQ(open_rom_file(huge.c_str(), ROM_SHARE_READ, &rom), 1);
    close_rom_file(&rom);
}

TEST_F(RomFileTest, ShareModesDecideWhoElseMayOpen) {
    struct Case {
        RomShareMode held;
        RomShareMode second;
        int result;
    };
    // Only a read-shared file opened again for shared reading succeeds; an exclusive open on
    // either side refuses the second.
    for (const Case& c :
         {Case{ROM_SHARE_READ, ROM_SHARE_READ, 0}, Case{ROM_SHARE_READ, ROM_SHARE_NONE, 1},
          Case{ROM_SHARE_NONE, ROM_SHARE_READ, 1}, Case{ROM_SHARE_NONE, ROM_SHARE_NONE, 1}}) {
        RomFile first;
        RomFile second;
        ASSERT_EQ(open_rom_file(image_path.c_str(), c.held, &first), 0);
        EXPECT_EQ(open_rom_file(image_path.c_str(), c.second, &second), c.result)
            << c.held << " then " << c.second;
        // The second record is closed first and may hold a failed open; close_rom_file releases it
        // either way.
        close_rom_file(&second);
        close_rom_file(&first);
    }
}

TEST_F(RomFileTest, WritesUnpackedAndReloadsToTheSameImage) {
    NibbleImage image;
    testing::internal::CaptureStdout();
    // The open is checked inside the lambda so that rom can stay const; a copy is closed below,
    // while the image keeps its own buffer.
    const RomFile rom = [&] {
        RomFile opened;
        EXPECT_EQ(open_rom_file(image_path.c_str(), ROM_SHARE_READ, &opened), 0);
        return opened;
    }();
    ASSERT_EQ(load_nibble_image(&image, rom.view, rom.size), 0);
    RomFile held = rom;
    close_rom_file(&held);

    // An existing longer file is cut to the image's length.
    const std::string output = folder / "out.bin";
    // A 100-byte file longer than the 6-nibble image shows the output is truncated, not
    // overwritten in place.
    fixtures::write_file(output, Bytes(100, 0xEE));
    ASSERT_EQ(write_image_file(output.c_str(), &image), 0);
    EXPECT_EQ(fixtures::read_file(output), Bytes({1, 2, 3, 4, 5, 6}));

    RomFile again;
    NibbleImage reloaded;
    ASSERT_EQ(open_rom_file(output.c_str(), ROM_SHARE_READ, &again), 0);
    ASSERT_EQ(load_nibble_image(&reloaded, again.view, again.size), 0);
    close_rom_file(&again);
    // Only one message: the reloaded file has every byte below 0x10, so it reads as unpacked.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Unpacking data...\n");
    EXPECT_EQ(Bytes(reloaded.nibbles, reloaded.nibbles + reloaded.length),
              Bytes(image.nibbles, image.nibbles + image.length));
    free_nibble_image(&reloaded);
    free_nibble_image(&image);
}

#ifdef _WIN32
// Windows itself never lets a mapped file be cut. Under Wine a program of the host system can
// cut it, and the view then faults as one on a failing disk does. Gives false where that
// cannot be done.
bool cut_from_the_host(const std::string& path) {
    using UnixName = char*(CDECL*)(const WCHAR*);
    // The lookup gives null outside Wine, and the function then reports that the file cannot be
    // cut.
    const auto unix_name = reinterpret_cast<UnixName>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleA("kernel32.dll"), "wine_get_unix_file_name")));
    if (unix_name == nullptr) {
        return false;
    }
    const std::wstring wide(path.begin(), path.end());  // the scratch folder's name is ASCII
    char* host_path = unix_name(wide.c_str());
    if (host_path == nullptr) {
        return false;
    }
    std::string command = std::string("/usr/bin/truncate -s 0 ") + host_path;
    HeapFree(GetProcessHeap(), 0, host_path);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process)) {
        return false;
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    // Wine does not wait for a host program: watch the file's length instead.
    for (int tries = 0; tries < 1000; ++tries) {
        WIN32_FILE_ATTRIBUTE_DATA data{};
        if (GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data) &&
            data.nFileSizeLow == 0 && data.nFileSizeHigh == 0) {
            return true;
        }
        Sleep(10);
    }
    return false;
}
#else
// On POSIX systems a mapped file can be cut at any moment.
bool cut_from_the_host(const std::string& path) {
    return truncate(path.c_str(), 0) == 0;
}
#endif

TEST_F(RomFileTest, AFileThatShrinksUnderItsMappingIsAReadFault) {
#ifdef ROMTOOLS_UNDER_QEMU
    GTEST_SKIP() << "under qemu-user a read past a shrunk file's end does not fault";
#endif
    // 0x21 is packed, so the scan stops at the first eight bytes; after the cut even those lie
    // past the file's end.
    fixtures::write_file(image_path, Bytes(3 * 4096, 0x21));
    RomFile rom;
    ASSERT_EQ(open_rom_file(image_path.c_str(), ROM_SHARE_READ, &rom), 0);
    // The file is cut after mapping, so the first read of the view faults inside the guarded read.
    if (!cut_from_the_host(image_path)) {
        close_rom_file(&rom);
#ifdef _WIN32
        GTEST_SKIP() << "Windows never lets a mapped file be cut; only Wine's host can";
#else
        FAIL() << "cannot cut " << image_path;
#endif
    }
    NibbleImage image;
    EXPECT_EQ(load_nibble_image(&image, rom.view, rom.size), LOAD_READ_FAULT);
    // On a read fault the buffer is released and the image left empty.
    EXPECT_EQ(image.nibbles, nullptr);
    close_rom_file(&rom);
}

TEST_F(RomFileTest, WriteFailuresAreReported) {
    std::uint8_t nibbles[4] = {1, 2, 3, 4};
    const NibbleImage image{nibbles, 4};
    // A path inside a missing folder and a path naming a folder both fail at creation.
    EXPECT_EQ(write_image_file((folder / "no/such/folder.bin").c_str(), &image), 1);
    EXPECT_EQ(write_image_file(folder.path.c_str(), &image), 1);
#ifndef _WIN32
    // /dev/full opens but every write fails, so the write's result must be checked and not only
    // the open.
    EXPECT_EQ(write_image_file("/dev/full", &image), 1);
#endif
}

TEST_F(RomFileTest, AnOutputThatNamesAHeldInputLeavesItUnchanged) {
    RomFile held;
    ASSERT_EQ(open_rom_file(image_path.c_str(), ROM_SHARE_NONE, &held), 0);
    std::uint8_t nibbles[4] = {1, 2, 3, 4};
    const NibbleImage image{nibbles, 4};
    // The exclusively held input cannot be opened for output, and its content stays 0x21 0x43
    // 0x65.
    EXPECT_EQ(write_image_file(image_path.c_str(), &image), 1);
    close_rom_file(&held);
    EXPECT_EQ(fixtures::read_file(image_path), Bytes({0x21, 0x43, 0x65}));
}

// The identity of the image file as a tester that loaded it keeps it.
FileIdentity loaded_identity(const std::string& path) {
    RomFile rom;
    EXPECT_EQ(open_rom_file(path.c_str(), ROM_SHARE_READ, &rom), 0);
    // The identity is copied out before the record is closed and emptied.
    const FileIdentity identity = rom.identity;
    close_rom_file(&rom);
    return identity;
}

TEST_F(RomFileTest, ReplacesAFileWholeOrNotAtAll) {
    std::uint8_t nibbles[6] = {1, 2, 3, 4, 5, 6};
    const NibbleImage image{nibbles, 6};
    const FileIdentity loaded = loaded_identity(image_path);
    // A missing name is not created by a replace.
    EXPECT_EQ(replace_image_file((folder / "missing.bin").c_str(), &loaded, &image), 1);
    EXPECT_FALSE(std::filesystem::exists(folder / "missing.bin"));
    EXPECT_EQ(replace_image_file(image_path.c_str(), &loaded, &image), 0);
    EXPECT_EQ(fixtures::read_file(image_path), Bytes({1, 2, 3, 4, 5, 6}));
    // A successful replace leaves no ".partial" file beside it.
    EXPECT_FALSE(std::filesystem::exists(image_path + ".partial"));
}

// Only the file that was loaded is replaced, and only as it was loaded: another file now under
// its name, or the same file written since, is left as it is.
TEST_F(RomFileTest, ReplacesOnlyTheFileThatWasLoadedUnchanged) {
    std::uint8_t nibbles[6] = {1, 2, 3, 4, 5, 6};
    const NibbleImage image{nibbles, 6};
    const FileIdentity loaded = loaded_identity(image_path);
    const std::string other = folder / "other.bin";
    fixtures::write_file(other, Bytes({7, 8}));
    // Another file under a different name has another identity, so it is refused and left as it
    // is.
    EXPECT_EQ(replace_image_file(other.c_str(), &loaded, &image), 1);
    EXPECT_EQ(fixtures::read_file(other), Bytes({7, 8}));

    // Rewriting the loaded file changes it since loading, so the replace is refused and the new
    // bytes stay.
    fixtures::write_file(image_path, Bytes({0x21, 0x43, 0x65, 0x87}));
    EXPECT_EQ(replace_image_file(image_path.c_str(), &loaded, &image), 1);
    EXPECT_EQ(fixtures::read_file(image_path), Bytes({0x21, 0x43, 0x65, 0x87}));
    EXPECT_FALSE(std::filesystem::exists(image_path + ".partial"));
}

// Started with no argv at all, a program has no name of its own (Linux before 5.18 gives
// argc 0; later kernels give an empty argv[0], which the end-to-end tests meet).
TEST(RunRomTester, WithoutAnyArgumentTheUsageNamesNoProgram) {
    // The check is null: the command line is refused before any check could run.
    const RomTester tester{"BANNER", ROM_SHARE_READ, false, {16}, nullptr, "good", "bad"};
    char* no_arguments[] = {nullptr};
    testing::internal::CaptureStdout();
    // With argc 0, argv[0] is never read, and the empty name leaves "\t <ROM-File>".
    EXPECT_EQ(run_rom_tester(tester, 0, no_arguments), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "BANNER\n\nUsage:\n\t <ROM-File>\n\n");
}

}  // namespace
