// What the programs do alike, as one table built by a loop over them: a standard stream they
// were started without, a reader of their output that goes away, an output that is their own
// standard output and a limit on the size of files take nothing from what they write and lose
// no line; and both testers meet inputs and outputs that are no files of theirs alike.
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

// What a program prints, and its status, when it refuses the output `name`: blokjoin before it
// reads a capture, a tester after its verdict, where it would have written.
Case refused(const Job& job, const std::string& row_name, const std::string& name) {
    Case refusal{job.name + row_name, job.program, job.before, job.arguments, "", 1};
    refusal.arguments.back() = name;
    if (job.program == Program::BLOKJOIN) {
        std::string shown = name;
        for (char& c : shown) {
            c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
        }
        refusal.output = "Error: Unable to overwrite file " + shown + " !\n";
        refusal.status = 2;
    } else {
        refusal.output = job.output + "Cannot write to file " + name + ".\n";
    }
    return refusal;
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

        // Standard output appended to a file: a file beside it is written as ever; the file
        // itself, named as the output, is refused before anything in it is cut or written.
        row("StandardOutputIntoAFileBeside", job.output, {.output_file = "log.txt"});
        Case own = refused(job, "OutputIsTheFileOfItsStandardOutput", "log.txt");
        own.before.push_back(file("log.txt", later([] { return Bytes{'e', 'a', 'r', '\n'}; })));
        own.start.output_file = "log.txt";
        all.push_back(own);
#ifndef _WIN32
        // The same file through the system's names of standard output, here a pipe.
        all.push_back(refused(job, "OutputIsDevStdout", "/dev/stdout"));
        all.push_back(refused(job, "OutputIsDevFd1", "/dev/fd/1"));
        // A character device keeps nothing of what is written: checking captures or an image
        // by the status alone stays possible.
        Case discarded{job.name + "OutputAndStandardOutputTheNullDevice",
                       job.program,
                       job.before,
                       job.arguments,
                       "",
                       0,
                       {},
                       {.output_file = "/dev/null"}};
        discarded.arguments.back() = "/dev/stdout";
        all.push_back(discarded);

        // A limit on the size of files (ulimit -f) fails the write that passes it, reported as
        // any failed write, after every line before it: the process is not killed half-way.
        // The image keeps what fitted.
        constexpr std::size_t LIMIT = 20 * 1024;
        const Later whole = job.after.front().bytes;
        Case limited{job.name + "AFileSizeLimitFailsTheWrite",
                     job.program,
                     job.before,
                     job.arguments,
                     "",
                     1,
                     {is("out.bin", later([whole] {
                             return Bytes((*whole).begin(), (*whole).begin() + LIMIT);
                         }))},
                     {.file_size_limit = LIMIT}};
        if (job.program == Program::BLOKJOIN) {
            limited.output = progress(0, 8193) + "Error: Unable to write file OUT.BIN !\n";
            limited.status = 2;
        } else {
            limited.output = job.output + "Cannot write to file out.bin.\n";
        }
        all.push_back(limited);
#endif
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
