// What every serial backend refuses before it touches anything, and the file services that keep
// a recording whole or aside: the same rows on every platform.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "files.hpp"
#include "platform.hpp"
#include "serial.hpp"

namespace {

using fixtures::Bytes;
using fixtures::TempFolder;

TEST(SerialOpen, AMissingPortIsMissing) {
    TempFolder folder;
    SerialPort* port = nullptr;
    EXPECT_EQ(serial_open((folder / "ttyUSB9").c_str(), &port), SERIAL_MISSING);
    EXPECT_EQ(serial_open((folder / "no-folder/ttyUSB9").c_str(), &port), SERIAL_MISSING);
    fixtures::write_file(folder / "file", {1});
    EXPECT_EQ(serial_open((folder / "file/ttyUSB9").c_str(), &port), SERIAL_MISSING);
    EXPECT_EQ(port, nullptr);
}

TEST(SerialOpen, ARegularFileIsNoPortAndStaysAsItWas) {
    TempFolder folder;
    const Bytes bytes = {0x15, 0x01, 0x02};
    fixtures::write_file(folder / "capture", bytes);
    SerialPort* port = nullptr;
    EXPECT_EQ(serial_open((folder / "capture").c_str(), &port), SERIAL_NOT_A_PORT);
    EXPECT_EQ(fixtures::read_file(folder / "capture"), bytes);
    EXPECT_EQ(port, nullptr);
    // A port that was never opened closes as nothing.
    serial_close(&port);
    EXPECT_EQ(port, nullptr);
}

TEST(SerialOpen, TheNullDeviceIsNoPort) {
#ifdef _WIN32
    const char* null_device = "NUL";
#else
    const char* null_device = "/dev/null";
#endif
    SerialPort* port = nullptr;
    EXPECT_EQ(serial_open(null_device, &port), SERIAL_NOT_A_PORT);
    EXPECT_EQ(port, nullptr);
}

TEST(SerialOpen, AFolderIsNoPort) {
    TempFolder folder;
    SerialPort* port = nullptr;
    EXPECT_EQ(serial_open(folder.path.c_str(), &port), SERIAL_NOT_A_PORT);
}

// Deadlines are milliseconds on this clock: a sleep of 50 ms moves it by about as much (a
// clock that stood still, or counted in seconds or microseconds, would not), and no reading
// is ever earlier than the one before.
TEST(SerialClock, CountsMillisecondsAndNeverGoesBack) {
    const std::uint64_t first = serial_clock();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::uint64_t last = serial_clock();
    ASSERT_GE(last, first);
    EXPECT_GE(last - first, 40u);
    EXPECT_LT(last - first, 10000u);
    for (int i = 0; i < 100000; ++i) {
        const std::uint64_t now = serial_clock();
        ASSERT_GE(now, last);
        last = now;
    }
}

TEST(RecordingFiles, ANewFileIsCreatedWrittenSyncedAndCut) {
    TempFolder folder;
    const std::string name = folder / "cap.partial";
    FileHandle file = NO_FILE;
    ASSERT_EQ(file_create_new(name.c_str(), &file), 0);
    const Bytes bytes = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(file_write(file, bytes.data(), bytes.size()), 0);
    EXPECT_EQ(file_cut(file, 4), 0);
    EXPECT_EQ(file_sync(file), 0);
    EXPECT_EQ(file_close(file), 0);
    EXPECT_EQ(fixtures::read_file(name), (Bytes{1, 2, 3, 4}));
}

TEST(RecordingFiles, AnExistingNameIsNeverCreatedAgain) {
    TempFolder folder;
    const std::string name = folder / "cap.partial";
    fixtures::write_file(name, {9, 9});
    FileHandle file = NO_FILE;
    EXPECT_EQ(file_create_new(name.c_str(), &file), 1);
    EXPECT_EQ(file_create_new(folder.path.c_str(), &file), 1);
    EXPECT_EQ(file_create_new((folder / "no-folder/cap").c_str(), &file), 1);
    EXPECT_EQ(file, NO_FILE);
    EXPECT_EQ(fixtures::read_file(name), (Bytes{9, 9}));
}

TEST(RecordingFiles, ARenameTakesAFreeNameOnly) {
    TempFolder folder;
    const std::string partial = folder / "cap.partial";
    const std::string capture = folder / "cap";
    fixtures::write_file(partial, {1});
    fixtures::write_file(capture, {2});
    EXPECT_EQ(file_rename_new(partial.c_str(), capture.c_str()), RENAME_TAKEN);
    EXPECT_EQ(fixtures::read_file(partial), Bytes{1});
    EXPECT_EQ(fixtures::read_file(capture), Bytes{2});

    const std::string free_name = folder / "cap2";
    EXPECT_EQ(file_rename_new(partial.c_str(), free_name.c_str()), 0);
    EXPECT_EQ(fixtures::read_file(free_name), Bytes{1});
    EXPECT_FALSE(std::filesystem::exists(partial));
    EXPECT_EQ(file_rename_new(partial.c_str(), (folder / "cap3").c_str()), 1);
    // No folder for the new name: a failure, but no name taken.
    fixtures::write_file(partial, {1});
    EXPECT_EQ(file_rename_new(partial.c_str(), (folder / "gone/cap").c_str()), 1);
    EXPECT_EQ(fixtures::read_file(partial), Bytes{1});
}

// The .partial a run created is told from a file that took its name after the user removed
// it: only the run's own is named as kept or removed.
TEST(RecordingFiles, OnlyTheFileCreatedIsTheOneRemoved) {
    TempFolder folder;
    const std::string name = folder / "cap.partial";
    FileHandle file = NO_FILE;
    ASSERT_EQ(file_create_new(name.c_str(), &file), 0);
    FileIdentity own;
    ASSERT_EQ(file_identity(file, &own), 0);
    EXPECT_TRUE(file_is(name.c_str(), &own));
    ASSERT_EQ(file_close(file), 0);
    EXPECT_TRUE(file_is(name.c_str(), &own));

    // Another run's file in its place, made while the first is still there to keep it apart.
    const std::string aside = folder / "aside";
    fixtures::write_file(aside, {7});
    std::filesystem::remove(name);
    std::filesystem::rename(aside, name);
    EXPECT_FALSE(file_is(name.c_str(), &own));
    EXPECT_EQ(file_remove_same(name.c_str(), &own), 1);
    EXPECT_EQ(fixtures::read_file(name), Bytes{7});

    // The name gone, or its folder: no file of the run's is there.
    std::filesystem::remove(name);
    EXPECT_FALSE(file_is(name.c_str(), &own));
    EXPECT_EQ(file_remove_same(name.c_str(), &own), 1);
    EXPECT_FALSE(file_is((folder / "gone/cap.partial").c_str(), &own));

    // Its own file is removed.
    ASSERT_EQ(file_create_new(name.c_str(), &file), 0);
    ASSERT_EQ(file_identity(file, &own), 0);
    ASSERT_EQ(file_close(file), 0);
    EXPECT_EQ(file_remove_same(name.c_str(), &own), 0);
    EXPECT_FALSE(std::filesystem::exists(name));
}

}  // namespace
