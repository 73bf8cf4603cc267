// Runs a built program as a user would and takes what it prints and its exit status.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "files.hpp"

namespace fixtures {

struct RunResult {
    std::string output;  // everything on standard output
    std::string errors;  // everything on standard error: the programs never write there
    int status = -1;     // the exit status, or 128 + the signal that ended it
};

struct RunOptions {
    std::string directory;                 // working folder; empty keeps the current one
    std::string argv0;                     // the name the program sees as its own; empty: the path
    std::string input;                     // bytes fed to its standard input
    std::uint64_t address_space = 0;       // a virtual memory limit in bytes; 0 for none
    std::uint64_t data_size = 0;           // a limit on private writable memory (heap); 0 for none
    std::vector<std::string> environment;  // NAME=value entries added to its environment
    bool unprivileged = false;             // run as the user "nobody" when started as root
    int also_in_group = -1;  // with `unprivileged`, as root: "nobody" is a member of this group
    int closed_stream = -1;  // 0, 1 or 2: that standard stream is closed when the program starts
    bool reader_leaves = false;  // the reader of standard output closes it at once
    bool empty_argv = false;     // POSIX: started with no argv at all, not even its own name
    // Standard output goes to this file (a full path), opened for appending as a shell's >>
    // opens it, in place of a pipe; `output` is then what the program appended to it.
    std::string output_file;
    std::uint64_t file_size_limit = 0;  // POSIX: the largest file it may write (ulimit -f); 0: none
    int open_files_limit = 0;           // POSIX: how many files it may hold open; 0: no limit
};

// Runs the program. When ROMTOOLS_TEST_WRAPPER is set (e.g. to a valgrind command line), the
// program runs under it, split at blanks, and sees its path as its name; the path is then shown
// as `argv0` in what it printed.
bool run_under_wrapper();

RunResult run_program(const std::string& program, const std::vector<std::string>& arguments,
                      const RunOptions& options = {});

#ifndef _WIN32
// A program started and left running, for a test that feeds it while it runs and reads its
// standard output as it comes. POSIX only; it runs directly, never under the wrapper.
struct Running {
    int pid = -1;
    int output = -1;   // the read end of its standard output
    std::string seen;  // all that it printed so far
};

// Starts the program in the current folder under the name `argv0`.
Running start_program(const std::string& program, const std::string& argv0,
                      const std::vector<std::string>& arguments);

// Reads what it prints until `text` has come; false when it has not within 20 seconds.
bool wait_for_output(Running& running, const std::string& text);

// Waits for it to end, at most 20 seconds, then kills it. Its exit status, or -1 when it had to
// be killed.
int finish_program(Running& running);

// Waits for a child that has ended or is about to: its exit status, or 128 + the signal that
// ended it. With `options` WNOHANG it never waits: -1 while the child still runs.
int reap(int pid, int options = 0);
#endif

}  // namespace fixtures
