/*
 * Implements the table-driven end-to-end harness. The row builders fill Before, After and Later
 * values. EndToEnd::run starts a program from the test folder under the name a user types.
 * RunsAsItsRowSays makes a row's files and locks, runs the program, then checks its output, its
 * status, the files named after and that nothing else appeared or changed. Large fixtures such as
 * solved images are built at most once per process, and only when a row dereferences them.
 */
#include "e2e.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace e2e {

const std::string BRONTAL_BANNER = "BRONTAL ROM Test V1.01\n";
const std::string QUENDRELL_BANNER = "QUENDRELL/DIRVO ROM Test V1.00\n";
const std::string UNPACKING = "Unpacking data...\n";

namespace {

// What the tests know of each program: where the build put it, the name a user types for it,
// and the banner it prints first.
struct ProgramRow {
    const char* path;
    const char* name;
    const std::string* banner;
};

// Indexes by the enum's value, so the rows must stay in the order of Program. blokjoin's banner is
// the empty string, so its output is compared with nothing in front.
const ProgramRow& row(Program program) {
    // Static, so the pointer stored in the table stays valid for the whole process.
    static const std::string none;
    static const ProgramRow rows[] = {
        {BRONTAL_ROMTEST_PATH, "brontal-romtest", &BRONTAL_BANNER},
        {QUENDRELL_ROMTEST_PATH, "quendrell-romtest", &QUENDRELL_BANNER},
        {BLOKJOIN_PATH, "blokjoin", &none},
    };
    return rows[static_cast<int>(program)];
}

}  // namespace

// Copies of a Later share one Value through the shared pointer, so bytes made for one copy of a
// row serve every copy.
Later::Later(Bytes bytes)
    : value_(std::make_shared<Value>(Value{.make = {}, .bytes = std::move(bytes)})) {}

Later::Later(std::initializer_list<std::uint8_t> bytes) : Later(Bytes(bytes)) {}

Later::Later(std::function<Bytes()> make)
    : value_(std::make_shared<Value>(Value{.make = std::move(make), .bytes = std::nullopt})) {}

// A default-constructed Later yields empty bytes. Otherwise make runs on the first dereference
// only and its result is cached in the shared Value, which is why a const operator can fill it.
const Bytes& Later::operator*() const {
    static const Bytes none;
    if (value_ == nullptr) {
        return none;
    }
    if (!value_->bytes) {
        value_->bytes = value_->make();
    }
    return *value_->bytes;
}

Later later(std::function<Bytes()> make) {
    return Later(std::move(make));
}

Before file(const std::string& name, Later bytes) {
    return {.kind = Before::REGULAR, .name = name, .bytes = std::move(bytes)};
}

Before folder(const std::string& name, int mode) {
    return {.kind = Before::FOLDER, .name = name, .mode = mode};
}

Before fifo(const std::string& name) {
    return {.kind = Before::FIFO, .name = name};
}

Before soft_link(const std::string& name, const std::string& target) {
    return {.kind = Before::SYMLINK, .name = name, .target = target};
}

Before hard_link(const std::string& name, const std::string& target) {
    return {.kind = Before::HARDLINK, .name = name, .target = target};
}

Before sparse(const std::string& name, std::uint64_t size, std::uint8_t first) {
    // Only the first byte is stored here; make later extends the file to size with resize_file,
    // which fills the rest with zeros.
    return {.kind = Before::SPARSE, .name = name, .bytes = Bytes{first}, .size = size};
}

Before with_mode(Before before, int mode) {
    before.mode = mode;
    return before;
}

Before held(Before before, bool exclusive) {
    // 2 marks an exclusive lock and 1 a shared one; 0, the default, means no lock is taken.
    before.lock = exclusive ? 2 : 1;
    return before;
}

Before locked(const std::string& path, bool exclusive) {
    // A LOCK_ONLY name is a full path used as given rather than joined to the test folder, and
    // make creates nothing for it.
    return held({.kind = Before::LOCK_ONLY, .name = path}, exclusive);
}

After is(const std::string& name, Later bytes) {
    return {.name = name, .present = true, .bytes = std::move(bytes)};
}

After absent(const std::string& name) {
    return {.name = name, .present = false};
}

std::string case_name(const testing::TestParamInfo<Case>& info) {
    return info.param.name;
}

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// For address 0x100 and 2 attempts this gives "Checking Address 00100...\n" then "Checking Address
// 00180...\n".
std::string progress(std::uint64_t address, std::size_t attempts) {
    std::string lines;
    for (std::size_t i = 0; i < attempts; ++i) {
        char line[40];
        std::snprintf(line, sizeof line, "Checking Address %05llX...\n",
                      static_cast<unsigned long long>(address + 128 * i));
        lines += line;
    }
    return lines;
}

const Nibbles& good_brontal_rom() {
    // A function-local static is built once, on first call. The fixed seed gives the same image in
    // every run.
    static const Nibbles rom = [] {
        Nibbles nibbles = fixtures::random_nibbles(0x20000, 77);
        fixtures::make_brontal_good(nibbles);
        return nibbles;
    }();
    return rom;
}

const Nibbles& good_quendrell_rom() {
    static const Nibbles rom = [] {
        Nibbles nibbles = fixtures::random_nibbles(0x8000, 78);
        fixtures::make_quendrell_good(nibbles);
        return nibbles;
    }();
    return rom;
}

const std::string BRONTAL_ROM_OK =
    "1st ROM 1st Part = 01 -> Ok\n1st ROM 2nd Part = 01 -> Ok\nChecksums ok!\n";
const std::string QUENDRELL_ROM_OK =
    "Quendrell CRC Pass 0 = FFFF\nQuendrell CRC Pass 1 = FFFF\nCRC ok!\n";

std::vector<Tester> both_testers() {
    return {
        {"Brontal", Program::BRONTAL, later([] { return good_brontal_rom(); }), BRONTAL_ROM_OK},
        {"Quendrell", Program::QUENDRELL, later([] { return good_quendrell_rom(); }),
         QUENDRELL_ROM_OK},
    };
}

// Decided when this test binary is compiled: GCC defines __SANITIZE_ADDRESS__, and Clang answers
// through __has_feature.
bool sanitized() {
#if defined(__SANITIZE_ADDRESS__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

bool memory_checked() {
    return sanitized() || fixtures::run_under_wrapper();
}

bool EndToEnd::exists(const std::string& name) const {
    // symlink_status does not follow links, so a dangling symbolic link still counts as existing.
    return std::filesystem::exists(std::filesystem::symlink_status(path(name)));
}

fixtures::RunResult EndToEnd::run(Program program, const std::vector<std::string>& arguments,
                                  fixtures::RunOptions options) {
    // Every run starts in the test folder whatever the caller set, and argv[0] is the name a user
    // types rather than the build path.
    options.directory = folder.path;
    options.argv0 = row(program).name;
    fixtures::RunResult result = run_program(row(program).path, arguments, options);
    // Nothing goes to standard error; under a memory checker, its reports do.
    EXPECT_EQ(result.errors, "") << row(program).name;
    return result;
}

std::uint64_t EndToEnd::smallest_address_space(Program program,
                                               const std::vector<std::string>& arguments,
                                               const std::string& output) {
    // Bisects between too_little, which failed, and enough, taken to succeed at 1 GiB. Each try is
    // the midpoint rounded down to a 4096-byte page; the first is 512 MiB. The loop stops once the
    // two are at most a page apart and returns the passing bound. It calls run_program directly,
    // so standard error is not checked here.
    std::uint64_t enough = 1ull << 30;
    std::uint64_t too_little = 0;
    while (enough - too_little > 4096) {
        fixtures::RunOptions options;
        options.address_space = (too_little + (enough - too_little) / 2) & ~4095ull;
        // Below what it needs the loader itself may fail and say so on standard error.
        options.directory = folder.path;
        const fixtures::RunResult result = run_program(row(program).path, arguments, options);
        (result.output == output ? enough : too_little) = options.address_space;
    }
    return enough;
}

// Failures are recorded with EXPECT rather than ASSERT, since a constructor cannot return early to
// the test.
HeldFile::HeldFile(const std::string& path, bool exclusive) {
#ifdef _WIN32
    const HANDLE handle = CreateFileA(path.c_str(), GENERIC_READ, exclusive ? 0 : FILE_SHARE_READ,
                                      nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(handle, INVALID_HANDLE_VALUE) << path;
    handle_ = reinterpret_cast<std::intptr_t>(handle);
#else
    // O_NONBLOCK keeps open from waiting for a writer when the path is a FIFO. LOCK_NB makes flock
    // fail at once rather than block when the lock is taken.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    EXPECT_GE(fd, 0) << path;
    EXPECT_EQ(flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB), 0) << path;
    handle_ = fd;
#endif
}

// Closing the descriptor or handle also drops the flock or the share-mode hold, which is how the
// lock ends.
HeldFile::~HeldFile() {
#ifdef _WIN32
    CloseHandle(reinterpret_cast<HANDLE>(handle_));
#else
    close(static_cast<int>(handle_));
#endif
}

namespace {

// Every name in the folder and below it, relative to it, with '/' between folders.
std::vector<std::string> files_in(const std::string& root) {
    namespace fs = std::filesystem;
    std::vector<std::string> names;
    std::error_code failed;
    // An error stops the walk and the names found so far are returned, so a folder it cannot enter
    // lists no entries inside it.
    for (fs::recursive_directory_iterator at(root, failed), end; !failed && at != end;
         at.increment(failed)) {
        names.push_back(at->path().lexically_relative(root).generic_string());
    }
    return names;
}

// Makes what the row names at `at`; false when the system would not.
bool make(const std::string& at, const Before& before) {
    namespace fs = std::filesystem;
    std::error_code failed;
    switch (before.kind) {
        case Before::REGULAR:
            // Dereferencing runs a deferred Later's make here, only for rows that actually run.
            fixtures::write_file(at, *before.bytes);
            break;
        case Before::FOLDER:
            fs::create_directory(at, failed);
            break;
        case Before::FIFO:
#ifndef _WIN32
            // Returns at once because mkfifo reports failure through its result, not through the
            // error code.
            return mkfifo(at.c_str(), 0600) == 0;
#else
            return false;
#endif
        case Before::SYMLINK:
            fs::create_symlink(before.target, at, failed);
            break;
        case Before::HARDLINK:
            // A hard link's target is resolved beside the link, whereas a symbolic link stores its
            // target text as given.
            fs::create_hard_link(fs::path(at).parent_path() / before.target, at, failed);
            break;
        case Before::SPARSE:
            fixtures::write_file(at, *before.bytes);
            fs::resize_file(at, before.size, failed);
            break;
        case Before::LOCK_ONLY:
            break;
    }
    return !failed;
}

}  // namespace

TEST_P(EndToEndCase, RunsAsItsRowSays) {
    const Case& c = GetParam();
    if (c.start.slow_under_checker && fixtures::run_under_wrapper()) {
        GTEST_SKIP() << "a memory checker or emulator reads a gibibyte too slowly";
    }
    const char* wrapper = std::getenv("ROMTOOLS_TEST_WRAPPER");
    if (c.start.closed_stream == 2 && wrapper != nullptr &&
        std::string(wrapper).find("valgrind") != std::string::npos) {
        GTEST_SKIP() << "the memory checker cannot start without standard error";
    }
    std::vector<std::unique_ptr<HeldFile>> locks;
    for (const Before& before : c.before) {
        // LOCK_ONLY rows name an outside path such as a device; every other kind lives in the test
        // folder.
        const std::string at = before.kind == Before::LOCK_ONLY ? before.name : path(before.name);
        ASSERT_TRUE(make(at, before)) << at;
#ifndef _WIN32
        if (before.mode >= 0) {
            // Modes are set after the file is made, so a mode of 000 does not stop the file from
            // being written first.
            ASSERT_EQ(chmod(at.c_str(), static_cast<mode_t>(before.mode)), 0) << at;
        }
#endif
        if (before.lock != 0) {
            // The locks stay held for the whole run and are dropped by locks.clear() right after
            // it.
            locks.push_back(std::make_unique<HeldFile>(at, before.lock == 2));
        }
    }
    fixtures::RunOptions options;
    if (!c.start.fail_call.empty()) {
#ifdef _WIN32
        GTEST_SKIP() << "faults are injected by preloading a library, which Windows has not";
#else
        if (PROGRAMS_STATIC) {
            GTEST_SKIP() << "a static program loads no preloaded library; the debug, asan and "
                            "memcheck builds run this row";
        }
        // The preloaded library reads which call to fail from ROMTOOLS_FAIL_CALL. ASan's
        // link-order check is turned off so that it tolerates the preloaded library.
        options.environment = {std::string("LD_PRELOAD=") + FAIL_CALL,
                               "ROMTOOLS_FAIL_CALL=" + c.start.fail_call,
                               "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1"};
#endif
    }
    if (c.start.empty_argv && fixtures::run_under_wrapper()) {
        GTEST_SKIP() << "a wrapper runs the program with arguments of its own";
    }
    if (c.start.open_files_limit != 0 && (fixtures::run_under_wrapper() || sanitized())) {
        GTEST_SKIP() << "a memory checker or sanitizer needs files of its own open";
    }
    // Standard output into a file: what it held before the run stays in front.
    const std::string& output_file = c.start.output_file;
    // A name without a leading '/' lives in the test folder and is read back. An absolute path
    // such as /dev/null is used as given and is never read.
    const bool output_in_folder = !output_file.empty() && output_file.front() != '/';
    options.output_file = output_in_folder ? path(output_file) : output_file;
    // Saved so the check after the run can prove the program appended rather than truncated.
    const Bytes output_before =
        output_in_folder && exists(output_file) ? get(output_file) : Bytes{};
    options.file_size_limit = c.start.file_size_limit;
    options.open_files_limit = c.start.open_files_limit;
    options.empty_argv = c.start.empty_argv;
    options.input = c.start.input;
    options.closed_stream = c.start.closed_stream;
    options.reader_leaves = c.start.reader_leaves;
    // Under a sanitizer the heap limit becomes 0, the same as a row that sets none.
    options.data_size = sanitized() ? 0 : c.start.data_size;
    if (c.start.unprivileged) {
#ifndef _WIN32
        // The ordinary user must reach the test folder, so that file modes hold for it.
        ASSERT_EQ(chmod(folder.path.c_str(), 0755), 0) << folder.path;
#endif
        options.unprivileged = true;
    }
    const fixtures::RunResult result = run(c.program, c.arguments, options);
    // Released before any file is read, so an exclusive Windows share mode does not block the
    // checks.
    locks.clear();
    if (output_in_folder) {
        const Bytes whole = get(output_file);
        // The prefix check fails on truncation too. If the file held 10 bytes and now holds 4,
        // those 4 are compared with all 10.
        const auto kept = std::min(output_before.size(), whole.size());
        EXPECT_EQ(Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(kept)),
                  output_before)
            << output_file;
    }
#ifndef _WIN32
    // A row that took rights away gives them back, so that an ordinary user running the tests
    // can read what the run left and remove the folder: only root reads a file of mode 000.
    for (const Before& before : c.before) {
        if (before.mode >= 0) {
            // Restores usual modes: 0755 for folders, 0644 for everything else.
            const mode_t usual = before.kind == Before::FOLDER ? 0755 : 0644;
            EXPECT_EQ(chmod(path(before.name).c_str(), usual), 0) << before.name;
        }
    }
#endif
    // Nothing is read of an output that was closed, whose reader left, or that went to a device.
    const bool unread = c.start.reader_leaves || c.start.closed_stream == 1 ||
                        (!output_file.empty() && !output_in_folder);
    // Output is empty whenever nothing could read it. Otherwise it is the program's banner, if
    // any, followed by the row's text.
    EXPECT_EQ(result.output, unread ? "" : *row(c.program).banner + c.output);
    EXPECT_EQ(result.status, c.status);

    for (const After& after : c.after) {
        if (after.present) {
            EXPECT_EQ(get(after.name), *after.bytes) << after.name;
        } else {
            EXPECT_FALSE(exists(after.name)) << after.name;
        }
    }
    // Nothing is left in the folder that the row does not name: no file half written beside
    // another, for one.
    for (const std::string& found : files_in(folder.path)) {
        const auto is_named = [&](const std::string& name) { return name == found; };
        const bool known = found == output_file ||
                           std::any_of(c.before.begin(), c.before.end(),
                                       [&](const Before& b) { return is_named(b.name); }) ||
                           std::any_of(c.after.begin(), c.after.end(),
                                       [&](const After& a) { return is_named(a.name); });
        EXPECT_TRUE(known) << found << " was left in the folder";
    }
    for (const Before& before : c.before) {
        const bool named = std::any_of(c.after.begin(), c.after.end(),
                                       [&](const After& a) { return a.name == before.name; });
        // A file the row made is expected unchanged unless after names it or it served as the
        // output file.
        if (before.kind == Before::REGULAR && !named && before.name != output_file) {
            EXPECT_EQ(get(before.name), *before.bytes) << before.name << " changed";
        }
    }
}

}  // namespace e2e
