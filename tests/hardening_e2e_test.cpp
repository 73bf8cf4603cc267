// Bad input, failing files and programs running side by side, by POSIX means: every case ends
// with a clear message and its exit status, never a crash or a hang, and no file is damaged
// that the user did not name as output.
#include <future>
#include <set>
#include <string>
#include <vector>

#include "e2e.hpp"

namespace {

using namespace e2e;

struct Tester {
    Program program;
    const char* name;
    std::string good_output;  // for good_rom, unpacked
    Nibbles good_rom;
};

std::vector<Tester> testers() {
    Nibbles brontal = fixtures::random_nibbles(0x20000, 77);
    fixtures::make_brontal_good(brontal);
    Nibbles quendrell = fixtures::random_nibbles(0x8000, 78);
    fixtures::make_quendrell_good(quendrell);
    return {
        {Program::BRONTAL, "Brontal",
         "1st ROM 1st Part = 01 -> Ok\n1st ROM 2nd Part = 01 -> Ok\nChecksums ok!\n", brontal},
        {Program::QUENDRELL, "Quendrell",
         "Quendrell CRC Pass 0 = FFFF\nQuendrell CRC Pass 1 = FFFF\nCRC ok!\n", quendrell},
    };
}

std::vector<Case> cases() {
    std::vector<Case> all;
    for (const Tester& t : testers()) {
        const Program P = t.program;
        const std::string good = t.good_output;
        const Bytes rom = t.good_rom;
        const std::vector<Case> rows = {
            // What is no regular file cannot be opened.
            {"Fifo", P, {fifo("fifo")}, {"fifo"}, "Cannot open file fifo.\n", 1},
            {"Folder", P, {folder("folder")}, {"folder"}, "Cannot open file folder.\n", 1},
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
            {"UnpackedGibibyte",
             P,
             {sparse("disk.img", 1ull << 30, 0x00)},
             {"disk.img", "out.bin"},
             "Unknown ROM size!\n",
             1,
             {absent("out.bin")},
             {.data_size = 32ull << 20, .slow_under_checker = true}},

            // Outputs that cannot be written.
            {"OutputIsAFolder",
             P,
             {file("rom.bin", rom), folder("folder")},
             {"rom.bin", "folder"},
             good + "Cannot write to file folder.\n",
             1},
            {"OutputInAMissingFolder",
             P,
             {file("rom.bin", rom)},
             {"rom.bin", "missing/out.bin"},
             good + "Cannot write to file missing/out.bin.\n",
             1},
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
    put("rom.bin", fixtures::pack(GetParam().good_rom));
    fixtures::RunOptions options;
    options.environment = {std::string("LD_PRELOAD=") + SHRINK_ON_MAP,
                           "ROMTOOLS_SHRINK_ON_MAP=" + path("rom.bin"),
                           "ASAN_OPTIONS=verify_asan_link_order=0"};
    const auto result = run(GetParam().program, {"rom.bin", "out.bin"}, options);
    const std::string& banner =
        GetParam().program == Program::BRONTAL ? BRONTAL_BANNER : QUENDRELL_BANNER;
    EXPECT_EQ(result.output, banner + "Cannot read file rom.bin.\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(get("rom.bin").empty());
    EXPECT_FALSE(exists("out.bin"));
}

INSTANTIATE_TEST_SUITE_P(Testers, BadInput, testing::ValuesIn(testers()),
                         [](const auto& row) { return std::string(row.param.name); });

class SideBySide : public EndToEnd {};

TEST_F(SideBySide, TwoTestersOnOneInput) {
    // The second either finds the input held or runs after the first: never a damaged file.
    const Tester quendrell = testers()[1];
    const Bytes packed = fixtures::pack(quendrell.good_rom);
    put("rom.bin", packed);
    const std::string good = QUENDRELL_BANNER + UNPACKING + quendrell.good_output;
    const std::string held = QUENDRELL_BANNER + "Cannot open file rom.bin.\n";
    for (int round = 0; round < 10; ++round) {
        auto first = std::async(std::launch::async, [&] {
            return run(Program::QUENDRELL, {"rom.bin", "out1.bin"});
        });
        const auto second = run(Program::QUENDRELL, {"rom.bin", "out2.bin"});
        for (const fixtures::RunResult& result : {first.get(), second}) {
            EXPECT_TRUE(result.output == good || result.output == held) << result.output;
            EXPECT_EQ(result.status, result.output == good ? 0 : 1);
        }
        EXPECT_EQ(get("rom.bin"), packed);
    }
}

TEST_F(SideBySide, ATesterAskedToReadAnImageBeingWritten) {
    // blokjoin locks its image before cutting it: a tester sees the old image whole, the new
    // one whole, or a file it cannot open; blokjoin never cuts an image a tester holds.
    Nibbles old_rom = fixtures::random_nibbles(0x8000, 5);
    fixtures::make_quendrell_good(old_rom);
    Nibbles new_rom = fixtures::random_nibbles(0x20000, 6);
    fixtures::make_quendrell_good(new_rom);
    const std::set<std::string> allowed = {
        QUENDRELL_BANNER + UNPACKING +
            "Quendrell CRC Pass 0 = FFFF\nQuendrell CRC Pass 1 = FFFF\nCRC ok!\n",
        QUENDRELL_BANNER + UNPACKING +
            "1st Dirvo CRC Pass 0 = FFFF\n1st Dirvo CRC Pass 1 = FFFF\nCRC ok!\n",
        QUENDRELL_BANNER + "Cannot open file rom.bin.\n"};
    put("new.cap", fixtures::capture_of(fixtures::pack(new_rom)));
    for (int round = 0; round < 5; ++round) {
        put("rom.bin", fixtures::pack(old_rom));
        auto writer = std::async(std::launch::async, [&] {
            return run(Program::BLOKJOIN, {"new.cap", "rom.bin"});
        });
        std::vector<fixtures::RunResult> reads;
        while (writer.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            reads.push_back(run(Program::QUENDRELL, {"rom.bin"}));
        }
        const fixtures::RunResult joined = writer.get();
        for (const auto& read : reads) {
            EXPECT_TRUE(allowed.contains(read.output)) << read.output;
        }
        if (joined.status == 0) {
            EXPECT_EQ(get("rom.bin"), fixtures::pack(new_rom));
        } else {
            EXPECT_EQ(joined.output, "Error: Unable to overwrite file ROM.BIN !\n");
            EXPECT_EQ(joined.status, 2);
            EXPECT_EQ(get("rom.bin"), fixtures::pack(old_rom));
        }
    }
}

}  // namespace
