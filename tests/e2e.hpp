// End-to-end tests as tables: each row names the files before the run, the program and its
// arguments, what it must print, its exit status and the files after. One test body runs every
// row of all three programs in a folder of its own; the few tests that need code (races,
// shrinking files, FIFO writers) build on the same fixture.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "run_program.hpp"

namespace e2e {

using fixtures::Bytes;
using fixtures::Nibbles;

enum class Program { BRONTAL, QUENDRELL, BLOKJOIN };

extern const std::string BRONTAL_BANNER;
extern const std::string QUENDRELL_BANNER;
extern const std::string UNPACKING;

// The contents of a file in a row, made the first time a row that holds them runs. Every test
// process lists every row of every table and most run one row: large fixtures (solved images,
// long captures) are made only where they are used.
class Later {
  public:
    Later() = default;
    Later(Bytes bytes);                                // contents known already
    Later(std::initializer_list<std::uint8_t> bytes);  // a few literal bytes
    explicit Later(std::function<Bytes()> make);       // contents made when first asked for

    const Bytes& operator*() const;

  private:
    struct Value {
        std::function<Bytes()> make;
        std::optional<Bytes> bytes;
    };
    std::shared_ptr<Value> value_;
};

// Contents made by `make` when a row first needs them.
Later later(std::function<Bytes()> make);

// Something made in the test folder before the run, or a lock held on an existing path.
struct Before {
    enum Kind { REGULAR, FOLDER, FIFO, SYMLINK, HARDLINK, SPARSE, LOCK_ONLY };
    Kind kind = REGULAR;
    std::string name;
    Later bytes = {};         // REGULAR: the contents; SPARSE: its first byte, the rest zeros
    std::string target = {};  // SYMLINK, HARDLINK: what it leads to
    std::uint64_t size = 0;   // SPARSE: its length
    int mode = -1;            // REGULAR, FOLDER: permission bits; -1 keeps the usual ones
    int lock = 0;             // held by another program during the run: 1 shared, 2 exclusive
};

Before file(const std::string& name, Later bytes);
Before folder(const std::string& name, int mode = -1);
Before fifo(const std::string& name);
Before soft_link(const std::string& name, const std::string& target);
Before hard_link(const std::string& name, const std::string& target);
Before sparse(const std::string& name, std::uint64_t size, std::uint8_t first);
Before with_mode(Before before, int mode);
// A file held by another program: shared lets other readers in, exclusive keeps all out.
Before held(Before before, bool exclusive);
// A lock held on a path that exists already, such as a device.
Before locked(const std::string& path, bool exclusive);

// A file after the run. Every file made before that no row of `after` names must be unchanged.
struct After {
    std::string name;
    bool present = true;
    Later bytes = {};
};

After is(const std::string& name, Later bytes);
After absent(const std::string& name);

// How the program is started, beyond its arguments.
struct Start {
    std::string input = {};           // bytes on its standard input
    bool unprivileged = false;        // as an ordinary user even when the tests run as root
    int closed_stream = -1;           // 0, 1 or 2: that standard stream is closed at its start
    bool reader_leaves = false;       // the reader of its standard output closes it at once
    std::uint64_t data_size = 0;      // a heap limit; not applied under sanitizers
    bool slow_under_checker = false;  // skipped under a memory checker: a gibibyte is too slow
    // One system call made to fail, CALL:NAME:N:ERROR (tests/fail_call.cpp). The library is
    // preloaded, which a static program does not load: such rows skip in the release build.
    std::string fail_call = {};
    bool empty_argv = false;  // POSIX: no argv at all; skipped under a wrapper
    // Standard output appended to this file of the test folder (or a path such as /dev/null)
    // rather than a pipe; what the file gains is the row's output.
    std::string output_file = {};
    std::uint64_t file_size_limit = 0;  // POSIX: ulimit -f, in bytes
    int open_files_limit = 0;           // POSIX: ulimit -n; skipped under a wrapper
};

struct Case {
    std::string name;
    Program program;
    std::vector<Before> before;
    std::vector<std::string> arguments;
    std::string output;  // all of standard output; a tester's banner goes in front of it
    int status;
    std::vector<After> after = {};
    Start start = {};
    friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

std::string case_name(const testing::TestParamInfo<Case>& info);

class EndToEnd : public testing::Test {
  protected:
    fixtures::TempFolder folder;

    // Runs a program in the test folder under the name a user types for it.
    fixtures::RunResult run(Program program, const std::vector<std::string>& arguments,
                            fixtures::RunOptions options = {});

    std::string path(const std::string& name) const { return folder / name; }
    void put(const std::string& name, const Bytes& bytes) const {
        fixtures::write_file(path(name), bytes);
    }
    Bytes get(const std::string& name) const { return fixtures::read_file(path(name)); }
    bool exists(const std::string& name) const;

    // The smallest address-space limit, to the page, under which the program runs to the end
    // and prints `output`: what it needs with nothing to spare. POSIX systems only.
    std::uint64_t smallest_address_space(Program program, const std::vector<std::string>& arguments,
                                         const std::string& output);
};

class EndToEndCase : public EndToEnd, public testing::WithParamInterface<Case> {};

// Holds a file open as another program would, for as long as it lives: shared lets other
// readers in, exclusive keeps every other opener out. POSIX: a BSD lock; Windows: a share mode.
class HeldFile {
  public:
    HeldFile(const std::string& path, bool exclusive);
    ~HeldFile();
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;

  private:
    std::intptr_t handle_;
};

// True when the programs run under sanitizers, which need more address space than a limit
// allows.
bool sanitized();

// True when the programs run under sanitizers or a memory checker.
bool memory_checked();

Bytes operator+(Bytes a, const Bytes& b);

// blokjoin's progress lines for `attempts` block attempts from `address` on, 128 bytes apart.
std::string progress(std::uint64_t address, std::size_t attempts);

// A solved image of one Brontal ROM and one of a Quendrell ROM, each made once in a process,
// when first asked for.
const Nibbles& good_brontal_rom();
const Nibbles& good_quendrell_rom();

// What a tester prints for them after its banner (and "Unpacking data..." for a packed file).
extern const std::string BRONTAL_ROM_OK;
extern const std::string QUENDRELL_ROM_OK;

// Each tester with a good ROM of its own, unpacked, and what it prints for it: for the rows
// that both testers must pass alike.
struct Tester {
    const char* name;
    Program program;
    Later rom;
    std::string good;
    friend void PrintTo(const Tester& tester, std::ostream* os) { *os << tester.name; }
};

std::vector<Tester> both_testers();

}  // namespace e2e
