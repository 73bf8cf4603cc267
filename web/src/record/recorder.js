// The page's recorder: blokrec's protocol core, built to WebAssembly, driven by bytes and time
// alone. It moves the bytes that came from the port into the core, what the core says to send
// back out, the blocks it says to keep into the capture, and calls the core with no bytes when
// the core's deadline passes. It decides nothing: what to send, when to call again and which
// block to keep are the core's answers, so that the page answers as blokrec does. It knows no
// port and no clock of its own: the page gives it both, and the tests a simulated clock.

// The core's numbers for its events, faults and ends, in the order it declares them.
const EVENTS = ['none', 'started', 'start-nak', 'kept', 'repeat', 'resend', 'end'];
const FAULTS = ['none', 'timeout', 'no-soh', 'complement', 'checksum', 'damaged-byte'];
const ENDS = [
    'going',
    'done',
    'no-sender',
    'too-many-errors',
    'out-of-step',
    'long-blocks',
    'sender-cancelled',
    'cancelled',
];
const BLOCK_BYTES = 132;
// A write the port has not taken in this long means the line is gone, as blokrec gives up
// on a write after 10 s of no room.
const WRITE_WAIT_MS = 10000;
// The last answer (the ACK of the end, or the CAN bytes) and the port's close are given
// this long, as blokrec lets the last bytes leave for 2 s before it closes; then the port
// is let go.
const LAST_WAIT_MS = 2000;
// The bytes handed to the core in one task of the page: reads that come faster than the
// core answers them (a sender that does not wait for its ACKs, a full buffer of the port)
// are handed in over several tasks, so that the page never stops drawing for long. A
// lock-step sender's read is far smaller, and handed in at once.
const TASK_BYTES = 4096;
// The capture grows by pieces of this many whole blocks: each block is copied once, and
// the whole capture is never copied again as it grows.
const PIECE_BLOCKS = 512;

/**
 * What the core decided at one call: `block` is the block kept (a view of the core's memory,
 * valid until its next call), null unless the event is 'kept'.
 * @typedef {object} Step
 * @property {string} event
 * @property {string} fault
 * @property {number} address
 * @property {number} tries
 * @property {string} end
 * @property {number} deadline
 * @property {number} consumed
 * @property {Uint8Array} send
 * @property {Uint8Array | null} block
 */
/** @typedef {Awaited<ReturnType<typeof core>>} Receiver */
/** @typedef {ReturnType<typeof setTimeout>} TimerHandle */
/**
 * What a session is given: the clock, the port's writes and the storage.
 * @typedef {object} SessionIo
 * @property {() => number} now
 * @property {(bytes: Uint8Array) => void} write
 * @property {(callback: () => void, ms: number) => TimerHandle} setTimer
 * @property {(handle: TimerHandle) => void} clearTimer
 * @property {(step: Step, now: number) => void} onStep
 * @property {((index: number, block: Uint8Array) => Promise<unknown> | null)} [keep]
 * @property {(count: number) => void} [acked]
 */
/**
 * What a line is given: a session's, less the writes (the line makes them), and more.
 * @typedef {Omit<SessionIo, 'write'> & {
 *     nextTask: (callback: () => void) => void,
 *     readError: (error: unknown) => 'damaged' | 'lost',
 * }} LineIo
 */
/**
 * The little of a serial port the line uses.
 * @typedef {object} Port
 * @property {ReadableStream<Uint8Array> | null} readable
 * @property {WritableStream<Uint8Array>} writable
 * @property {(options: object) => Promise<void>} open
 * @property {() => Promise<void>} close
 */

/** @param {string} text */
function bytesOfBase64(text) {
    const binary = atob(text);
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; ++i) {
        bytes[i] = binary.charCodeAt(i);
    }
    return bytes;
}

/** @type {Promise<WebAssembly.Module> | null} */
let compiled = null;

// A fresh receiver (one instance of the core per recording). code: the compiled code's
// bytes, or its base64 text as record-core.js holds it.
/** @param {string | BufferSource} code */
async function core(code) {
    if (!compiled) {
        compiled = WebAssembly.compile(typeof code === 'string' ? bytesOfBase64(code) : code);
    }
    const instance = await WebAssembly.instantiate(await compiled, {});
    const x = /** @type {any} */ (instance.exports);
    x._initialize();
    const memory = /** @type {WebAssembly.Memory} */ (x.memory);
    const input = x.xmodem_page_input() >>> 0;
    const inputSize = x.xmodem_page_input_size() >>> 0;

    // The step the core last decided: `block` is a view valid until the next call.
    /**
     * @param {number} event
     * @returns {Step}
     */
    function stepOf(event) {
        const heap = new Uint8Array(memory.buffer);
        const send = x.xmodem_page_send() >>> 0;
        const block = x.xmodem_page_block() >>> 0;
        return {
            event: EVENTS[event],
            fault: FAULTS[x.xmodem_page_fault()],
            address: x.xmodem_page_address() >>> 0,
            tries: x.xmodem_page_tries(),
            end: ENDS[x.xmodem_page_end()],
            deadline: x.xmodem_page_deadline(),
            consumed: x.xmodem_page_consumed() >>> 0,
            send: heap.slice(send, send + (x.xmodem_page_send_count() >>> 0)),
            block: block === 0 ? null : heap.subarray(block, block + BLOCK_BYTES),
        };
    }

    return {
        inputSize,
        /** @param {number} now */
        start: (now) => stepOf(x.xmodem_page_start(now)),
        // Copies at most inputSize bytes where the core reads them, once for all the calls
        // that take them.
        /** @param {Uint8Array} bytes */
        load(bytes) {
            new Uint8Array(memory.buffer, input, bytes.length).set(bytes);
        },
        // The loaded bytes from `offset`, `count` of them (0: a deadline passed).
        /**
         * @param {number} offset
         * @param {number} count
         * @param {number} now
         */
        receive: (offset, count, now) => stepOf(x.xmodem_page_receive(offset, count, now)),
        /** @param {number} now */
        damagedByte: (now) => stepOf(x.xmodem_page_damaged_byte(now)),
        cancel: () => stepOf(x.xmodem_page_cancel()),
    };
}

// The blocks kept, in pieces that a Blob or a File takes as they are.
function captureBuffer() {
    /** @type {Uint8Array<ArrayBuffer>[]} */
    const pieces = [];
    /** @type {Uint8Array<ArrayBuffer> | null} */
    let piece = null;
    let used = 0;
    let blocks = 0;
    return {
        /** @param {Uint8Array} block */
        add(block) {
            if (!piece || used === piece.length) {
                piece = new Uint8Array(PIECE_BLOCKS * BLOCK_BYTES);
                pieces.push(piece);
                used = 0;
            }
            piece.set(block, used);
            used += BLOCK_BYTES;
            ++blocks;
        },
        get blocks() {
            return blocks;
        },
        parts: () =>
            pieces.map((made, i) => (i === pieces.length - 1 ? made.subarray(0, used) : made)),
    };
}

// One transfer. io: {now() in milliseconds, write(bytes), setTimer(callback, ms) -> handle,
// clearTimer(handle), onStep(step, now), and, where the page keeps its recordings on durable
// storage, keep(index, block) -> a promise resolved once the block is stored (it never
// rejects) or null, and acked(count) once the ACK of the count-th block is written}. Each
// step is followed as blokrec follows it: a kept block goes into the capture, and on the
// storage, before its ACK is written.
/**
 * @param {Receiver} receiver
 * @param {SessionIo} io
 */
function session(receiver, io) {
    const capture = captureBuffer();
    /** @type {Step | null} */
    let last = null;
    /** @type {TimerHandle | null} */
    let timer = null;
    let armedFor = Infinity;
    // Blocks not yet stored and answers not yet written: while there are any, each answer
    // waits for every block kept before it, and the answers leave in their order.
    let unsettled = 0;
    let answered = Promise.resolve();

    /**
     * @param {Uint8Array} bytes
     * @param {number} kept
     */
    function answer(bytes, kept) {
        const sent = () => {
            io.write(bytes);
            if (kept > 0 && io.acked) {
                io.acked(kept);
            }
        };
        if (unsettled === 0) {
            sent();
            return;
        }
        ++unsettled;
        answered = answered.then(() => {
            --unsettled;
            sent();
        });
    }

    /**
     * @param {Step} step
     * @param {number} now
     */
    function follow(step, now) {
        last = step;
        let kept = 0;
        if (step.event === 'kept') {
            // A kept step always carries its block.
            capture.add(/** @type {Uint8Array} */ (step.block));
            kept = capture.blocks;
            // The core's block is a view of its memory, valid until its next call.
            const storing = io.keep
                ? io.keep(kept - 1, /** @type {Uint8Array} */ (step.block).slice())
                : null;
            if (storing) {
                ++unsettled;
                const before = answered;
                answered = Promise.all([before, storing]).then(() => {
                    --unsettled;
                });
            }
        }
        if (step.send.length) {
            answer(step.send, kept);
        }
        io.onStep(step, now);
    }

    const going = () => last !== null && last.end === 'going';

    function disarm() {
        if (timer !== null) {
            io.clearTimer(timer);
        }
        timer = null;
        armedFor = Infinity;
    }

    // One timer waits for the core's deadline; a later deadline lets it run and arms it
    // again when it fires, so that a stream of bytes costs no timer each.
    function arm() {
        // Armed only after a step: `last` is set.
        const deadline =
            /** @type {Step} */ (last).end === 'going' ? /** @type {Step} */ (last).deadline : 0;
        if (deadline === 0) {
            disarm();
            return;
        }
        if (timer !== null && armedFor <= deadline) {
            return;
        }
        disarm();
        armedFor = deadline;
        timer = io.setTimer(fired, Math.max(0, Math.ceil(deadline - io.now())));
    }

    function fired() {
        timer = null;
        armedFor = Infinity;
        tick(io.now());
    }

    // A call with no bytes: the deadline passed, or, before it, changes nothing.
    /** @param {number} now */
    function tick(now) {
        if (going()) {
            follow(receiver.receive(0, 0, now), now);
            arm();
        }
    }

    // Bytes that came by `now`, as many calls as the core takes them in, until the end.
    /**
     * @param {Uint8Array} bytes
     * @param {number} now
     */
    function take(bytes, now) {
        let at = 0;
        while (at < bytes.length && going()) {
            const count = Math.min(bytes.length - at, receiver.inputSize);
            receiver.load(bytes.subarray(at, at + count));
            let used = 0;
            while (used < count && going()) {
                const step = receiver.receive(used, count - used, now);
                follow(step, now);
                if (step.consumed === 0) {
                    break;
                }
                used += step.consumed;
            }
            at += count;
        }
        if (last) {
            arm();
        }
    }

    return {
        /** @param {number} now */
        start(now) {
            follow(receiver.start(now), now);
            arm();
        },
        take,
        tick,
        /** @param {number} now */
        damagedByte(now) {
            if (going()) {
                follow(receiver.damagedByte(now), now);
                arm();
            }
        },
        // This side's cancel: the CAN bytes are written; nothing once the transfer ended.
        /** @param {number} now */
        cancel(now) {
            if (going()) {
                follow(receiver.cancel(), now);
            }
            disarm();
        },
        // The line is gone: nothing more is sent or awaited.
        lost: disarm,
        get going() {
            return going();
        },
        get last() {
            return last;
        },
        // Resolves once every block kept so far is stored and every answer written.
        get answered() {
            return answered;
        },
        capture,
    };
}

// true when `promise` is fulfilled within `ms`, false when it is rejected or late. It
// never waits longer: a port that takes no more bytes must not hold the page.
/**
 * @param {Promise<unknown>} promise
 * @param {number} ms
 * @param {{setTimer: SessionIo['setTimer'], clearTimer: SessionIo['clearTimer']}} io
 * @returns {Promise<boolean>}
 */
function within(promise, ms, io) {
    return new Promise((resolve) => {
        const timer = io.setTimer(() => resolve(false), ms);
        promise.then(
            () => {
                io.clearTimer(timer);
                resolve(true);
            },
            () => {
                io.clearTimer(timer);
                resolve(false);
            },
        );
    });
}

// One transfer on an open port, from the start request to the port let go. io: {now(),
// setTimer(callback, ms) -> handle, clearTimer(handle), nextTask(callback) (callback runs
// in a later task of the event loop), onStep(step, now), readError(error) ('damaged' when
// the stream goes on after it), and keep and acked as session() takes them}. Gives
// {session, stop(now), ended, closed (the port's close once asked for, which may end after
// the port was let go)}: stop() cancels the sender while the transfer goes on (true) and does nothing
// once it has ended (false); ended resolves, once the port is let go, to how the transfer
// ended: the core's end, or 'lost' (the line went: the stream ended or failed, or a write
// failed or was not taken in time), or 'stopped'. A whole transfer is whole whatever came
// after its end.
/**
 * @param {Port} port
 * @param {Receiver} receiver
 * @param {LineIo} io
 */
function line(port, receiver, io) {
    const writer = port.writable.getWriter();
    let stopped = false;
    let lost = false;
    /** @type {ReadableStreamDefaultReader<Uint8Array> | null} */
    let reader = null;
    // The last write's outcome, true when the port took it.
    let written = Promise.resolve(true);
    // Bytes handed to the core in this task; a later task sets it back to 0.
    let spent = 0;
    // A deadline that passed while a read was being handed in over several tasks waits for
    // the rest of that read: those bytes came before it.
    let holding = false;
    /** @type {(() => void) | null} */
    let held = null;
    // The port's close, once asked for: it may end after the port was let go.
    /** @type {Promise<void> | null} */
    let closed = null;

    const stopReading = () => {
        if (reader) {
            reader.cancel().catch(() => {});
        }
    };

    function lose() {
        if (receiving.going && !stopped && !lost) {
            lost = true;
            receiving.lost();
            stopReading();
        }
    }

    const receiving = session(receiver, {
        now: io.now,
        keep: io.keep,
        acked: io.acked,
        clearTimer: io.clearTimer,
        setTimer: (callback, ms) =>
            io.setTimer(() => {
                if (holding) {
                    held = callback;
                } else {
                    callback();
                }
            }, ms),
        // Answers are written in order, none awaited: the next read does not wait for them.
        /** @param {Uint8Array} bytes */
        write(bytes) {
            if (lost) {
                return;
            }
            written = within(writer.write(bytes), WRITE_WAIT_MS, io);
            written.then((took) => took || lose());
        },
        onStep(step, now) {
            if (step.event === 'end') {
                // The read under way waits for bytes that no longer matter.
                stopReading();
            }
            io.onStep(step, now);
        },
    });
    const going = () => receiving.going && !stopped && !lost;

    const nextTask = () =>
        /** @type {Promise<void>} */ (new Promise((resolve) => io.nextTask(resolve)));

    // One read's bytes, at most TASK_BYTES in each task, in order.
    /**
     * @param {Uint8Array} bytes
     * @param {number} now
     */
    async function hand(bytes, now) {
        holding = true;
        let at = 0;
        while (at < bytes.length && going()) {
            if (spent >= TASK_BYTES) {
                await nextTask();
            }
            if (spent === 0) {
                io.nextTask(() => {
                    spent = 0;
                });
            }
            const count = Math.min(bytes.length - at, TASK_BYTES - spent);
            receiving.take(bytes.subarray(at, at + count), now);
            spent += count;
            at += count;
        }
        holding = false;
        if (held) {
            const fire = held;
            held = null;
            fire();
        }
    }

    // Reads until the transfer ends, Stop is clicked or the line is lost. A damaged byte
    // (framing, parity, overrun, break) is the core's to answer, and the stream goes on,
    // from a new reader where the port gives one.
    async function readUntilEnd() {
        while (going()) {
            const readable = port.readable;
            if (!readable) {
                lost = true;
                break;
            }
            reader = readable.getReader();
            try {
                for (;;) {
                    const {value, done} = await reader.read();
                    if (done) {
                        lost = lost || going();
                        break;
                    }
                    await hand(value, io.now());
                    if (!going()) {
                        break;
                    }
                }
            } catch (error) {
                if (io.readError(error) === 'damaged') {
                    receiving.damagedByte(io.now());
                } else {
                    lost = lost || going();
                }
            } finally {
                reader.releaseLock();
                reader = null;
            }
        }
        if (lost) {
            receiving.lost();
        }
    }

    async function end() {
        await readUntilEnd();
        // The last answer goes out before the port is closed, if the storage and then the
        // port take it in time; else the writer is dropped with what it holds.
        await within(receiving.answered, LAST_WAIT_MS, io);
        await within(written, LAST_WAIT_MS, io);
        if (!(await within(writer.close(), LAST_WAIT_MS, io))) {
            writer.abort().catch(() => {});
        }
        writer.releaseLock();
        closed = port.close();
        await within(closed, LAST_WAIT_MS, io);
        // The session started before the line reads: it has a step.
        const how = /** @type {Step} */ (receiving.last).end;
        if (how === 'done') {
            return how;
        }
        return stopped ? 'stopped' : lost ? 'lost' : how;
    }

    receiving.start(io.now());
    return {
        session: receiving,
        /** @param {number} now */
        stop(now) {
            if (!going()) {
                return false;
            }
            stopped = true;
            receiving.cancel(now);
            stopReading();
            return true;
        },
        ended: end(),
        get closed() {
            return closed;
        },
    };
}

export {
    core,
    session,
    line,
    within,
    EVENTS,
    FAULTS,
    ENDS,
    BLOCK_BYTES,
    WRITE_WAIT_MS,
    LAST_WAIT_MS,
    TASK_BYTES,
};
