// The operating system's file services, as romtools needs them. One backend file per platform
// implements this header and the build picks one; no other file of the product calls the
// system's file services. Every call returning int gives 0 on success and 1 on failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// An open file of the platform; NO_FILE means none is held.
using FileHandle = std::intptr_t;
inline constexpr FileHandle NO_FILE = -1;

// Makes the standard streams safe to run under whatever started the program: a closed standard
// stream is opened on the null device, so that no file the program opens later can take its
// place (progress text would otherwise land inside an image); a reader of standard output that
// goes away, or a limit on the size of files, makes a write fail instead of ending the process
// half-way through an image. Returns 1 when a closed stream could not be filled: the program
// must then open no file at all.
int prepare_standard_streams();

// True when the stream is an interactive terminal or console.
bool stream_is_terminal(std::FILE* stream);

// --- The processor --------------------------------------------------------------------------

// Optional instructions that fast kernels use beyond what every processor of the family has
// (SSE2 on x86-64, NEON on 64-bit ARM).
enum ProcessorFeature {
    PROCESSOR_SSSE3,      // x86-64: byte shuffles and multiply-adds
    PROCESSOR_PCLMULQDQ,  // x86-64: carry-less multiplication
    PROCESSOR_PMULL,      // 64-bit ARM: carry-less multiplication
};

// True when the processor that runs the program has the feature; false on another family, and
// where the system gives no way to ask. Each call asks anew: a caller that asks often keeps the
// answer.
bool processor_has(ProcessorFeature feature);

// --- Memory ---------------------------------------------------------------------------------

// `bytes` of fresh memory for an image, or nullptr when it cannot be had. Where the system can,
// its pages are made present at once: an image is written whole right after, and one request
// costs less than a fault for every page.
std::uint8_t* memory_take(std::size_t bytes);

// Gives back what memory_take gave, with the same size.
void memory_give(std::uint8_t* memory, std::size_t bytes);

// --- A mapped input -------------------------------------------------------------------------

// Opens an existing regular file for reading. Shared: other readers may open it too, nobody may
// write it; exclusive: no other opener at all. Never waits: a FIFO or a device is refused, and
// so is a file already held against this sharing.
int file_open_input(const char* name, bool exclusive, FileHandle* file);

// The file's length in bytes; fails for a file of 4 GiB or more, which the size cannot hold.
int file_size(FileHandle file, std::uint32_t* size);

// A read-only mapping of the whole file; an empty file cannot be mapped.
int file_map(FileHandle file, std::uint32_t size, FileHandle* mapping);

// A read-only view of the whole mapping from its first byte.
int file_view(FileHandle mapping, std::uint32_t size, const std::uint8_t** view);

// Runs `read` over a view; 0 when it finished, 1 when reading the view failed (the file shrank
// under the mapping, or the disk reported an error) and `read` was cut short.
// A fault leaves `read` at once, with no unwinding: it must create no object with a destructor,
// take no resource (memory, a file, a lock) and leave nothing half-changed that its caller will
// use afterwards. Whatever it writes lives in `context`, which its caller owns and releases.
int file_guarded_read(void (*read)(void* context), void* context);

void file_unview(const std::uint8_t* view);
void file_unmap(FileHandle mapping, std::uint32_t size);

// --- A stream input -------------------------------------------------------------------------

// Opens a file, device or pipe for reading by the name as given; a folder fails. `may_wait`
// tells whether a read can wait for a writer (anything but a regular file). Returns 0, 1 when
// the file cannot be opened, or OPEN_NO_HANDLE_LEFT when the program holds as many open files
// as it may: then nothing is wrong with the file itself.
inline constexpr int OPEN_NO_HANDLE_LEFT = 2;
int file_open_stream(const char* name, FileHandle* file, bool* may_wait);

// Reads what the file has, up to `size` bytes, waiting only while it has none: the count read,
// 0 at its end, or -1 when it cannot be read.
std::ptrdiff_t file_read(FileHandle file, std::uint8_t* buffer, std::size_t size);

// Results of file_read_start.
inline constexpr int START_READ = 0;        // read: `got` bytes, fewer only at the file's end
inline constexpr int START_NO_FILE = 1;     // missing, empty, or no regular file
inline constexpr int START_UNREADABLE = 2;  // a regular file with bytes that cannot be read
inline constexpr int START_NO_HANDLE = 3;   // the program holds as many open files as it may

// Reads the first bytes of an existing regular file, up to `size`, into `buffer` and gives
// their count in `got`. A device, FIFO or terminal is not even opened: reading it could take
// bytes meant for somebody else, or wait. A file that holds bytes the user may not read (mode
// 0200) is told apart from one that holds none: what it holds is unknown, not absent.
int file_read_start(const char* name, std::uint8_t* buffer, std::size_t size, std::size_t* got);

// --- An output ------------------------------------------------------------------------------

// Creates or opens the named file for writing with no sharing. Returns 0, 1 when it cannot be
// opened or is refused, or OPEN_NO_HANDLE_LEFT when the program holds as many open files as it
// may. A regular file is locked before
// it is truncated to 0 bytes and stays locked until it is closed: the name may be an input that
// a tester still holds, and truncating first would destroy it. A device, pipe or terminal is
// written as it is, with no lock and no truncation: there is nothing on it to protect.
// The program's own standard output is refused, before anything is cut or written, when it is
// a file, a pipe or a disk that keeps what is written: the printed lines would go into the
// image. A character device such as the null device or a terminal is written as it is.
// `wait_for_reader`: a FIFO with no reader yet is waited for rather than refused.
int file_create_output(const char* name, bool wait_for_reader, FileHandle* file);

// Writes all `size` bytes; fails when any of them could not be written.
int file_write(FileHandle file, const std::uint8_t* data, std::size_t size);

// Closes a file of any kind; fails when the close reports an error (a write that could not be
// finished).
int file_close(FileHandle file);

// What tells one file from every other and shows whether it changed: the device and inode
// (Windows: the volume and file index), its size and the time of its last change.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t index = 0;
    std::uint64_t size = 0;
    std::int64_t changed_seconds = 0;
    std::int64_t changed_nanoseconds = 0;
};

// The identity of an open file.
int file_identity(FileHandle file, FileIdentity* identity);

// Writes `size` bytes as the whole new contents of the existing file `name`, which must be
// writable, held by nobody, and still the very file `loaded` identifies, unchanged since: a
// name that now leads elsewhere (a link retargeted, a file put in its place, the name a
// descriptor of a deleted file shows) or a file written meanwhile is left alone. The bytes go
// into a new file beside it, in the same folder, that takes its place only once it is whole and
// on the disk: when any step fails (a full disk, a quota, a size limit, an interrupt,
// termination or hangup signal) the file is left byte for byte as it was, and the new one is
// removed. The replacement keeps the file's permission bits, its group where the user may give
// it (else it has no group rights, so that nobody gains access), and its owner where the user
// may give it; a symbolic link keeps leading to it; another hard link keeps the old contents.
int file_replace(const char* name, const FileIdentity* loaded, const std::uint8_t* data,
                 std::size_t size);

// True when the name is taken by anything at all, a dangling symbolic link included.
bool file_exists(const char* name);

// True when the name leads to a file of any kind, through symbolic links: a dangling link leads
// to none, and writing through it creates the file it points to.
bool file_present(const char* name);

// Removes the file the name leads to, one that this run created: through a symbolic link, the
// file it points to, not the link. A folder is never removed.
int file_remove(const char* name);

// True when both names exist and name the same file, by the same or another path, found by
// looking the names up and never by opening them: a regular file, a FIFO, a socket or a disk.
// A character device (a serial line, the null device, a terminal) is never the same file:
// reading and writing one are separate streams.
bool file_same(const char* first, const char* second);

// --- A recording that is whole or kept aside ------------------------------------------------

// Creates the named file, new, for writing with no sharing (POSIX: locked, as an output is);
// fails when anything of that name exists, a dangling symbolic link included, so that nothing
// there is ever opened or cut.
int file_create_new(const char* name, FileHandle* file);

// Puts everything written to the file on the disk.
int file_sync(FileHandle file);

// Gives the closed file `from` the name `to` in the same folder, only while nothing of that name
// exists: a file that appeared under it meanwhile is never replaced, and `from` is then left
// as it was. Returns 0, RENAME_TAKEN when that was why, or 1 for any other failure (no room
// for a new name, a folder that may not be written or is gone, `from` missing).
inline constexpr int RENAME_TAKEN = 2;
int file_rename_new(const char* from, const char* to);

// True when the name itself (not a symbolic link found there) is the file `identity` tells, by
// its device and index alone: false once that file was removed, its folder with it, or another
// file took the name.
bool file_is(const char* name, const FileIdentity* identity);

// Removes the name only while it is the file `identity` tells, one that this run created: a
// file that took the name since, another program's, is left alone.
int file_remove_same(const char* name, const FileIdentity* identity);

// Cuts an open file back to its first `size` bytes: what a write that failed half-way left
// after them goes.
int file_cut(FileHandle file, std::uint64_t size);
