// quendrell-romtest from the outside: exact output, exit status and files.
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "crc_passes.hpp"
#include "e2e.hpp"

namespace {

using namespace e2e;

// The exact lines each ROM kind prints when all its CRCs come out as 0xFFFF; rows join them in the
// order the program checks the parts, ending with "CRC ok!" or "CRC Error!".
const std::string QUENDRELL_GOOD = "Quendrell CRC Pass 0 = FFFF\nQuendrell CRC Pass 1 = FFFF\n";
const std::string FIRST_DIRVO_GOOD = "1st Dirvo CRC Pass 0 = FFFF\n1st Dirvo CRC Pass 1 = FFFF\n";
const std::string EXTERNAL_GOOD = "External ROM CRC     = FFFF\n";
const std::string SECOND_DIRVO_GOOD = "2nd Dirvo CRC Pass 0 = FFFF\n2nd Dirvo CRC Pass 1 = FFFF\n";
// Printed, with status 1, whenever the argument count is wrong: both no names and three names give
// this text.
const std::string USAGE = "\nUsage:\n\tquendrell-romtest <ROM-File>\n\n";

// One good image per length, made once and then shared by every row that asks for that length, so
// each large image is built and solved only the first time a row needs it.
const Nibbles& good_image(std::size_t length) {
    static std::map<std::size_t, Nibbles> images;  // a map keeps the references handed out
    // try_emplace adds an empty image only for a new length; `made` then says it still has to be
    // filled, and a repeat call returns the filled one untouched.
    auto [at, made] = images.try_emplace(length);
    if (made) {
        // The seed depends only on the length, so each length gets its own random nibbles and the
        // same ones on every run; make_quendrell_good then sets the nibbles that make each CRC
        // 0xFFFF.
        at->second = fixtures::random_nibbles(length, static_cast<std::uint32_t>(length + 5));
        fixtures::make_quendrell_good(at->second);
    }
    return at->second;
}

// XOR with 5 always changes the nibble and keeps it in 0 to 15, for example 0x0 becomes 0x5 and
// 0xF becomes 0xA; `at` must lie inside the image.
Nibbles with_nibble_changed(const Nibbles& image, std::size_t at) {
    Nibbles changed = image;
    changed[at] ^= 0x5;
    return changed;
}

// A packed file of zeros with the given bytes placed at the given offsets.
Bytes zeros_with(std::size_t size, const std::vector<std::pair<std::size_t, Bytes>>& placed) {
    // Each placement must fit inside `size`, since nothing checks it; where two overlap, the later
    // one wins.
    Bytes file(size, 0);
    for (const auto& [at, bytes] : placed) {
        std::copy(bytes.begin(), bytes.end(), file.begin() + static_cast<std::ptrdiff_t>(at));
    }
    return file;
}

// Nibbles F, F, F, F, A, 1, F, 2 in packed form: the CRC of this tail after zeros is 0xFFFF.
const Bytes GOOD_TAIL = {0xFF, 0xFF, 0x1A, 0x2F};

// The nibbles of a packed file, low half first.
Nibbles unpacked(const Bytes& packed) {
    // Each byte gives two nibbles, so the image is twice the file's length: 0x4000 bytes become
    // 0x8000 nibbles, and byte 0x1A gives 0xA then 0x1.
    Nibbles nibbles;
    for (const std::uint8_t byte : packed) {
        nibbles.push_back(byte & 0x0F);
        nibbles.push_back(byte >> 4);
    }
    return nibbles;
}

// Every row, with the program's exact output and status; images that take work are wrapped in
// later(), so none is built while the rows are only listed.
std::vector<Case> cases() {
    const Program Q = Program::QUENDRELL;
    // Made when a row that holds them first runs.
    const auto quendrell = [] { return good_image(QUENDRELL_LENGTH); };
    const auto dirvo = [] { return good_image(DIRVO_LENGTH); };
    const auto external = [] { return good_image(DIRVO_EXTERNAL_LENGTH); };
    const auto two_dirvo = [] { return good_image(TWO_DIRVO_LENGTH); };
    // The same cached Quendrell image, packed, so a row that unpacks it can compare the written
    // file with the unpacked image.
    const auto packed = [] { return fixtures::pack(good_image(QUENDRELL_LENGTH)); };
    // Good images of zeros and solved tails, with one nibble changed: each CRC line below was
    // worked out apart from the product, for exactly these nibbles.
    const auto zeros_quendrell = [] { return unpacked(zeros_with(0x4000, {{0x3FFC, GOOD_TAIL}})); };
    // The solved tail fills the last four bytes of the first 0x10000, and the file's last two
    // bytes are 0xFF, so all four nibbles at the end are F.
    const auto zeros_external = [] {
        return unpacked(zeros_with(0x18000, {{0xFFFC, GOOD_TAIL}, {0x17FFE, {0xFF, 0xFF}}}));
    };
    // One solved tail ends each 0x10000-byte half, so both Dirvo parts check good.
    const auto zeros_two_dirvo = [] {
        return unpacked(zeros_with(0x20000, {{0xFFFC, GOOD_TAIL}, {0x1FFFC, GOOD_TAIL}}));
    };
    // Nibbles 0x1B and 0x1C lie on either side of where pass 0 starts, so only the second changes
    // pass 0 as well as pass 1; 0x7FFC is the first of the last four nibbles, which pass 0 never
    // visits.
    const auto q_low = [=] { return with_nibble_changed(zeros_quendrell(), 0x1B); };
    const auto q_mid = [=] { return with_nibble_changed(zeros_quendrell(), 0x1C); };
    const auto q_top = [=] { return with_nibble_changed(zeros_quendrell(), 0x7FFC); };
    // Nibble 0x20000 is the low half of byte 0x10000, the first byte after the first 0x10000, so
    // only the external CRC goes bad.
    const auto x_ext = [=] { return with_nibble_changed(zeros_external(), 0x20000); };
    // 0x100 lies in the first half of the 0x40000 nibbles and 0x3FFFF is the very last nibble, so
    // each change touches one Dirvo part only.
    const auto d_first = [=] { return with_nibble_changed(zeros_two_dirvo(), 0x100); };
    const auto d_second = [=] { return with_nibble_changed(zeros_two_dirvo(), 0x3FFFF); };
    // Shared by InsideBothPasses and BadImageWritesNothing, which change the same nibble and must
    // print the same lines.
    const std::string q_mid_lines = "Quendrell CRC Pass 0 = 4C4F\nQuendrell CRC Pass 1 = C11C\n";
    const std::string q_ok = QUENDRELL_GOOD + "CRC ok!\n";
    // Each row gives its name, program, files made beforehand, arguments, exact output, exit
    // status and, where present, what must hold for the files afterwards.
    std::vector<Case> all = {
        {"QuendrellUnpacked", Q, {file("rom.bin", later(quendrell))}, {"rom.bin"}, q_ok, 0},
        {"QuendrellPacked", Q, {file("rom.bin", later(packed))}, {"rom.bin"}, UNPACKING + q_ok, 0},
        {"DirvoUnpacked",
         Q,
         {file("rom.bin", later(dirvo))},
         {"rom.bin"},
         FIRST_DIRVO_GOOD + "CRC ok!\n",
         0},
        {"DirvoPacked",
         Q,
         {file("rom.bin", later([=] { return fixtures::pack(dirvo()); }))},
         {"rom.bin"},
         UNPACKING + FIRST_DIRVO_GOOD + "CRC ok!\n",
         0},
        {"ExternalUnpacked",
         Q,
         {file("rom.bin", later(external))},
         {"rom.bin"},
         FIRST_DIRVO_GOOD + EXTERNAL_GOOD + "CRC ok!\n",
         0},
        {"ExternalPacked",
         Q,
         {file("rom.bin", later([=] { return fixtures::pack(external()); }))},
         {"rom.bin"},
         UNPACKING + FIRST_DIRVO_GOOD + EXTERNAL_GOOD + "CRC ok!\n",
         0},
        {"TwoDirvoUnpacked",
         Q,
         {file("rom.bin", later(two_dirvo))},
         {"rom.bin"},
         FIRST_DIRVO_GOOD + SECOND_DIRVO_GOOD + "CRC ok!\n",
         0},
        {"TwoDirvoPacked",
         Q,
         {file("rom.bin", later([=] { return fixtures::pack(two_dirvo()); }))},
         {"rom.bin"},
         UNPACKING + FIRST_DIRVO_GOOD + SECOND_DIRVO_GOOD + "CRC ok!\n",
         0},

        // Good images of zeros with a solved tail, in packed form.
        {"ZerosQuendrell",
         Q,
         {file("rom.bin", zeros_with(0x4000, {{0x3FFC, GOOD_TAIL}}))},
         {"rom.bin"},
         UNPACKING + q_ok,
         0},
        {"ZerosDirvo",
         Q,
         {file("rom.bin", zeros_with(0x10000, {{0xFFFC, GOOD_TAIL}}))},
         {"rom.bin"},
         UNPACKING + FIRST_DIRVO_GOOD + "CRC ok!\n",
         0},
        {"ZerosExternal",
         Q,
         {file("rom.bin", zeros_with(0x18000, {{0xFFFC, GOOD_TAIL}, {0x17FFE, {0xFF, 0xFF}}}))},
         {"rom.bin"},
         UNPACKING + FIRST_DIRVO_GOOD + EXTERNAL_GOOD + "CRC ok!\n",
         0},
        {"ZerosTwoDirvo",
         Q,
         {file("rom.bin", zeros_with(0x20000, {{0xFFFC, GOOD_TAIL}, {0x1FFFC, GOOD_TAIL}}))},
         {"rom.bin"},
         UNPACKING + FIRST_DIRVO_GOOD + SECOND_DIRVO_GOOD + "CRC ok!\n",
         0},
        {"AllZerosQuendrell",
         Q,
         {file("rom.bin", Bytes(0x8000, 0))},
         {"rom.bin"},
         "Quendrell CRC Pass 0 = 0000\nQuendrell CRC Pass 1 = 0000\nCRC Error!\n",
         1},

        // One changed nibble: only the passes whose range holds it go bad, all lines print.
        {"BelowPassZero",
         Q,
         {file("rom.bin", later(q_low))},
         {"rom.bin"},
         "Quendrell CRC Pass 0 = FFFF\nQuendrell CRC Pass 1 = A9CC\nCRC Error!\n",
         1},
        {"InsideBothPasses",
         Q,
         {file("rom.bin", later(q_mid))},
         {"rom.bin"},
         q_mid_lines + "CRC Error!\n",
         1},
        {"AbovePassZero",
         Q,
         {file("rom.bin", later(q_top))},
         {"rom.bin"},
         "Quendrell CRC Pass 0 = FFFF\nQuendrell CRC Pass 1 = AFFF\nCRC Error!\n",
         1},
        {"ExternalRomOnly",
         Q,
         {file("rom.bin", later(x_ext))},
         {"rom.bin"},
         FIRST_DIRVO_GOOD + "External ROM CRC     = FFFA\nCRC Error!\n",
         1},
        {"FirstDirvo",
         Q,
         {file("rom.bin", later([=] { return fixtures::pack(d_first()); }))},
         {"rom.bin"},
         UNPACKING + "1st Dirvo CRC Pass 0 = FC83\n1st Dirvo CRC Pass 1 = ED03\n" +
             SECOND_DIRVO_GOOD + "CRC Error!\n",
         1},
        {"SecondDirvo",
         Q,
         {file("rom.bin", later(d_second))},
         {"rom.bin"},
         FIRST_DIRVO_GOOD +
             "2nd Dirvo CRC Pass 0 = FFFF\n2nd Dirvo CRC Pass 1 = FFFA\nCRC Error!\n",
         1},
        {"BadImageWritesNothing",
         Q,
         {file("rom.bin", later(q_mid))},
         {"rom.bin", "out.bin"},
         q_mid_lines + "CRC Error!\n",
         1,
         {absent("out.bin")}},

        {"UnknownPacked",
         Q,
         {file("rom.bin", Bytes(0x8000, 0x10))},
         {"rom.bin", "out.bin"},
         UNPACKING + "Unknown ROM size!\n",
         1,
         {absent("out.bin")}},
        {"UnknownUnpacked",
         Q,
         {file("rom.bin", Bytes(0x10000, 0x01))},
         {"rom.bin"},
         "Unknown ROM size!\n",
         1},
        {"EmptyInput", Q, {file("rom.bin", {})}, {"rom.bin"}, "Cannot open file rom.bin.\n", 1},
        {"MissingInput", Q, {}, {"gone.bin"}, "Cannot open file gone.bin.\n", 1},
        {"NoArguments", Q, {}, {}, USAGE, 1},
        {"ThreeNames", Q, {}, {"a", "b", "c"}, USAGE, 1},

        // The output is written unpacked and reads back the same, for every known length.
        {"WritesQuendrellUnpacked",
         Q,
         {file("rom.bin", later(packed))},
         {"rom.bin", "out.bin"},
         UNPACKING + q_ok,
         0,
         {is("out.bin", later(quendrell))}},
        {"WritesDirvoUnpacked",
         Q,
         {file("rom.bin", later([=] { return fixtures::pack(dirvo()); }))},
         {"rom.bin", "out.bin"},
         UNPACKING + FIRST_DIRVO_GOOD + "CRC ok!\n",
         0,
         {is("out.bin", later(dirvo))}},
        {"WritesExternalUnpacked",
         Q,
         {file("rom.bin", later([=] { return fixtures::pack(external()); }))},
         {"rom.bin", "out.bin"},
         UNPACKING + FIRST_DIRVO_GOOD + EXTERNAL_GOOD + "CRC ok!\n",
         0,
         {is("out.bin", later(external))}},
        {"WritesTwoDirvoUnpacked",
         Q,
         {file("rom.bin", later([=] { return fixtures::pack(two_dirvo()); }))},
         {"rom.bin", "out.bin"},
         UNPACKING + FIRST_DIRVO_GOOD + SECOND_DIRVO_GOOD + "CRC ok!\n",
         0,
         {is("out.bin", later(two_dirvo))}},

        // The input is held to the end: an output that names it, by any path, is refused and
        // the input stays as it was.
        {"OutputIsTheInput",
         Q,
         {file("rom.bin", later(packed))},
         {"rom.bin", "rom.bin"},
         UNPACKING + q_ok + "Cannot write to file rom.bin.\n",
         1},
        {"OutputIsTheInputByAnotherPath",
         Q,
         {file("rom.bin", later(packed))},
         {"rom.bin", "./rom.bin"},
         UNPACKING + q_ok + "Cannot write to file ./rom.bin.\n",
         1},
        {"OutputIsAHardLinkToTheInput",
         Q,
         {file("rom.bin", later(packed)), hard_link("hard.bin", "rom.bin")},
         {"rom.bin", "hard.bin"},
         UNPACKING + q_ok + "Cannot write to file hard.bin.\n",
         1},
        {"AnInputOthersReadCannotBeOpened",
         Q,
         {held(file("rom.bin", later(quendrell)), false)},
         {"rom.bin"},
         "Cannot open file rom.bin.\n",
         1},
        {"AnInputOthersHoldCannotBeOpened",
         Q,
         {held(file("rom.bin", later(quendrell)), true)},
         {"rom.bin"},
         "Cannot open file rom.bin.\n",
         1},

        // Names in any script.
        {"GreekInputJapaneseOutput",
         Q,
         {file("κώδικας.bin", later(packed))},
         {"κώδικας.bin", "ロム.bin"},
         UNPACKING + q_ok,
         0,
         {is("ロム.bin", later(quendrell))}},
        {"AMissingJapaneseName", Q, {}, {"ロム.bin"}, "Cannot open file ロム.bin.\n", 1},

    };
#ifndef _WIN32
    // Devices, links and file modes as POSIX systems have them.
    std::vector<Case> posix = {
        {"OutputIsASymlinkToTheInput",
         Q,
         {file("rom.bin", later(packed)), soft_link("link.bin", "rom.bin")},
         {"rom.bin", "link.bin"},
         UNPACKING + q_ok + "Cannot write to file link.bin.\n",
         1},
        {"OutputToAFullDevice",
         Q,
         {file("rom.bin", later(quendrell))},
         {"rom.bin", "/dev/full"},
         q_ok + "Cannot write to file /dev/full.\n",
         1},
        // Another program's shared lock on a device is no reason to fail.
        {"OutputToTheNullDeviceThatOthersLock",
         Q,
         {file("rom.bin", later(quendrell)), locked("/dev/null", false)},
         {"rom.bin", "/dev/null"},
         q_ok,
         0},
    };
    // The POSIX rows go after the portable ones and are left out entirely on Windows.
    all.insert(all.end(), posix.begin(), posix.end());
#endif
    // Returned by value; the lambdas inside the rows capture only other lambdas and constants,
    // none of which refer to this function's locals.
    return all;
}

// Each row becomes a test of its own, named by case_name.
INSTANTIATE_TEST_SUITE_P(Quendrell, EndToEndCase, testing::ValuesIn(cases()), case_name);

#ifndef _WIN32
class Quendrell : public EndToEnd {};

// A file that the program only measures and then refuses fixes a memory limit that holds
// everything a good run needs except the image buffer; a good image run under that limit must then
// fail for want of that buffer alone.
TEST_F(Quendrell, AnImageBufferThatCannotBeHadIsAFailure) {
    // Those tools reserve far more address space than a small limit allows, so the limit learned
    // here would mean nothing under them.
    if (memory_checked()) {
        GTEST_SKIP()
            << "sanitizers and memory checkers need more address space than a limit allows";
    }
    // A packed file one byte longer than two ROMs is measured but never built, so it needs all
    // that a good image needs but its buffer: under that limit the buffer cannot be had.
    put("long.bin", Bytes(0x20001, 0xFF));
    // A packed two-Dirvo image is 0x20000 bytes, exactly one byte shorter than long.bin, so both
    // files cost the same to map.
    put("rom.bin", fixtures::pack(good_image(TWO_DIRVO_LENGTH)));
    fixtures::RunOptions options;
    // The limit is taken from runs of long.bin that must still end with the "Unknown ROM size!"
    // verdict, so everything except the image buffer fits within it.
    options.address_space = smallest_address_space(
        Program::QUENDRELL, {"long.bin"}, QUENDRELL_BANNER + UNPACKING + "Unknown ROM size!\n");
    // No output name is given, so the only thing that can fail under the limit is getting the
    // image buffer.
    const auto result = run(Program::QUENDRELL, {"rom.bin"}, options);
    // The banner and the unpacking line still print before the buffer is asked for, and the
    // failure ends with status 1 instead of a crash.
    EXPECT_EQ(result.output, QUENDRELL_BANNER + UNPACKING + "Not enough memory!\n");
    EXPECT_EQ(result.status, 1);
}
#endif

}  // namespace
