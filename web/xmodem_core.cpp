// The XMODEM receiver's protocol core for the page, as plain C functions of numbers: the page
// holds one receiver and the last step here, hands in the bytes that came and the time they
// came (double milliseconds, as the browser's clock gives them), and reads back what to send,
// the block to keep and when to call again. Nothing is decided here: every call is the core's.
#include <cstddef>
#include <cstdint>

#include "xmodem_receiver.hpp"

namespace {

XmodemReceiver receiver;
XmodemStep step;
// Where the page copies the bytes it hands in; larger reads are handed in pieces. A line at
// 115200 baud brings some 11.5 KB a second, so one piece holds several seconds of it.
constexpr std::size_t INPUT_BYTES = 65536;
std::uint8_t input[INPUT_BYTES];

// The browser's clock counts from the page's start in milliseconds with a fraction; the core
// counts whole milliseconds. A time before the clock's start is taken as its start.
std::uint64_t milliseconds(double now) {
    return now > 0 ? static_cast<std::uint64_t>(now) : 0;
}

}  // namespace

extern "C" {

// Where the page writes the bytes of the next xmodem_page_receive, and how many fit there.
std::uint8_t* xmodem_page_input() {
    return input;
}

std::size_t xmodem_page_input_size() {
    return INPUT_BYTES;
}

// A fresh receiver and its first start request at `now`; the event, as every call returns.
int xmodem_page_start(double now) {
    receiver = XmodemReceiver{};
    step = XmodemStep{};
    xmodem_start(&receiver, milliseconds(now), &step);
    return step.event;
}

// Takes `count` bytes of the input from `offset` (count 0: a deadline passed).
int xmodem_page_receive(std::size_t offset, std::size_t count, double now) {
    if (offset > INPUT_BYTES || count > INPUT_BYTES - offset) {
        count = 0;
        offset = 0;
    }
    xmodem_receive(&receiver, input + offset, count, milliseconds(now), &step);
    return step.event;
}

int xmodem_page_damaged_byte(double now) {
    xmodem_damaged_byte(&receiver, milliseconds(now), &step);
    return step.event;
}

int xmodem_page_cancel() {
    xmodem_cancel(&receiver, &step);
    return step.event;
}

// The last step, field by field.
const std::uint8_t* xmodem_page_send() {
    return step.send;
}

std::size_t xmodem_page_send_count() {
    return step.send_count;
}

std::size_t xmodem_page_consumed() {
    return step.consumed;
}

int xmodem_page_fault() {
    return step.fault;
}

// The block to keep (or, at an out-of-step end, the block that came): 132 bytes.
const std::uint8_t* xmodem_page_block() {
    return step.block;
}

std::uint32_t xmodem_page_address() {
    return step.address;
}

int xmodem_page_tries() {
    return step.tries;
}

int xmodem_page_end() {
    return step.end;
}

// 0 once the transfer has ended.
double xmodem_page_deadline() {
    return static_cast<double>(step.deadline);
}
}
