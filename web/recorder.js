// The page's recorder: blokrec's protocol core, built to WebAssembly, driven by bytes and time
// alone. It moves the bytes that came from the port into the core, what the core says to send
// back out, the blocks it says to keep into the capture, and calls the core with no bytes when
// the core's deadline passes. It decides nothing: what to send, when to call again and which
// block to keep are the core's answers, so that the page answers as blokrec does. It knows no
// port and no clock of its own: the page gives it both, and the tests a simulated clock.
'use strict';

/* exported romtoolsRecorder */
const romtoolsRecorder = (() => {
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
    // The capture grows by pieces of this many whole blocks: each block is copied once, and
    // the whole capture is never copied again as it grows.
    const PIECE_BLOCKS = 512;

    function bytesOfBase64(text) {
        const binary = atob(text);
        const bytes = new Uint8Array(binary.length);
        for (let i = 0; i < binary.length; ++i) {
            bytes[i] = binary.charCodeAt(i);
        }
        return bytes;
    }

    /** @type {Promise<WebAssembly.Module>} */
    let compiled = null;

    // A fresh receiver (one instance of the core per recording). code: the compiled code's
    // bytes, or its base64 text as record-core.js holds it.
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
            start: (now) => stepOf(x.xmodem_page_start(now)),
            // Copies at most inputSize bytes where the core reads them, once for all the calls
            // that take them.
            load(bytes) {
                new Uint8Array(memory.buffer, input, bytes.length).set(bytes);
            },
            // The loaded bytes from `offset`, `count` of them (0: a deadline passed).
            receive: (offset, count, now) => stepOf(x.xmodem_page_receive(offset, count, now)),
            damagedByte: (now) => stepOf(x.xmodem_page_damaged_byte(now)),
            cancel: () => stepOf(x.xmodem_page_cancel()),
            deadline: () => x.xmodem_page_deadline(),
        };
    }

    // The blocks kept, in pieces that a Blob or a File takes as they are.
    function captureBuffer() {
        const pieces = [];
        let piece = null;
        let used = 0;
        let blocks = 0;
        return {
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
    // clearTimer(handle), onStep(step, now)}. Each step is followed as blokrec follows it: a
    // kept block goes into the capture before its ACK is written.
    function session(receiver, io) {
        const capture = captureBuffer();
        let last = null;
        let timer = null;
        let armedFor = Infinity;

        function follow(step, now) {
            last = step;
            if (step.event === 'kept') {
                capture.add(step.block);
            }
            if (step.send.length) {
                io.write(step.send);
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
            const deadline = last.end === 'going' ? last.deadline : 0;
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
        function tick(now) {
            if (going()) {
                follow(receiver.receive(0, 0, now), now);
                arm();
            }
        }

        // Bytes that came by `now`, as many calls as the core takes them in, until the end.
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
            start(now) {
                follow(receiver.start(now), now);
                arm();
            },
            take,
            tick,
            damagedByte(now) {
                if (going()) {
                    follow(receiver.damagedByte(now), now);
                    arm();
                }
            },
            // This side's cancel: the CAN bytes are written; nothing once the transfer ended.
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
            capture,
        };
    }

    return {core, session, EVENTS, FAULTS, ENDS, BLOCK_BYTES};
})();

// Under Node, for its tests.
if (typeof module === 'object' && module.exports) {
    module.exports = romtoolsRecorder;
}
