// What the programs do alike, as one table built by a loop over them: a standard stream they
// were started without, and a reader of their output that goes away, take nothing from what
// they write; and both testers meet inputs and outputs that are no files of theirs alike.
#include <string>
#include <vector>

#include "e2e.hpp"

namespace {

using namespace e2e;

// One good run of a program: what it is given, what it prints and what it writes.
struct Job {
    std::string name;
    Program program;
    std::vector<Before> before;
    std::vector<std::string> arguments;
    std::string output;
    std::vector<After> after;
};

// A capture of a mebibyte: blokjoin batches its progress lines, so a reader that leaves, or a
// closed output, meets many of them.
Bytes mebibyte_of_data() {
    Bytes data(1 << 20);
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<std::uint8_t>((i * 31 + 3 + i / 128) & 0xFF);
    }
    return data;
}

std::vector<Job> jobs() {
    const auto brontal = [] { return good_brontal_rom(); };
    const auto quendrell = [] { return good_quendrell_rom(); };
    return {
        {"Brontal",
         Program::BRONTAL,
         {file("rom.bin", later([] { return fixtures::pack(good_brontal_rom()); }))},
         {"rom.bin", "out.bin"},
         UNPACKING + BRONTAL_ROM_OK,
         {is("out.bin", later(brontal))}},
        {"Quendrell",
         Program::QUENDRELL,
         {file("rom.bin", later([] { return fixtures::pack(good_quendrell_rom()); }))},
         {"rom.bin", "out.bin"},
         UNPACKING + QUENDRELL_ROM_OK,
         {is("out.bin", later(quendrell))}},
        {"Blokjoin",
         Program::BLOKJOIN,
         {file("big.cap", later([] { return fixtures::capture_of(mebibyte_of_data()); }))},
         {"big.cap", "out.bin"},
         progress(0, 8193) + "ROM size = 100000h = 1024KB\n",
         {is("out.bin", later(mebibyte_of_data))}},
    };
}

std::vector<Case> cases() {
    std::vector<Case> all;
    for (const Job& job : jobs()) {
        const auto row = [&](const char* name, const std::string& output, Start start) {
            all.push_back({job.name + name, job.program, job.before, job.arguments, output, 0,
                           job.after, start});
        };
        row("StartedWithoutStandardInput", job.output, {.closed_stream = 0});
        row("StartedWithoutStandardOutput", "", {.closed_stream = 1});
        row("StartedWithoutStandardError", job.output, {.closed_stream = 2});
        row("AReaderOfTheOutputThatLeaves", "", {.reader_leaves = true});
    }

    // Both testers: a folder is no image, and no output either.
    for (const Tester& t : both_testers()) {
        const std::vector<Case> rows = {
            {"AFolderAsInput",
             t.program,
             {folder("folder")},
             {"folder"},
             "Cannot open file folder.\n",
             1},
            {"OutputIsAFolder",
             t.program,
             {file("rom.bin", t.rom), folder("folder")},
             {"rom.bin", "folder"},
             t.good + "Cannot write to file folder.\n",
             1},
            {"OutputInAMissingFolder",
             t.program,
             {file("rom.bin", t.rom)},
             {"rom.bin", "missing/out.bin"},
             t.good + "Cannot write to file missing/out.bin.\n",
             1,
             {absent("missing")}},
        };
        for (Case row : rows) {
            row.name = t.name + row.name;
            all.push_back(row);
        }
    }
    return all;
}

INSTANTIATE_TEST_SUITE_P(AllPrograms, EndToEndCase, testing::ValuesIn(cases()), case_name);

}  // namespace
