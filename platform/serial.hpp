// A serial port, as the recorder needs it. One backend file per platform implements this header
// (platform_serial_posix.cpp, platform_serial_win32.cpp) in a library that only the recorder
// links; no other file of the product touches a port.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform.hpp"

// Results of serial_open.
inline constexpr int SERIAL_OPENED = 0;
inline constexpr int SERIAL_MISSING = 1;     // no such port
inline constexpr int SERIAL_NOT_A_PORT = 2;  // a regular file, a FIFO, a folder...
inline constexpr int SERIAL_IN_USE = 3;      // another program holds it
inline constexpr int SERIAL_NO_SETUP = 4;    // its settings could not be read or made raw

// An open port and everything needed to read it and to give it back as it was found: a record
// that each backend defines in its own terms, made by serial_open and ended by serial_close.
struct SerialPort;

// Results of serial_wait.
inline constexpr int SERIAL_BYTES = 0;     // `got` bytes arrived (at least one)
inline constexpr int SERIAL_DEADLINE = 1;  // the deadline passed with nothing
inline constexpr int SERIAL_STOPPED = 2;   // an interrupt, termination or hangup signal came
inline constexpr int SERIAL_LOST = 3;      // the line is gone: unplugged, hung up, an I/O error

// Opens the port for this program alone (a second opener is refused, root included, and so is
// a port that another program holds for itself), and makes it a raw 8-bit line: no parity, no
// echo, no XON/XOFF, no translation of any byte. The speed, the stop bits and hardware flow
// control stay as the user set them. `*port` is the open port's record with SERIAL_OPENED, and
// null with any other result.
int serial_open(const char* name, SerialPort** port);

// Milliseconds on a clock that only goes forward, for deadlines.
std::uint64_t serial_clock();

// Waits, without spinning, until bytes arrive, `deadline` (serial_clock) passes, a stop signal
// comes or the line is lost. With SERIAL_BYTES, up to `size` bytes are in `buffer`, `got` of
// them, and `damaged[i]` is true where byte i arrived with a framing, parity or overrun error.
int serial_wait(SerialPort* port, std::uint8_t* buffer, bool* damaged, std::size_t size,
                std::uint64_t deadline, std::size_t* got);

// Hands all `size` bytes to the line; 1 when the line is lost, when flow control holds them
// back for 10 s, or when a stop signal comes while it waits for room.
int serial_write(SerialPort* port, const std::uint8_t* data, std::size_t size);

// Lets the bytes written last leave (for at most 2 s: flow control may hold them), gives the
// port its settings back as they were found, releases it, ends its record and sets `*port` to
// null. Safe on a null port. From serial_open to serial_close an interrupt, quit, termination
// or hangup signal (Ctrl-C, Ctrl-\, Ctrl-Break, the console closed) no longer ends the process:
// serial_wait and serial_write report it.
void serial_close(SerialPort** port);
