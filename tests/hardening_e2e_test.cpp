// Bad input, failing files and programs running side by side, by POSIX means: every case ends
// with a clear message and its exit status, never a crash or a hang, and no file is damaged
// that the user did not name as output.
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <future>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "e2e.hpp"

namespace {

using namespace e2e;

std::vector<Case> cases() {
    std::vector<Case> all;
    for (const Tester& t : both_testers()) {
        const Program P = t.program;
        const std::string good = t.good;
        const Later rom = t.rom;
        const std::vector<Case> rows = {
            // What is no regular file cannot be opened.
            {"Fifo", P, {fifo("fifo")}, {"fifo"}, "Cannot open file fifo.\n", 1},
            {"DanglingLink",
             P,
             {soft_link("dangling.bin", "nowhere.bin")},
             {"dangling.bin"},
             "Cannot open file dangling.bin.\n",
             1},
            {"NullDevice", P, {}, {"/dev/null"}, "Cannot open file /dev/null.\n", 1},
            {"UnreadableInput",
             P,
             {with_mode(file("rom.bin", rom), 0)},
             {"rom.bin"},
             "Cannot open file rom.bin.\n",
             1,
             {},
             {.unprivileged = true}},
            // Started with no argv at all: the usage text names no program.
            {"NoArgvAtAll", P, {}, {}, "\nUsage:\n\t <ROM-File>\n\n", 1, {}, {.empty_argv = true}},
            {"LinkToAGoodImage",
             P,
             {file("rom.bin", rom), soft_link("link.bin", "rom.bin")},
             {"link.bin"},
             good,
             0},

            // Files too large for any ROM: a file of 4 GiB or more is refused at once; a disk
            // image given by mistake is measured, never built, and under a heap limit far below
            // its size still ends with the verdict on its length.
            {"FourGibibytes",
             P,
             {sparse("huge.bin", (4ull << 30) + 1, 0xFF)},
             {"huge.bin"},
             "Cannot open file huge.bin.\n",
             1},
            {"PackedGibibyte",
             P,
             {sparse("disk.img", 1ull << 30, 0xFF)},
             {"disk.img", "out.bin"},
             UNPACKING + "Unknown ROM size!\n",
             1,
             {absent("out.bin")},
             {.data_size = 32ull << 20, .slow_under_checker = true}},
            // Just under 4 GiB, with no high nibble anywhere: the scan for the form runs to the
            // file's end and stops there. A 32-bit program cannot map that much at all.
            {"JustUnderFourGibibytes",
             P,
             {sparse("huge.bin", 0xFFFFFFF8, 0x00)},
             {"huge.bin"},
             sizeof(void*) == 8 ? "Unknown ROM size!\n" : "Cannot open file huge.bin.\n",
             1,
             {},
             {.slow_under_checker = true}},
            {"UnpackedGibibyte",
             P,
             {sparse("disk.img", 1ull << 30, 0x00)},
             {"disk.img", "out.bin"},
             "Unknown ROM size!\n",
             1,
             {absent("out.bin")},
             {.data_size = 32ull << 20, .slow_under_checker = true}},

            // Outputs that cannot be written.
            {"OutputInAReadOnlyFolder",
             P,
             {file("rom.bin", rom), folder("locked", 0555)},
             {"rom.bin", "locked/out.bin"},
             good + "Cannot write to file locked/out.bin.\n",
             1,
             {},
             {.unprivileged = true}},
            {"OutputToAFifoWithNoReader",
             P,
             {file("rom.bin", rom), fifo("fifo")},
             {"rom.bin", "fifo"},
             good + "Cannot write to file fifo.\n",
             1},
        };
        for (Case row : rows) {
            row.name = t.name + row.name;
            all.push_back(row);
        }
    }
    return all;
}

INSTANTIATE_TEST_SUITE_P(Hardening, EndToEndCase, testing::ValuesIn(cases()), case_name);

class BadInput : public EndToEnd, public testing::WithParamInterface<Tester> {};

TEST_P(BadInput, AnInputThatShrinksUnderTheMappingCannotBeRead) {
    if (PROGRAMS_STATIC) {
        GTEST_SKIP() << "a static program loads no preloaded library; the debug, asan and "
                        "memcheck builds run this test";
    }
    put("rom.bin", fixtures::pack(*GetParam().rom));
    fixtures::RunOptions options;
    // Cut as soon as the program guards its first read of the mapping.
    options.environment = {std::string("LD_PRELOAD=") + FAIL_CALL,
                           "ROMTOOLS_FAIL_CALL=shrink:rom.bin:1:-",
                           "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1"};
    const auto result = run(GetParam().program, {"rom.bin", "out.bin"}, options);
    const std::string& banner =
        GetParam().program == Program::BRONTAL ? BRONTAL_BANNER : QUENDRELL_BANNER;
    EXPECT_EQ(result.output, banner + "Cannot read file rom.bin.\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(get("rom.bin").empty());
    EXPECT_FALSE(exists("out.bin"));
}

INSTANTIATE_TEST_SUITE_P(Testers, BadInput, testing::ValuesIn(both_testers()),
                         [](const auto& row) { return std::string(row.param.name); });

// A loop device over a file of the test folder, for as long as it lives: a disk that the
// programs may be given as an output. Only root may set one up.
class LoopDevice {
  public:
    explicit LoopDevice(const std::string& backing) {
        const int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
        const int number = control < 0 ? -1 : ioctl(control, LOOP_CTL_GET_FREE);
        if (control >= 0) {
            close(control);
        }
        if (number < 0) {
            return;
        }
        const std::string name = "/dev/loop" + std::to_string(number);
        const int file = open(backing.c_str(), O_RDWR | O_CLOEXEC);
        device_ = open(name.c_str(), O_RDWR | O_CLOEXEC);
        if (file >= 0 && device_ >= 0 && ioctl(device_, LOOP_SET_FD, file) == 0) {
            path_ = name;
        }
        if (file >= 0) {
            close(file);
        }
    }
    ~LoopDevice() {
        if (!path_.empty()) {
            ioctl(device_, LOOP_CLR_FD, 0);
        }
        if (device_ >= 0) {
            close(device_);
        }
    }
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;

    // The device's name, or empty when none could be set up.
    const std::string& path() const { return path_; }

  private:
    int device_ = -1;
    std::string path_;
};

class Disk : public EndToEnd {};

// A disk that is also standard output would take the printed lines into the image or the
// unpacked copy, and they into it: it is refused as a file that is standard output is, and
// nothing is written to it.
TEST_F(Disk, ADiskThatIsStandardOutputIsRefusedAsAnOutput) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "only root may set up a loop device";
    }
    const Bytes zeros(64 * 1024, 0);
    put("disk.img", zeros);
    const LoopDevice disk(path("disk.img"));
    if (disk.path().empty()) {
        GTEST_SKIP() << "this system has no free loop device";
    }
    const auto capture = fixtures::capture_of(Bytes(128, 0x5A));
    put("a.cap", capture);
    put("rom.bin", fixtures::pack(good_brontal_rom()));
    // blokjoin shows the name upper-cased.
    std::string shown = disk.path();
    for (char& c : shown) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    const struct {
        Program program;
        std::vector<std::string> arguments;
        std::string printed;
        int status;
    } rows[] = {
        {Program::BLOKJOIN,
         {"a.cap", disk.path()},
         "Error: Unable to overwrite file " + shown + " !\n",
         2},
        {Program::BRONTAL,
         {"rom.bin", disk.path()},
         BRONTAL_BANNER + UNPACKING + BRONTAL_ROM_OK + "Cannot write to file " + disk.path() +
             ".\n",
         1},
    };
    for (const auto& row : rows) {
        // Read and written through the device: what went to it may not have reached its file.
        fixtures::write_file(disk.path(), zeros);
        fixtures::RunOptions options;
        options.output_file = disk.path();
        const auto result = run(row.program, row.arguments, options);
        EXPECT_EQ(result.status, row.status);
        // The device holds the printed lines, as standard output does, and nothing else.
        Bytes expected(row.printed.begin(), row.printed.end());
        expected.resize(zeros.size(), 0);
        EXPECT_EQ(fixtures::read_file(disk.path()), expected);
    }
    // A disk that is not standard output is written as any output is.
    const auto result = run(Program::BLOKJOIN, {"a.cap", disk.path()});
    EXPECT_EQ(result.output, progress(0, 2) + "ROM size = 00080h = 0KB\n");
    EXPECT_EQ(result.status, 0);
    const Bytes written = fixtures::read_file(disk.path());
    EXPECT_EQ(Bytes(written.begin(), written.begin() + 128), Bytes(128, 0x5A));
}

class SideBySide : public EndToEnd {};

// blokjoin holds its image locked from before it empties it to the end of the run. With the
// image half written and blokjoin waiting for the rest of its capture, a tester can neither
// read the image nor write over it, and the image comes out whole. Without the locks the tester
// would read the half image ("Unknown ROM size!") and write its own over it.
TEST_F(SideBySide, AnImageBeingWrittenIsNeitherReadNorOverwritten) {
    // More data than blokjoin's output buffer, so that part of the image is in the file.
    const std::size_t blocks = 2100;
    Bytes data(128 * blocks);
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<std::uint8_t>(i * 13 + i / 128);
    }
    const Bytes capture = fixtures::capture_of(data);
    const std::size_t first_part = 132 * 2050;
    put("old.bin", fixtures::pack(good_quendrell_rom()));
    put("rom.bin", fixtures::pack(good_quendrell_rom()));
    ASSERT_EQ(mkfifo(path("live.cap").c_str(), 0600), 0);
    // Open for reading and writing, which never waits for the other side on Linux.
    const int sender = open(path("live.cap").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(sender, 0);
    auto joined = std::async(std::launch::async, [&] {
        return run(Program::BLOKJOIN, {"live.cap", "rom.bin"});
    });
    std::thread feeder([&] {
        EXPECT_EQ(write(sender, capture.data(), first_part), static_cast<ssize_t>(first_part));
    });
    // Wait for the first 256 KiB of image to reach the file.
    bool half_written = false;
    for (int tries = 0; tries < 2000 && !half_written; ++tries) {
        struct stat info {};
        half_written = stat(path("rom.bin").c_str(), &info) == 0 && info.st_size >= 256 * 1024;
        if (!half_written) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    feeder.join();
    EXPECT_TRUE(half_written);

    const auto read = run(Program::QUENDRELL, {"rom.bin"});
    EXPECT_EQ(read.output, QUENDRELL_BANNER + "Cannot open file rom.bin.\n");
    EXPECT_EQ(read.status, 1);
    const auto written = run(Program::QUENDRELL, {"old.bin", "rom.bin"});
    EXPECT_EQ(written.output,
              QUENDRELL_BANNER + UNPACKING + QUENDRELL_ROM_OK + "Cannot write to file rom.bin.\n");
    EXPECT_EQ(written.status, 1);

    const std::size_t rest = capture.size() - first_part;
    EXPECT_EQ(write(sender, capture.data() + first_part, rest), static_cast<ssize_t>(rest));
    close(sender);
    const fixtures::RunResult result = joined.get();
    EXPECT_EQ(result.output, progress(0, blocks + 1) + "ROM size = 41A00h = 262KB\n");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(get("rom.bin"), data);
}

}  // namespace
