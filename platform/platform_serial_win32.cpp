// A serial port on Windows: a COM port opened without sharing, made a raw 8-bit line with its
// DCB. Reads take the bytes there are; a wait for more is an overlapped WaitCommEvent, which
// ends at the first byte, the deadline or a console's Ctrl-C, Ctrl-Break or close, whichever
// comes first. ClearCommError tells of framing, parity and overrun errors.
#include <windows.h>

#include <cctype>
#include <cstring>
#include <string>

#include "serial.hpp"

namespace {

// A read may stay under way from one serial_wait to the next, so it reads into a buffer of the
// port's own; what it brought is handed out from there.
constexpr DWORD READ_BYTES = 4096;

}  // namespace

struct SerialPort {
    HANDLE handle = INVALID_HANDLE_VALUE;
    // The name of the port, as a mutex that every blokrec asks for: Wine lets a second opener of
    // a COM port in whatever the share mode says.
    HANDLE name_lock = nullptr;
    // The settings as found, given back at the close once they were changed.
    bool settings_changed = false;
    DCB found{};
    COMMTIMEOUTS found_timeouts{};
    // Overlapped requests live in the record, not on a stack: a wait for a byte stays under way
    // from one serial_wait to the next, so that it never has to be cancelled before the close.
    HANDLE read_event = nullptr;
    HANDLE write_event = nullptr;
    HANDLE comm_event = nullptr;
    OVERLAPPED read_request{};
    OVERLAPPED write_request{};
    OVERLAPPED comm_request{};
    DWORD comm_events = 0;
    bool comm_waiting = false;
    std::uint8_t read_buffer[READ_BYTES] = {};
    DWORD read_start = 0;
    DWORD read_end = 0;
    bool read_pending = false;
    // A request that a cancel did not end: the system may still write the record, which the
    // close then leaves in place.
    bool request_left_running = false;
    // A framing, parity or overrun error that the driver noted and that no byte handed out has
    // stood for yet.
    bool line_error_unreported = false;
};

namespace {

// Errors of the line that damage what was read.
constexpr DWORD DAMAGE = CE_FRAME | CE_RXPARITY | CE_OVERRUN | CE_RXOVER | CE_BREAK;
// How long the bytes written last may take to leave when the port is closed.
constexpr DWORD DRAIN_MS = 2000;
// How long a write may wait for room: flow control may hold the line.
constexpr DWORD WRITE_WAIT_MS = 10000;

// The console's stop events are the process's, not a port's. Set by the console's handler, on
// its own thread: the stop event wakes a wait under way; the closed event tells the handler of
// a closing console that the port has its settings back.
volatile LONG stop_flag = 0;
HANDLE stop_event = nullptr;
HANDLE closed_event = nullptr;
int ports_held = 0;

BOOL WINAPI on_console_event(DWORD event) {
    InterlockedExchange(&stop_flag, 1);
    SetEvent(stop_event);
    // A console that closes ends the process once this returns: the port gets its settings
    // back first, or the system's own time runs out.
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
        WaitForSingleObject(closed_event, 4000);
    }
    return TRUE;
}

// The console's stop events set the flag instead of ending the process, from the open on.
void catch_stop_events() {
    if (ports_held++ != 0) {
        return;
    }
    if (stop_event == nullptr) {
        stop_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        closed_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    }
    InterlockedExchange(&stop_flag, 0);
    ResetEvent(stop_event);
    ResetEvent(closed_event);
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

void release_stop_events() {
    if (--ports_held != 0) {
        return;
    }
    SetEvent(closed_event);
    SetConsoleCtrlHandler(on_console_event, FALSE);
}

// COM1 to COM9 are names in every folder; COM10 and above only in the device namespace, as
// \\.\COM10. The user may type either.
std::string device_path(const char* name) {
    const bool com = (name[0] == 'C' || name[0] == 'c') && (name[1] == 'O' || name[1] == 'o') &&
                     (name[2] == 'M' || name[2] == 'm') &&
                     std::isdigit(static_cast<unsigned char>(name[3])) != 0;
    bool digits = com;
    for (const char* c = name + 3; com && *c != '\0'; ++c) {
        digits = digits && std::isdigit(static_cast<unsigned char>(*c)) != 0;
    }
    return digits ? std::string("\\\\.\\") + name : std::string(name);
}

// The name's full path when it leads into the device namespace, where a port lives; empty for
// a name on a disk (a drive in that namespace, \\.\C:\..., is a disk path).
std::string device_namespace_path(const std::string& path) {
    char full[MAX_PATH];
    const DWORD length = GetFullPathNameA(path.c_str(), MAX_PATH, full, nullptr);
    if (length == 0 || length >= MAX_PATH || std::strncmp(full, "\\\\.\\", 4) != 0 ||
        (std::isalpha(static_cast<unsigned char>(full[4])) != 0 && full[5] == ':')) {
        return std::string();
    }
    return std::string(full);
}

// Raw 8-bit, keeping the speed, the stop bits and hardware flow control (CTS/RTS and DSR/DTR)
// as the user set them.
DCB raw_settings(const DCB& found) {
    DCB raw = found;
    raw.fBinary = TRUE;
    raw.fParity = FALSE;
    raw.Parity = NOPARITY;
    raw.ByteSize = 8;
    raw.fOutX = FALSE;
    raw.fInX = FALSE;
    raw.fErrorChar = FALSE;
    raw.fNull = FALSE;  // a zero byte is data
    raw.fDsrSensitivity = FALSE;
    raw.fAbortOnError = FALSE;
    return raw;
}

bool is_raw(const DCB& now) {
    return now.ByteSize == 8 && now.Parity == NOPARITY && !now.fOutX && !now.fInX && !now.fNull;
}

// Begins an overlapped request on the record given.
OVERLAPPED* fresh(OVERLAPPED* request, HANDLE event) {
    *request = OVERLAPPED{};
    request->hEvent = event;
    ResetEvent(event);
    return request;
}

// Cancels a request under way and gives it a second to end; false when it did not, and the
// system may still write its record.
bool cancel(HANDLE handle, OVERLAPPED* request) {
    CancelIoEx(handle, request);
    return WaitForSingleObject(request->hEvent, 1000) == WAIT_OBJECT_0;
}

// Waits for the port's overlapped write, the stop event or `timeout`: 0 done (`done` bytes), 1
// it did not finish (the time ran out, a stop came, or it failed). Once a stop has come, the
// write under way is the cancel that follows it: it is given its time, as a close gives it.
int finish_write(SerialPort* port, DWORD timeout, DWORD* done) {
    const HANDLE events[2] = {port->write_event, stop_event};
    const bool stopping = stop_flag != 0;
    const DWORD woke =
        WaitForMultipleObjects(stopping ? 1 : 2, events, FALSE, stopping ? DRAIN_MS : timeout);
    if (woke != WAIT_OBJECT_0) {
        port->request_left_running =
            !cancel(port->handle, &port->write_request) || port->request_left_running;
        return 1;
    }
    return GetOverlappedResult(port->handle, &port->write_request, done, FALSE) != 0 ? 0 : 1;
}

// Notes a line error that the driver reports, for the next byte handed out to stand for.
void note_line_errors(SerialPort* port) {
    DWORD errors = 0;
    ClearCommError(port->handle, &errors, nullptr);
    port->line_error_unreported = port->line_error_unreported || (errors & DAMAGE) != 0;
}

}  // namespace

int serial_open(const char* name, SerialPort** port) {
    *port = nullptr;
    const std::string typed = device_path(name);
    const std::string path = device_namespace_path(typed);
    // Only a device is opened: a file or a folder is never touched.
    if (path.empty()) {
        return GetFileAttributesA(typed.c_str()) == INVALID_FILE_ATTRIBUTES ? SERIAL_MISSING
                                                                            : SERIAL_NOT_A_PORT;
    }
    std::string mutex_name = "romtools-serial-port-";
    // A backslash in a mutex's name would name a namespace.
    for (const char c : path.substr(4)) {
        mutex_name +=
            c == '\\' ? '/' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    const HANDLE mutex = CreateMutexA(nullptr, FALSE, mutex_name.c_str());
    if (mutex == nullptr || GetLastError() == ERROR_ALREADY_EXISTS) {
        if (mutex != nullptr) {
            CloseHandle(mutex);
        }
        return SERIAL_IN_USE;
    }
    catch_stop_events();
    // No sharing: a second opener, of this program or another, is refused.
    const HANDLE handle = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        release_stop_events();
        CloseHandle(mutex);
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
            return SERIAL_MISSING;
        }
        return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION ? SERIAL_IN_USE
                                                                                : SERIAL_NO_SETUP;
    }
    SerialPort* opened = new SerialPort;
    opened->handle = handle;
    opened->name_lock = mutex;
    opened->read_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    opened->write_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    opened->comm_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (opened->read_event == nullptr || opened->write_event == nullptr ||
        opened->comm_event == nullptr) {
        serial_close(&opened);
        return SERIAL_NO_SETUP;
    }
    opened->found.DCBlength = sizeof opened->found;
    // A device that is no serial port (NUL, the console, a pipe) has no DCB.
    if (GetFileType(handle) != FILE_TYPE_CHAR || !GetCommState(handle, &opened->found) ||
        !GetCommTimeouts(handle, &opened->found_timeouts)) {
        serial_close(&opened);
        return SERIAL_NOT_A_PORT;
    }
    opened->settings_changed = true;
    DCB raw = raw_settings(opened->found);
    DCB now{};
    now.DCBlength = sizeof now;
    if (!SetCommState(handle, &raw) || !GetCommState(handle, &now) || !is_raw(now)) {
        serial_close(&opened);
        return SERIAL_NO_SETUP;
    }
    // Reads take what there is and never wait; the waits are WaitCommEvent's. A write that
    // flow control holds ends after a while.
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.WriteTotalTimeoutConstant = WRITE_WAIT_MS;
    if (!SetCommTimeouts(handle, &timeouts) || !SetCommMask(handle, EV_RXCHAR | EV_ERR)) {
        serial_close(&opened);
        return SERIAL_NO_SETUP;
    }
    // Bytes that came before anyone answered belong to no transfer of this run; errors noted
    // before it are none of its business either.
    PurgeComm(handle, PURGE_RXCLEAR | PURGE_RXABORT);
    DWORD errors = 0;
    ClearCommError(handle, &errors, nullptr);
    *port = opened;
    return SERIAL_OPENED;
}

std::uint64_t serial_clock() {
    return GetTickCount64();
}

int serial_wait(SerialPort* port, std::uint8_t* buffer, bool* damaged, std::size_t size,
                std::uint64_t deadline, std::size_t* got) {
    const HANDLE handle = port->handle;
    *got = 0;
    for (;;) {
        if (stop_flag != 0) {
            return SERIAL_STOPPED;
        }
        // With the port's time-outs a read takes the bytes there are. Windows ends it at once,
        // with none when none are there; Wine keeps it under way until the first byte comes.
        if (port->read_start == port->read_end && !port->read_pending) {
            port->read_start = 0;
            port->read_end = 0;
            if (ReadFile(handle, port->read_buffer, READ_BYTES, &port->read_end,
                         fresh(&port->read_request, port->read_event))) {
                note_line_errors(port);
            } else if (GetLastError() == ERROR_IO_PENDING) {
                port->read_pending = true;
            } else {
                return SERIAL_LOST;
            }
        }
        if (port->read_pending && WaitForSingleObject(port->read_event, 0) == WAIT_OBJECT_0) {
            port->read_pending = false;
            if (!GetOverlappedResult(handle, &port->read_request, &port->read_end, FALSE)) {
                return SERIAL_LOST;
            }
            note_line_errors(port);
        }
        if (port->read_start != port->read_end) {
            const DWORD left = port->read_end - port->read_start;
            const DWORD count = left < size ? left : static_cast<DWORD>(size);
            std::memcpy(buffer, port->read_buffer + port->read_start, count);
            for (DWORD i = 0; i < count; ++i) {
                damaged[i] = false;
            }
            // Where the error was the driver does not say: the first byte read after it stands
            // for it, and the block under way is asked for again.
            damaged[0] = port->line_error_unreported;
            port->line_error_unreported = false;
            port->read_start += count;
            *got = count;
            return SERIAL_BYTES;
        }
        const std::uint64_t now = serial_clock();
        if (now >= deadline) {
            return SERIAL_DEADLINE;
        }
        // Windows: a wait for the next byte. The driver notes a byte that arrives while no wait
        // is under way, so that the next wait ends at once: none slips in between the read
        // above and this wait.
        if (!port->read_pending && !port->comm_waiting) {
            if (WaitCommEvent(handle, &port->comm_events,
                              fresh(&port->comm_request, port->comm_event))) {
                continue;
            }
            if (GetLastError() != ERROR_IO_PENDING) {
                return SERIAL_LOST;
            }
            port->comm_waiting = true;
        }
        const HANDLE events[2] = {port->read_pending ? port->read_event : port->comm_event,
                                  stop_event};
        const DWORD woke =
            WaitForMultipleObjects(2, events, FALSE, static_cast<DWORD>(deadline - now));
        if (woke == WAIT_OBJECT_0 && !port->read_pending) {
            port->comm_waiting = false;
            DWORD ignored = 0;
            if (!GetOverlappedResult(handle, &port->comm_request, &ignored, FALSE)) {
                return SERIAL_LOST;
            }
        } else if (woke == WAIT_FAILED) {
            return SERIAL_LOST;
        }
        // A byte, the deadline or a stop: the loop reads, and looks at the clock and the flag.
    }
}

int serial_write(SerialPort* port, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const DWORD part = size < 65536 ? static_cast<DWORD>(size) : 65536;
        DWORD done = 0;
        if (!WriteFile(port->handle, data, part, &done,
                       fresh(&port->write_request, port->write_event)) &&
            (GetLastError() != ERROR_IO_PENDING || finish_write(port, WRITE_WAIT_MS, &done) != 0)) {
            return 1;
        }
        if (done == 0) {
            return 1;
        }
        data += done;
        size -= done;
    }
    return 0;
}

void serial_close(SerialPort** port) {
    SerialPort* closing = *port;
    if (closing == nullptr) {
        return;
    }
    *port = nullptr;
    const HANDLE handle = closing->handle;
    if (closing->comm_waiting && !cancel(handle, &closing->comm_request)) {
        closing->request_left_running = true;
    }
    if (closing->read_pending && !cancel(handle, &closing->read_request)) {
        closing->request_left_running = true;
    }
    if (closing->settings_changed) {
        // The bytes written last (a cancel) leave before the settings change under them; flow
        // control that holds them is given two seconds.
        const ULONGLONG until = GetTickCount64() + DRAIN_MS;
        COMSTAT status{};
        DWORD errors = 0;
        while (ClearCommError(handle, &errors, &status) && status.cbOutQue != 0 &&
               GetTickCount64() < until) {
            Sleep(10);
        }
        SetCommState(handle, &closing->found);
        SetCommTimeouts(handle, &closing->found_timeouts);
    }
    CloseHandle(handle);
    CloseHandle(closing->name_lock);
    release_stop_events();
    if (closing->request_left_running) {
        return;
    }
    for (const HANDLE event : {closing->read_event, closing->write_event, closing->comm_event}) {
        if (event != nullptr) {
            CloseHandle(event);
        }
    }
    delete closing;
}
