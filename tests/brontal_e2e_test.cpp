// brontal-romtest from the outside: exact output, exit status and files.
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#endif

#include <map>
#include <string>
#include <vector>

#include "e2e.hpp"

namespace {

using namespace e2e;

constexpr std::size_t PART = 0x10000;

// A solved image of one or two ROMs, made once in a process, when a row first needs it.
const Nibbles& good_image(std::size_t roms) {
    static std::map<std::size_t, Nibbles> images;  // a map keeps the references handed out
    auto [at, made] = images.try_emplace(roms);
    if (made) {
        at->second = fixtures::random_nibbles(2 * PART * roms, static_cast<std::uint32_t>(roms));
        fixtures::make_brontal_good(at->second);
    }
    return at->second;
}

// A good image with one part made all zeros (value 00) or all ones (value FF).
Nibbles with_bad_part(const Nibbles& good, std::size_t part, std::uint8_t fill) {
    Nibbles image = good;
    std::fill_n(image.begin() + static_cast<std::ptrdiff_t>(part * PART), PART, fill);
    return image;
}

std::string part_lines(const std::vector<std::string>& verdicts) {
    const char* names[] = {"1st ROM 1st Part", "1st ROM 2nd Part", "2nd ROM 1st Part",
                           "2nd ROM 2nd Part"};
    std::string lines;
    for (std::size_t i = 0; i < verdicts.size(); ++i) {
        lines += std::string(names[i]) + " = " + verdicts[i] + "\n";
    }
    return lines;
}

const std::string OK = "01 -> Ok";
// A name of 250 bytes, as long as a file system takes but for its copy's ending.
const std::string LONG_NAME = std::string(246, 'r') + ".bin";
const std::string USAGE = "\nUsage:\n\tbrontal-romtest <ROM-File>\n\n";

std::vector<Case> cases() {
    const Program B = Program::BRONTAL;
    // Made when a row that holds them first runs.
    const auto one = [] { return good_image(1); };
    const auto two = [] { return good_image(2); };
    const auto one_packed = [] { return fixtures::pack(good_image(1)); };
    const auto two_packed = [] { return fixtures::pack(good_image(2)); };
    const std::string one_ok = part_lines({OK, OK}) + "Checksums ok!\n";
    const std::string two_ok = part_lines({OK, OK, OK, OK}) + "Checksums ok!\n";
    std::vector<Case> all = {
        {"OneRomUnpacked", B, {file("rom.bin", later(one))}, {"rom.bin"}, one_ok, 0},
        {"OneRomPacked",
         B,
         {file("rom.bin", later(one_packed))},
         {"rom.bin"},
         UNPACKING + one_ok,
         0},
        {"TwoRomsUnpacked", B, {file("rom.bin", later(two))}, {"rom.bin"}, two_ok, 0},
        {"TwoRomsPacked",
         B,
         {file("rom.bin", later(two_packed))},
         {"rom.bin"},
         UNPACKING + two_ok,
         0},
        {"BadFirstPart",
         B,
         {file("rom.bin", later([=] { return fixtures::pack(with_bad_part(two(), 0, 0)); }))},
         {"rom.bin"},
         UNPACKING + part_lines({"00 -> Fail", OK, OK, OK}) + "Checksum Error!\n",
         1},
        {"BadSecondPart",
         B,
         {file("rom.bin", later([=] { return fixtures::pack(with_bad_part(two(), 1, 0xF)); }))},
         {"rom.bin"},
         UNPACKING + part_lines({OK, "FF -> Fail", OK, OK}) + "Checksum Error!\n",
         1},
        {"BadThirdPart",
         B,
         {file("rom.bin", later([=] { return fixtures::pack(with_bad_part(two(), 2, 0xF)); }))},
         {"rom.bin"},
         UNPACKING + part_lines({OK, OK, "FF -> Fail", OK}) + "Checksum Error!\n",
         1},
        {"BadFourthPart",
         B,
         {file("rom.bin", later([=] { return with_bad_part(two(), 3, 0); }))},
         {"rom.bin"},
         part_lines({OK, OK, OK, "00 -> Fail"}) + "Checksum Error!\n",
         1},
        {"BadImageWritesNothing",
         B,
         {file("rom.bin", later([=] { return with_bad_part(one(), 1, 0); }))},
         {"rom.bin", "out.bin"},
         part_lines({OK, "00 -> Fail"}) + "Checksum Error!\n",
         1,
         {absent("out.bin")}},
        {"HalfRomUnpacked",
         B,
         {file("rom.bin", Bytes(PART, 0))},
         {"rom.bin"},
         "Unknown ROM size!\n",
         1},
        {"ThreePartsPacked",
         B,
         {file("rom.bin", Bytes(3 * PART / 2, 0x11))},
         {"rom.bin", "out.bin"},
         UNPACKING + "Unknown ROM size!\n",
         1,
         {absent("out.bin")}},
        {"EmptyInput", B, {file("rom.bin", {})}, {"rom.bin"}, "Cannot open file rom.bin.\n", 1},
        {"MissingInput", B, {}, {"missing.bin"}, "Cannot open file missing.bin.\n", 1},
        {"NoArguments", B, {}, {}, USAGE, 1},
        {"ThreeNames", B, {}, {"a", "b", "c"}, USAGE, 1},

        // The output: written unpacked, over a longer file, or over the input itself, which is
        // free again once loaded; never when it cannot be had.
        {"WritesTheUnpackedImageOverALongerFile",
         B,
         {file("rom.bin", later(two_packed)), file("out.bin", Bytes(0x50000, 0xAA))},
         {"rom.bin", "out.bin"},
         UNPACKING + two_ok,
         0,
         {is("out.bin", later(two))}},
        {"AnOutputThatNamesTheInputReplacesIt",
         B,
         {file("rom.bin", later(one_packed))},
         {"rom.bin", "./rom.bin"},
         UNPACKING + one_ok,
         0,
         {is("rom.bin", later(one))}},

        // A copy over the input is written whole beside it first: a file of the name it would
        // take is left alone, and when no name is free the input stays as it was.
        {"AReplacementPassesOverAFileOfItsName",
         B,
         {file("rom.bin", later(one_packed)), file("rom.bin.partial", {1, 2, 3})},
         {"rom.bin", "rom.bin"},
         UNPACKING + one_ok,
         0,
         {is("rom.bin", later(one))}},
        {"AReplacementWithNoNameFreeLeavesTheInput",
         B,
         {file("rom.bin", later(one_packed)), file("rom.bin.partial", {0}),
          file("rom.bin.partial-1", {1}), file("rom.bin.partial-2", {2}),
          file("rom.bin.partial-3", {3}), file("rom.bin.partial-4", {4}),
          file("rom.bin.partial-5", {5}), file("rom.bin.partial-6", {6}),
          file("rom.bin.partial-7", {7}), file("rom.bin.partial-8", {8}),
          file("rom.bin.partial-9", {9})},
         {"rom.bin", "rom.bin"},
         UNPACKING + one_ok + "Cannot write to file rom.bin.\n",
         1},
        // Held by a reader, the input may not be replaced.
        {"AnInputOthersReadIsNotReplaced",
         B,
         {held(file("rom.bin", later(one_packed)), false)},
         {"rom.bin", "rom.bin"},
         UNPACKING + one_ok + "Cannot write to file rom.bin.\n",
         1},

        // Other readers do not stand in the way; a writer's lock does.
        {"AnInputHeldForWritingCannotBeOpened",
         B,
         {held(file("rom.bin", later(one)), true)},
         {"rom.bin"},
         "Cannot open file rom.bin.\n",
         1},
        {"AnInputOthersReadIsRead",
         B,
         {held(file("rom.bin", later(one)), false)},
         {"rom.bin"},
         one_ok,
         0},

        // Names in any script.
        {"JapaneseInputGreekOutput",
         B,
         {file("ロム.bin", later(one_packed))},
         {"ロム.bin", "κώδικας.bin"},
         UNPACKING + one_ok,
         0,
         {is("κώδικας.bin", later(one))}},
        {"AMissingGreekName", B, {}, {"κώδικας.bin"}, "Cannot open file κώδικας.bin.\n", 1},

    };
#ifndef _WIN32
    // Devices, links and file modes as POSIX systems have them.
    std::vector<Case> posix = {
        // The copy over the input goes through links to the input's own place; another hard
        // link to it keeps the image.
        {"AnOutputThatLinksToTheInputReplacesIt",
         B,
         {file("rom.bin", later(one_packed)), soft_link("link.bin", "rom.bin")},
         {"rom.bin", "link.bin"},
         UNPACKING + one_ok,
         0,
         {is("rom.bin", later(one)), is("link.bin", later(one))}},
        {"AnOutputThatIsAHardLinkOfTheInputLeavesTheInput",
         B,
         {file("rom.bin", later(one_packed)), hard_link("out.bin", "rom.bin")},
         {"rom.bin", "out.bin"},
         UNPACKING + one_ok,
         0,
         {is("out.bin", later(one))}},
        // The input may be written, but the folder takes no new file: no copy can be made beside
        // it, and the input stays.
        {"AnInputInAReadOnlyFolderIsNotReplaced",
         B,
         {folder("locked"), file("locked/rom.bin", later(one_packed)),
          with_mode(folder("locked"), 0555)},
         {"locked/rom.bin", "locked/rom.bin"},
         UNPACKING + one_ok + "Cannot write to file locked/rom.bin.\n",
         1,
         {},
         {.unprivileged = true}},
        {"AReadOnlyInputIsNotReplaced",
         B,
         {with_mode(file("rom.bin", later(one_packed)), 0444)},
         {"rom.bin", "rom.bin"},
         UNPACKING + one_ok + "Cannot write to file rom.bin.\n",
         1,
         {},
         {.unprivileged = true}},
        // A name too long to take the ending of the copy's name: the copy is made under a short
        // name in the same folder.
        {"AnInputWithALongNameIsReplaced",
         B,
         {file(LONG_NAME, later(one_packed))},
         {LONG_NAME, LONG_NAME},
         UNPACKING + one_ok,
         0,
         {is(LONG_NAME, later(one))}},
        // A full disk, a quota or a size limit stops the copy over the input part-way: the
        // input stays byte for byte, and no part of the copy is left.
        {"AnInputThatCannotBeReplacedWholeStays",
         B,
         {file("rom.bin", later(one_packed))},
         {"rom.bin", "rom.bin"},
         UNPACKING + one_ok + "Cannot write to file rom.bin.\n",
         1,
         {},
         {.file_size_limit = 100 * 1024}},
        // Standard output appended to the input itself: the copy would take the lines printed
        // after it, so it is refused, and the input keeps what it was given. (On Windows the
        // input, open for writing as standard output, cannot even be opened.)
        {"AnInputThatIsItsStandardOutputIsNotReplaced",
         B,
         {file("rom.bin", later(one_packed))},
         {"rom.bin", "rom.bin"},
         UNPACKING + one_ok + "Cannot write to file rom.bin.\n",
         1,
         {},
         {.output_file = "rom.bin"}},
        {"OutputToAFullDevice",
         B,
         {file("rom.bin", later(one))},
         {"rom.bin", "/dev/full"},
         one_ok + "Cannot write to file /dev/full.\n",
         1},
        // A device is one file for the whole system: another program's lock on it is no reason
        // to fail. Only a shared lock is taken here, so that tests running side by side do not
        // stand in each other's way.
        {"OutputToTheNullDeviceThatOthersLock",
         B,
         {file("rom.bin", later(one)), locked("/dev/null", false)},
         {"rom.bin", "/dev/null"},
         one_ok,
         0},
    };
    all.insert(all.end(), posix.begin(), posix.end());
#endif
    return all;
}

INSTANTIATE_TEST_SUITE_P(Brontal, EndToEndCase, testing::ValuesIn(cases()), case_name);

#ifndef _WIN32
class Brontal : public EndToEnd {};

TEST_F(Brontal, AnImageBufferThatCannotBeHadIsAFailure) {
    if (memory_checked()) {
        GTEST_SKIP()
            << "sanitizers and memory checkers need more address space than a limit allows";
    }
    // A packed file one byte longer than two ROMs is measured but never built, so it needs all
    // that a good image needs but its buffer: under that limit the buffer cannot be had.
    put("long.bin", Bytes(0x20001, 0xFF));
    put("rom.bin", fixtures::pack(good_image(2)));
    fixtures::RunOptions options;
    options.address_space = smallest_address_space(
        Program::BRONTAL, {"long.bin"}, BRONTAL_BANNER + UNPACKING + "Unknown ROM size!\n");
    const auto result = run(Program::BRONTAL, {"rom.bin"}, options);
    EXPECT_EQ(result.output, BRONTAL_BANNER + UNPACKING + "Not enough memory!\n");
    EXPECT_EQ(result.status, 1);
}

// The copy that replaces its input is a new file: it takes the input's permission bits.
TEST_F(Brontal, AReplacedInputKeepsItsMode) {
    put("rom.bin", fixtures::pack(good_image(1)));
    ASSERT_EQ(chmod(path("rom.bin").c_str(), 0640), 0);
    const auto result = run(Program::BRONTAL, {"rom.bin", "rom.bin"});
    EXPECT_EQ(result.output, BRONTAL_BANNER + UNPACKING + part_lines({OK, OK}) + "Checksums ok!\n");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(get("rom.bin"), good_image(1));
    struct stat info {};
    ASSERT_EQ(stat(path("rom.bin").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
}

// A replacement by a member of the file's group who is not its owner: the copy is the user's,
// but keeps the file's group, which the user may give it, with the group's rights. Where the
// group cannot be given, the copy has no group rights: the user's own group gains nothing.
TEST_F(Brontal, AReplacedInputKeepsItsGroupOrGivesNoGroupRights) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "files of another owner and group are made by root only";
    }
    // The folder takes the copy; 1 is the daemon user, 4242 a group nobody else is in.
    ASSERT_EQ(chmod(folder.path.c_str(), 0777), 0);
    struct Row {
        int mode;
        bool member;
        gid_t group_after;
        mode_t mode_after;
    };
    // The set-group-ID bit too, which a write by an ordinary user would clear.
    for (const Row row : {Row{02660, true, 4242, 02660}, Row{0666, false, 65534, 0606}}) {
        SCOPED_TRACE(row.member ? "member of the group" : "not in the group");
        put("rom.bin", fixtures::pack(good_image(1)));
        ASSERT_EQ(chown(path("rom.bin").c_str(), 1, 4242), 0);
        ASSERT_EQ(chmod(path("rom.bin").c_str(), static_cast<mode_t>(row.mode)), 0);
        fixtures::RunOptions options;
        options.unprivileged = true;
        options.also_in_group = row.member ? 4242 : -1;
        const auto result = run(Program::BRONTAL, {"rom.bin", "rom.bin"}, options);
        EXPECT_EQ(result.output,
                  BRONTAL_BANNER + UNPACKING + part_lines({OK, OK}) + "Checksums ok!\n");
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(get("rom.bin"), good_image(1));
        struct stat info {};
        ASSERT_EQ(stat(path("rom.bin").c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, 65534u);
        EXPECT_EQ(info.st_gid, row.group_after);
        EXPECT_EQ(info.st_mode & 07777, row.mode_after);
    }
}

// The input named by an open descriptor of a file since deleted: the system shows that name
// as "NAME (deleted)". A file of that name is another file, never checked, and stays.
TEST_F(Brontal, AnInputOfADeletedFileReplacesNoFileOfTheNameItShows) {
    if (fixtures::run_under_wrapper()) {
        GTEST_SKIP() << "a shell holds the descriptor and starts the program: a wrapper (an "
                        "emulator of another processor) would be asked to run the shell";
    }
    put("b.bin", fixtures::pack(good_image(1)));
    put("b.bin (deleted)", Bytes{1, 2, 3});
    const std::string script = "exec 7<b.bin; rm b.bin; exec \"$0\" /dev/fd/7 /dev/fd/7";
    fixtures::RunOptions options;
    options.directory = folder.path;
    const auto result =
        fixtures::run_program("/bin/sh", {"-c", script, BRONTAL_ROMTEST_PATH}, options);
    EXPECT_EQ(result.output, BRONTAL_BANNER + UNPACKING + part_lines({OK, OK}) +
                                 "Checksums ok!\nCannot write to file /dev/fd/7.\n");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(get("b.bin (deleted)"), Bytes({1, 2, 3}));
    EXPECT_FALSE(exists("b.bin (deleted).partial"));
}

// An interrupt, termination or hangup while the copy is written: the program ends as the
// signal ends it, the input stays, and no part of the copy is left to take a name that a later
// replacement needs.
TEST_F(Brontal, ASignalDuringAReplacementLeavesNoCopy) {
    if (PROGRAMS_STATIC) {
        GTEST_SKIP() << "a static program loads no preloaded library; the debug, asan and "
                        "memcheck builds run this test";
    }
    const Bytes packed = fixtures::pack(good_image(1));
    for (const auto& [signal_name, signal_number] :
         {std::pair{"SIGINT", SIGINT}, {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}}) {
        SCOPED_TRACE(signal_name);
        put("rom.bin", packed);
        fixtures::RunOptions options;
        // The first write to a file named rom.bin is the copy's.
        options.environment = {std::string("LD_PRELOAD=") + FAIL_CALL,
                               std::string("ROMTOOLS_FAIL_CALL=kill:rom.bin:1:") + signal_name,
                               "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1"};
        const auto result = run(Program::BRONTAL, {"rom.bin", "rom.bin"}, options);
        EXPECT_EQ(result.status, 128 + signal_number);
        EXPECT_EQ(get("rom.bin"), packed);
        EXPECT_FALSE(exists("rom.bin.partial"));
    }
    // A hangup the program was started to ignore (nohup, a script's trap) stays ignored: the
    // replacement goes on to its end. A sanitized program started by the shell with the library
    // preloaded fails its own start (its runtime's set-up reaches the library's calls first).
    if (sanitized()) {
        return;
    }
    put("rom.bin", packed);
    fixtures::RunOptions options;
    options.directory = folder.path;
    options.environment = {std::string("LD_PRELOAD=") + FAIL_CALL,
                           "ROMTOOLS_FAIL_CALL=kill:rom.bin:1:SIGHUP",
                           "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1"};
    const auto result = fixtures::run_program(
        "/bin/sh", {"-c", "trap '' HUP; exec \"$0\" rom.bin rom.bin", BRONTAL_ROMTEST_PATH},
        options);
    EXPECT_EQ(result.output, BRONTAL_BANNER + UNPACKING + part_lines({OK, OK}) + "Checksums ok!\n");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(get("rom.bin"), good_image(1));
}
#endif

}  // namespace
