// Windows file services. Share modes are the system's own: FILE_SHARE_READ lets other readers
// in, 0 keeps every other opener out, and a mapped input cannot be overwritten meanwhile. Files
// are handles from end to end; no C runtime file descriptor is ever opened.
#include <windows.h>

#include <io.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform.hpp"

namespace {

HANDLE as_handle(FileHandle handle) {
    return reinterpret_cast<HANDLE>(handle);
}

FileHandle as_file(HANDLE handle) {
    return reinterpret_cast<FileHandle>(handle);
}

// A page of a file's view that could not be delivered: Windows raises an in-page error; Wine
// raises an access violation at an address inside the view. Any other access violation (a
// pointer gone wrong) is left to end the process, as it would anywhere else.
bool is_view_read_fault(const EXCEPTION_RECORD* record) {
    if (record->ExceptionCode == EXCEPTION_IN_PAGE_ERROR) {
        return true;
    }
    MEMORY_BASIC_INFORMATION region{};
    return record->ExceptionCode == EXCEPTION_ACCESS_VIOLATION && record->NumberParameters >= 2 &&
           VirtualQuery(reinterpret_cast<const void*>(record->ExceptionInformation[1]), &region,
                        sizeof region) != 0 &&
           region.Type == MEM_MAPPED && region.State == MEM_COMMIT;
}

#if !defined(_MSC_VER)
// Where a read of the view that raised an in-page error resumes: a buffer that
// __builtin_setjmp fills. The compiler knows that call returns a second time and keeps nothing
// in a register across it.
thread_local void** read_fault_landing = nullptr;

// Entered, in place of the faulting instruction, on the reading thread's own stack once the
// exception handler has returned: the jump leaves the system's exception dispatch behind
// instead of running from inside it.
[[noreturn]] void resume_after_read_fault() {
    __builtin_longjmp(read_fault_landing, 1);
}

LONG CALLBACK on_in_page_error(EXCEPTION_POINTERS* exception) {
    if (read_fault_landing == nullptr || !is_view_read_fault(exception->ExceptionRecord)) {
        return EXCEPTION_CONTINUE_SEARCH;
    }
    // Resume as if the faulting code had called resume_after_read_fault: the stack pointer
    // moved well below what the faulting frame uses, aligned as a call leaves it.
    CONTEXT* registers = exception->ContextRecord;
    const auto resume = reinterpret_cast<std::uintptr_t>(&resume_after_read_fault);
#if defined(__x86_64__)
    registers->Rsp = ((registers->Rsp - 256) & ~DWORD64{15}) - 8;
    registers->Rip = resume;
#elif defined(__aarch64__)
    registers->Sp = (registers->Sp - 256) & ~DWORD64{15};
    registers->Pc = resume;
#elif defined(__i386__)
    registers->Esp = ((registers->Esp - 256) & ~DWORD{15}) - 4;
    registers->Eip = static_cast<DWORD>(resume);
#else
#error "no way known to resume after an in-page error on this processor"
#endif
    return EXCEPTION_CONTINUE_EXECUTION;
}
#endif

}  // namespace

namespace {

UINT console_code_page = 0;

void restore_console_code_page() {
    SetConsoleOutputCP(console_code_page);
}

}  // namespace

int prepare_standard_streams() {
    // A handle is no numbered slot: a file this program opens never becomes a standard stream,
    // whatever standard handles the process was given, and none of its files goes through the
    // C runtime's descriptors. A missing standard output only makes printing fail, and a pipe
    // whose reader went away does the same: there is no signal to end the process.
    //
    // Names are UTF-8 (the manifest makes it the ANSI code page); a console shows them as such
    // while the program runs, and gets its own code page back at the end.
    if (_isatty(_fileno(stdout)) != 0 && GetConsoleOutputCP() != CP_UTF8) {
        console_code_page = GetConsoleOutputCP();
        if (console_code_page != 0 && SetConsoleOutputCP(CP_UTF8)) {
            std::atexit(restore_console_code_page);
        }
    }
    return 0;
}

std::uint8_t* memory_take(std::size_t bytes) {
    return static_cast<std::uint8_t*>(std::malloc(bytes == 0 ? 1 : bytes));
}

void memory_give(std::uint8_t* memory, std::size_t) {
    std::free(memory);
}

bool stream_is_terminal(std::FILE* stream) {
    return _isatty(_fileno(stream)) != 0;
}

int file_open_input(const char* name, bool exclusive, FileHandle* file) {
    const HANDLE handle = CreateFileA(name, GENERIC_READ, exclusive ? 0 : FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return 1;
    }
    // Only a disk file can be mapped; a pipe or a device is refused here.
    if (GetFileType(handle) != FILE_TYPE_DISK) {
        CloseHandle(handle);
        return 1;
    }
    *file = as_file(handle);
    return 0;
}

int file_size(FileHandle file, std::uint32_t* size) {
    DWORD high = 0;
    const DWORD low = GetFileSize(as_handle(file), &high);
    // A file of 4 GiB or more has a high part; the image size cannot hold it.
    if ((low == INVALID_FILE_SIZE && GetLastError() != NO_ERROR) || high != 0) {
        return 1;
    }
    *size = low;
    return 0;
}

int file_map(FileHandle file, std::uint32_t, FileHandle* mapping) {
    const HANDLE handle =
        CreateFileMappingA(as_handle(file), nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (handle == nullptr) {
        return 1;
    }
    *mapping = as_file(handle);
    return 0;
}

int file_view(FileHandle mapping, std::uint32_t, const std::uint8_t** view) {
    const void* base = MapViewOfFile(as_handle(mapping), FILE_MAP_READ, 0, 0, 0);
    if (base == nullptr) {
        return 1;
    }
    *view = static_cast<const std::uint8_t*>(base);
    return 0;
}

#if defined(_MSC_VER)
// A page of the view that the disk or the network cannot deliver raises an in-page error on
// access; structured exception handling ends the read there.
int file_guarded_read(void (*read)(void* context), void* context) {
    __try {
        read(context);
    } __except (is_view_read_fault(GetExceptionInformation()->ExceptionRecord)
                    ? EXCEPTION_EXECUTE_HANDLER
                    : EXCEPTION_CONTINUE_SEARCH) {
        return 1;
    }
    return 0;
}
#else
// The same without structured exception handling, which GCC does not have: a vectored handler
// catches the in-page error and resumes the thread where it jumps back to the landing below.
int file_guarded_read(void (*read)(void* context), void* context) {
    const PVOID handler = AddVectoredExceptionHandler(1, on_in_page_error);
    void* landing[5];
    int result = 1;
    if (__builtin_setjmp(landing) == 0) {
        read_fault_landing = landing;
        read(context);
        result = 0;
    }
    read_fault_landing = nullptr;
    if (handler != nullptr) {
        RemoveVectoredExceptionHandler(handler);
    }
    return result;
}
#endif

void file_unview(const std::uint8_t* view) {
    UnmapViewOfFile(view);
}

void file_unmap(FileHandle mapping, std::uint32_t) {
    CloseHandle(as_handle(mapping));
}

int file_open_stream(const char* name, FileHandle* file, bool* may_wait) {
    // Without backup semantics a folder cannot be opened at all.
    const HANDLE handle = CreateFileA(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return GetLastError() == ERROR_TOO_MANY_OPEN_FILES ? OPEN_NO_HANDLE_LEFT : 1;
    }
    *file = as_file(handle);
    *may_wait = GetFileType(handle) != FILE_TYPE_DISK;
    return 0;
}

std::ptrdiff_t file_read(FileHandle file, std::uint8_t* buffer, std::size_t size) {
    DWORD got = 0;
    const DWORD wanted = size < MAXDWORD ? static_cast<DWORD>(size) : MAXDWORD;
    if (ReadFile(as_handle(file), buffer, wanted, &got, nullptr)) {
        return static_cast<std::ptrdiff_t>(got);
    }
    // A pipe whose writer has closed ends like a file.
    return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
}

namespace {

// True when the name leads into the device namespace: a pipe (\\.\pipe\...), a serial port
// (COM1), the console or NUL. Opening such a name does something: it connects to the pipe's
// only waiting instance, or raises a serial line's control signals. A drive in that namespace
// (\\.\C:\...) is a disk path all the same.
bool names_a_device(const char* name) {
    char full[MAX_PATH];
    const DWORD length = GetFullPathNameA(name, MAX_PATH, full, nullptr);
    if (length == 0 || length >= MAX_PATH) {
        return false;
    }
    return std::strncmp(full, "\\\\.\\", 4) == 0 &&
           !(std::isalpha(static_cast<unsigned char>(full[4])) != 0 && full[5] == ':');
}

// Opens the name only to look at what it is: no access asked, every sharing granted, a folder
// too. A device is never opened for it: only a disk file has an identity worth comparing.
HANDLE open_to_look(const char* name) {
    if (names_a_device(name)) {
        return INVALID_HANDLE_VALUE;
    }
    return CreateFileA(name, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// The volume serial number and file index that identify a file whatever path leads to it.
bool identify(const char* name, BY_HANDLE_FILE_INFORMATION* info) {
    const HANDLE handle = open_to_look(name);
    if (handle == INVALID_HANDLE_VALUE) {
        return false;
    }
    const bool known = GetFileType(handle) == FILE_TYPE_DISK &&
                       GetFileInformationByHandle(handle, info) != 0 &&
                       (info->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    CloseHandle(handle);
    return known;
}

bool same_file(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
    return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
           a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
}

// The volume and the 128-bit index that identify an open disk file.
bool file_id(HANDLE handle, FILE_ID_INFO* id) {
    return handle != nullptr && handle != INVALID_HANDLE_VALUE &&
           GetFileType(handle) == FILE_TYPE_DISK &&
           GetFileInformationByHandleEx(handle, FileIdInfo, id, sizeof *id) != 0;
}

// True when the name leads to the disk file that standard output writes to: the printed lines
// would go into the image. A shell opens that file sharing writes, so the share mode alone
// would not keep it out. A pipe or a console has no identity that its handle tells (a name
// such as \\.\pipe\x is a new connection, not the same stream), and is written as it is.
bool is_own_output(const char* name) {
    FILE_ID_INFO standard{};
    FILE_ID_INFO output{};
    if (!file_id(GetStdHandle(STD_OUTPUT_HANDLE), &standard)) {
        return false;
    }
    const HANDLE handle = open_to_look(name);
    const bool known = file_id(handle, &output);
    if (handle != INVALID_HANDLE_VALUE) {
        CloseHandle(handle);
    }
    // Wine gives the handle it made of a POSIX shell's redirection no volume serial number: the
    // file index alone decides there.
    return known && std::memcmp(&standard.FileId, &output.FileId, sizeof output.FileId) == 0 &&
           (standard.VolumeSerialNumber == output.VolumeSerialNumber ||
            standard.VolumeSerialNumber == 0);
}

}  // namespace

int file_read_start(const char* name, std::uint8_t* buffer, std::size_t size, std::size_t* got) {
    *got = 0;
    // Only a disk file is opened for reading: a serial port or a pipe is never read to find out
    // what it holds.
    BY_HANDLE_FILE_INFORMATION info{};
    if (!identify(name, &info)) {
        return START_NO_FILE;
    }
    const HANDLE handle =
        CreateFileA(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const bool holds_bytes = info.nFileSizeHigh != 0 || info.nFileSizeLow != 0;
        return holds_bytes ? START_UNREADABLE : START_NO_FILE;
    }
    DWORD done = 0;
    const DWORD wanted = size < MAXDWORD ? static_cast<DWORD>(size) : MAXDWORD;
    const bool read_all = GetFileType(handle) == FILE_TYPE_DISK &&
                          ReadFile(handle, buffer, wanted, &done, nullptr) != 0;
    CloseHandle(handle);
    *got = done;
    return read_all ? START_READ : START_UNREADABLE;
}

int file_create_output(const char* name, bool, FileHandle* file) {
    if (is_own_output(name)) {
        return 1;
    }
    // No sharing: a name that names a held file fails here, before anything is truncated.
    const HANDLE handle = CreateFileA(name, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return GetLastError() == ERROR_TOO_MANY_OPEN_FILES ? OPEN_NO_HANDLE_LEFT : 1;
    }
    *file = as_file(handle);
    return 0;
}

int file_write(FileHandle file, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const DWORD part = size < 0x40000000 ? static_cast<DWORD>(size) : 0x40000000;
        DWORD written = 0;
        if (!WriteFile(as_handle(file), data, part, &written, nullptr) || written == 0) {
            return 1;
        }
        data += written;
        size -= written;
    }
    return 0;
}

int file_close(FileHandle file) {
    return CloseHandle(as_handle(file)) != 0 ? 0 : 1;
}

namespace {

// True when the open file is the one `loaded` identifies, unchanged.
bool is_unchanged(HANDLE file, const FileIdentity& loaded) {
    FileIdentity now;
    return file_identity(as_file(file), &now) == 0 && now.device == loaded.device &&
           now.index == loaded.index && now.size == loaded.size &&
           now.changed_seconds == loaded.changed_seconds &&
           now.changed_nanoseconds == loaded.changed_nanoseconds;
}

}  // namespace

int file_identity(FileHandle file, FileIdentity* identity) {
    BY_HANDLE_FILE_INFORMATION info{};
    FILE_BASIC_INFO times{};
    if (GetFileInformationByHandle(as_handle(file), &info) == 0) {
        return 1;
    }
    identity->device = info.dwVolumeSerialNumber;
    identity->index = std::uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow;
    identity->size = std::uint64_t{info.nFileSizeHigh} << 32 | info.nFileSizeLow;
    // The change time moves with every write and every change of attributes; where the file
    // system keeps none, the time of the last write stands in.
    if (GetFileInformationByHandleEx(as_handle(file), FileBasicInfo, &times, sizeof times) != 0 &&
        times.ChangeTime.QuadPart != 0) {
        identity->changed_seconds = times.ChangeTime.QuadPart / 10000000;
        identity->changed_nanoseconds = times.ChangeTime.QuadPart % 10000000 * 100;
    } else {
        const std::int64_t written =
            static_cast<std::int64_t>(std::uint64_t{info.ftLastWriteTime.dwHighDateTime} << 32 |
                                      info.ftLastWriteTime.dwLowDateTime);
        identity->changed_seconds = written / 10000000;
        identity->changed_nanoseconds = written % 10000000 * 100;
    }
    return 0;
}

int file_replace(const char* name, const FileIdentity* loaded, const std::uint8_t* data,
                 std::size_t size) {
    // The file itself, not a symbolic link that leads to it, is what the new one replaces.
    const HANDLE found = open_to_look(name);
    if (found == INVALID_HANDLE_VALUE) {
        return 1;
    }
    char final_path[MAX_PATH + 4];
    const DWORD length = GetFinalPathNameByHandleA(found, final_path, sizeof final_path,
                                                   FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    CloseHandle(found);
    if (length == 0 || length >= sizeof final_path) {
        return 1;
    }
    const std::string target = final_path;
    // Refused as an output would be when it may not be written or another program holds it.
    if (is_own_output(target.c_str())) {
        return 1;
    }
    const HANDLE held =
        CreateFileA(target.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (held == INVALID_HANDLE_VALUE) {
        return 1;
    }
    // Only the file that was loaded, unchanged since: a name that leads elsewhere now, or a
    // file written meanwhile, is not the image that was checked.
    const bool unchanged = is_unchanged(held, *loaded);
    CloseHandle(held);
    if (!unchanged) {
        return 1;
    }
    // The new file is NAME.partial, or NAME.partial-N while another of those names is taken.
    constexpr int NAMES = 10;
    std::string partial;
    HANDLE handle = INVALID_HANDLE_VALUE;
    for (int n = 0; n < NAMES && handle == INVALID_HANDLE_VALUE; ++n) {
        partial = target;
        partial += ".partial";
        if (n != 0) {
            partial += '-';
            partial += std::to_string(n);
        }
        handle = CreateFileA(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
        if (handle == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) {
            return 1;
        }
    }
    if (handle == INVALID_HANDLE_VALUE) {
        return 1;
    }
    // Flushed before the move: after a crash the name holds the old contents or the new.
    const bool written =
        file_write(as_file(handle), data, size) == 0 && FlushFileBuffers(handle) != 0;
    // Looked at once more right before the move: the file is not held while the copy is written
    // (a held file cannot be replaced), so another program may have written it, or put another
    // file in its place, meanwhile.
    const HANDLE again = open_to_look(target.c_str());
    const bool still_there = again != INVALID_HANDLE_VALUE && is_unchanged(again, *loaded);
    if (again != INVALID_HANDLE_VALUE) {
        CloseHandle(again);
    }
    if (CloseHandle(handle) == 0 || !written || !still_there ||
        MoveFileExA(partial.c_str(), target.c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) == 0) {
        DeleteFileA(partial.c_str());
        return 1;
    }
    return 0;
}

bool file_same(const char* first, const char* second) {
    BY_HANDLE_FILE_INFORMATION a{};
    BY_HANDLE_FILE_INFORMATION b{};
    return identify(first, &a) && identify(second, &b) && same_file(a, b);
}

int file_create_new(const char* name, FileHandle* file) {
    // A device name (NUL, COM3, CON) exists in every folder: it is never a new file.
    if (names_a_device(name)) {
        return 1;
    }
    // CREATE_NEW refuses any name that exists; no sharing, as an output has.
    const HANDLE handle = CreateFileA(name, GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return 1;
    }
    *file = as_file(handle);
    return 0;
}

int file_sync(FileHandle file) {
    return FlushFileBuffers(as_handle(file)) != 0 ? 0 : 1;
}

int file_rename_new(const char* from, const char* to) {
    // Without MOVEFILE_REPLACE_EXISTING the move fails when the new name exists.
    if (MoveFileExA(from, to, MOVEFILE_WRITE_THROUGH) != 0) {
        return 0;
    }
    const DWORD error = GetLastError();
    return error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS ? RENAME_TAKEN : 1;
}

namespace {

// The name itself, not what a link found there leads to, open only to be looked at (and, with
// `access` DELETE, to be removed).
HANDLE open_name_itself(const char* name, DWORD access) {
    if (names_a_device(name)) {
        return INVALID_HANDLE_VALUE;
    }
    return CreateFileA(name, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

bool is_file(HANDLE handle, const FileIdentity& identity) {
    FileIdentity found;
    return file_identity(as_file(handle), &found) == 0 && found.device == identity.device &&
           found.index == identity.index;
}

}  // namespace

bool file_is(const char* name, const FileIdentity* identity) {
    const HANDLE handle = open_name_itself(name, 0);
    if (handle == INVALID_HANDLE_VALUE) {
        return false;
    }
    const bool same = is_file(handle, *identity);
    CloseHandle(handle);
    return same;
}

int file_remove_same(const char* name, const FileIdentity* identity) {
    // Removed through the very handle that was compared: nothing can take the name between.
    const HANDLE handle = open_name_itself(name, DELETE);
    if (handle == INVALID_HANDLE_VALUE) {
        return 1;
    }
    FILE_DISPOSITION_INFO removal{};
    removal.DeleteFile = TRUE;
    const bool removed =
        is_file(handle, *identity) &&
        SetFileInformationByHandle(handle, FileDispositionInfo, &removal, sizeof removal) != 0;
    CloseHandle(handle);
    return removed ? 0 : 1;
}

int file_cut(FileHandle file, std::uint64_t size) {
    LARGE_INTEGER end{};
    end.QuadPart = static_cast<LONGLONG>(size);
    return SetFilePointerEx(as_handle(file), end, nullptr, FILE_BEGIN) != 0 &&
                   SetEndOfFile(as_handle(file)) != 0
               ? 0
               : 1;
}

bool file_exists(const char* name) {
    // A device (\\.\COM5, NUL) exists whether or not it tells its attributes.
    return names_a_device(name) || GetFileAttributesA(name) != INVALID_FILE_ATTRIBUTES;
}

bool file_present(const char* name) {
    return GetFileAttributesA(name) != INVALID_FILE_ATTRIBUTES;
}

int file_remove(const char* name) {
    return DeleteFileA(name) != 0 ? 0 : 1;
}
