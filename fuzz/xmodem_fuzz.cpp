// Fuzz target: the XMODEM receiver's protocol core under any stream of bytes, damaged bytes,
// cancels and clock (the script in xmodem_script.hpp), driven as blokrec drives it. It must
// never keep a block that was not whole and checked here on its own (SOH, the number awaited,
// its complement, the checksum, the last 132 bytes taken with no damaged byte or answer among
// them), keep blocks in number order, cancel for 1024-byte blocks only on the header of one
// (STX, the number awaited or the last one's, its complement, the last 3 bytes taken), send
// nothing but NAK, ACK and CAN, always take at least one byte of a read, and never ask to be
// called back before the time it was called.
#include <cstring>
#include <vector>

#include "fuzz.hpp"
#include "xmodem_receiver.hpp"
#include "xmodem_script.hpp"

namespace {

// Reads the script; past its end every read gives 0.
struct Script {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
    bool more() const { return at < size; }
    std::uint8_t next() { return at < size ? data[at++] : 0; }
};

// What the driver and its capture know, checked after every call.
struct Driver {
    XmodemReceiver receiver;
    std::uint64_t now = 0;
    std::uint64_t deadline = 0;
    XmodemEnd end = XMODEM_GOING;
    std::uint8_t awaited = 1;       // the number of the next block the capture can take
    std::uint32_t kept = 0;         // blocks in the capture
    std::vector<std::uint8_t> run;  // bytes taken since the last answer or damaged byte
    std::size_t handed_in = 0;      // bytes of the whole script so far
};

// Enough for 496 blocks, past the wrap of their numbers and for a line that never goes quiet,
// few enough to keep each script quick.
constexpr std::size_t SCRIPT_BYTE_BUDGET = 1 << 16;

// A block as a sender makes it: data byte i is seed + 7i, the checksum their sum.
void make_block(std::vector<std::uint8_t>* block, std::uint8_t number, std::uint8_t seed) {
    block->assign({XMODEM_SOH, number, static_cast<std::uint8_t>(~number)});
    std::uint8_t sum = 0;
    for (int i = 0; i < 128; ++i) {
        const auto data = static_cast<std::uint8_t>(seed + 7 * i);
        block->push_back(data);
        sum = static_cast<std::uint8_t>(sum + data);
    }
    block->push_back(sum);
}

// A block is whole and checked: the start byte, the number awaited and its complement, and the
// checksum, summed here on its own.
bool whole_and_checked(const std::uint8_t* block, std::uint8_t awaited) {
    std::uint8_t sum = 0;
    for (std::size_t i = 3; i < 131; ++i) {
        sum = static_cast<std::uint8_t>(sum + block[i]);
    }
    return block[0] == XMODEM_SOH && block[1] == awaited &&
           block[2] == static_cast<std::uint8_t>(255 - awaited) && block[131] == sum;
}

// The last bytes taken are the header of a 1024-byte block this transfer could take: STX, the
// number awaited (or, once a block is kept, the last one's, sent again), its complement.
bool long_block_header(const Driver* driver) {
    const std::vector<std::uint8_t>& run = driver->run;
    if (run.size() < 3) {
        return false;
    }
    const std::uint8_t* header = run.data() + run.size() - 3;
    const std::uint8_t last = static_cast<std::uint8_t>(driver->awaited - 1);
    const bool number_fits =
        header[1] == driver->awaited || (driver->kept > 0 && header[1] == last);
    return header[0] == XMODEM_STX && number_fits &&
           header[2] == static_cast<std::uint8_t>(255 - header[1]);
}

void check_step(Driver* driver, const XmodemStep& step, std::size_t count) {
    const bool was_going = driver->end == XMODEM_GOING;
    require(step.consumed <= count);
    if (!was_going) {
        // After the end: everything taken, nothing sent, the end repeated.
        require(step.consumed == count && step.send_count == 0 && step.event == XMODEM_EVENT_NONE &&
                step.end == driver->end && step.deadline == 0);
        return;
    }
    // A read always moves on, and a read with no decision in it is taken whole.
    require(count == 0 || step.consumed >= 1);
    require(step.event != XMODEM_EVENT_NONE || step.consumed == count);
    require((step.end != XMODEM_GOING) == (step.event == XMODEM_EVENT_END));
    require(step.event != XMODEM_EVENT_STARTED);

    // Only NAK, ACK or the cancel bytes, each with the event that calls for it.
    switch (step.event) {
        case XMODEM_EVENT_NONE:
            require(step.send_count == 0);
            break;
        case XMODEM_EVENT_START_NAK:
        case XMODEM_EVENT_RESEND:
            require(step.send_count == 1 && step.send[0] == XMODEM_NAK);
            require(step.tries >= 2 && step.tries <= XMODEM_BLOCK_TRIES);
            require(step.address == driver->kept * 128u);
            break;
        case XMODEM_EVENT_KEPT:
        case XMODEM_EVENT_REPEAT:
            require(step.send_count == 1 && step.send[0] == XMODEM_ACK);
            break;
        default:
            if (step.end == XMODEM_DONE) {
                require(step.send_count == 1 && step.send[0] == XMODEM_ACK);
            } else {
                require(step.send_count == XMODEM_CANCEL_BYTES);
                for (std::size_t i = 0; i < step.send_count; ++i) {
                    require(step.send[i] == XMODEM_CAN);
                }
            }
            require(step.address == driver->kept * 128u);
            break;
    }

    if (step.event == XMODEM_EVENT_KEPT) {
        // The block is the last 132 bytes taken, with no answer or damaged byte among them.
        require(step.block != nullptr && driver->run.size() >= XMODEM_BLOCK_BYTES);
        require(std::memcmp(step.block, driver->run.data() + driver->run.size() - 132, 132) == 0);
        require(whole_and_checked(step.block, driver->awaited));
        require(step.address == driver->kept * 128u);
        driver->awaited = static_cast<std::uint8_t>(driver->awaited + 1);
        driver->kept += 1;
    }
    if (step.end == XMODEM_LONG_BLOCKS && was_going) {
        require(long_block_header(driver));
    }
    if (step.event == XMODEM_EVENT_REPEAT) {
        require(driver->kept > 0 && step.address == (driver->kept - 1) * 128u);
    }
    require(xmodem_kept(&driver->receiver) == driver->kept);
    if (step.send_count != 0) {
        driver->run.clear();
    }

    // Never a deadline before the call's time while the transfer goes on.
    if (step.end == XMODEM_GOING) {
        require(step.deadline >= driver->now);
    } else {
        require(step.deadline == 0);
    }
    driver->deadline = step.deadline;
    driver->end = step.end;
}

// One read, handed in again with what is left until all of it is taken, as blokrec does.
void hand_in(Driver* driver, const std::uint8_t* bytes, std::size_t count) {
    driver->handed_in += count;
    std::size_t at = 0;
    do {
        XmodemStep step;
        xmodem_receive(&driver->receiver, bytes + at, count - at, driver->now, &step);
        driver->run.insert(driver->run.end(), bytes + at, bytes + at + step.consumed);
        check_step(driver, step, count - at);
        at += step.consumed;
    } while (at < count);
}

void call_empty(Driver* driver) {
    XmodemStep step;
    xmodem_receive(&driver->receiver, nullptr, 0, driver->now, &step);
    check_step(driver, step, 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Script script{data, size};
    Driver driver;
    XmodemStep step;
    xmodem_start(&driver.receiver, 0, &step);
    require(step.event == XMODEM_EVENT_STARTED && step.send_count == 1 &&
            step.send[0] == XMODEM_NAK && step.deadline == XMODEM_START_INTERVAL_MS);
    driver.deadline = step.deadline;

    std::vector<std::uint8_t> bytes;
    while (script.more() && driver.handed_in < SCRIPT_BYTE_BUDGET) {
        const std::uint8_t op = script.next();
        const std::uint8_t low = op & SCRIPT_LOW;
        bytes.clear();
        switch (op & SCRIPT_KIND) {
            case SCRIPT_BYTES:
                for (int i = 0; i <= low; ++i) {
                    bytes.push_back(script.next());
                }
                hand_in(&driver, bytes.data(), bytes.size());
                break;
            case SCRIPT_RUN: {
                const std::size_t copies = (script.next() + 1u) * (low + 1u);
                bytes.assign(copies, script.next());
                hand_in(&driver, bytes.data(), bytes.size());
                break;
            }
            case SCRIPT_BLOCK: {
                const std::uint8_t number = script.next();
                make_block(&bytes, number, script.next());
                if (low & SCRIPT_BLOCK_DAMAGED) {
                    const std::size_t at = script.next() % XMODEM_BLOCK_BYTES;
                    bytes[at] = static_cast<std::uint8_t>(bytes[at] ^ script.next());
                }
                const std::size_t split = 8u * (low & 0x0F);
                if (split == 0) {
                    hand_in(&driver, bytes.data(), bytes.size());
                } else {
                    hand_in(&driver, bytes.data(), split);
                    hand_in(&driver, bytes.data() + split, bytes.size() - split);
                }
                break;
            }
            case SCRIPT_WAIT:
                driver.now += 50u * low + script.next();
                break;
            case SCRIPT_DEADLINE: {
                const std::uint64_t target = driver.deadline + low;
                if (target >= 16 && target - 16 > driver.now) {
                    driver.now = target - 16;
                }
                call_empty(&driver);
                break;
            }
            case SCRIPT_DAMAGED:
                xmodem_damaged_byte(&driver.receiver, driver.now, &step);
                driver.run.clear();
                check_step(&driver, step, 0);
                break;
            case SCRIPT_TICK:
                call_empty(&driver);
                break;
            default:
                if (low == 0) {
                    xmodem_cancel(&driver.receiver, &step);
                    check_step(&driver, step, 0);
                    require(step.end != XMODEM_GOING);
                    break;
                }
                for (int i = 0; i < 16 * low && driver.handed_in < SCRIPT_BYTE_BUDGET; ++i) {
                    make_block(&bytes, static_cast<std::uint8_t>(driver.kept + 1),
                               static_cast<std::uint8_t>(i));
                    hand_in(&driver, bytes.data(), bytes.size());
                    driver.now += 10;
                }
                break;
        }
    }
    // Whatever happened, the end comes by the deadlines alone: at most 10 tries of 10 s each
    // per block, and the start requests before the first.
    for (int i = 0; i < 64 && driver.end == XMODEM_GOING; ++i) {
        driver.now = driver.deadline;
        call_empty(&driver);
    }
    require(driver.end != XMODEM_GOING);
    return 0;
}
