// The rules of a recording in the page that need no browser: the names its capture takes, what
// a transfer leaves in the list, what Stop does at each moment of it, which read errors the
// line survives, how the sender's wait is counted down, and how often the progress is drawn.

// Progress is drawn at most this often: ten times a second is smooth to the eye, and a line
// at 115200 baud brings some 87 blocks a second, each of which would otherwise be a redraw.
const REDRAW_MS = 100;
// What the page asks of the port: 8 data bits, no parity, no flow control, as blokrec makes
// the line; a buffer that holds many blocks, so that a busy moment of the page loses none.
const PORT_OPTIONS = {
    dataBits: 8,
    stopBits: 1,
    parity: 'none',
    flowControl: 'none',
    bufferSize: 65536,
};
// Read errors after which the stream goes on: one byte came damaged, and the block under
// way is asked for again, as blokrec does for a framing, parity or overrun error.
const DAMAGE_ERRORS = ['ParityError', 'FramingError', 'BufferOverrunError', 'BreakError'];

// The sender has this long to start once the first start request is sent: the core sends
// ten, 10 s apart, the last at 90 s, and a sender answers only a request. The status counts
// it down once a second.
const SENDER_WAIT_MS = 90000;
const COUNTDOWN_MS = 1000;

// The whole seconds left of the sender's wait begun at `since` (milliseconds), at `now`:
// rounded up, so that it shows 90 at the start and 1 in its last second, and never below 0.
/**
 * @param {number} since
 * @param {number} now
 * @returns {number}
 */
function senderWaitLeft(since, now) {
    return Math.max(0, Math.ceil((since + SENDER_WAIT_MS - now) / COUNTDOWN_MS));
}

// How long after `now` the count of the wait begun at `since` next changes.
/**
 * @param {number} since
 * @param {number} now
 * @returns {number}
 */
function nextCountIn(since, now) {
    return COUNTDOWN_MS - ((now - since) % COUNTDOWN_MS);
}

// 'damaged' when the line goes on after this read error, 'lost' when it is gone.
/**
 * @param {unknown} error what the read threw: a DOMException, or anything else
 * @returns {'damaged' | 'lost'}
 */
function readError(error) {
    return error && DAMAGE_ERRORS.includes(/** @type {{name: string}} */ (error).name)
        ? 'damaged'
        : 'lost';
}

// The name of a recording's capture: capture-N.cap, or capture-N.cap.partial for a failed
// transfer. N counts the recordings that listed a capture, from 1: `recorded` of them were
// listed before this one. A number whose names (whole or partial) a listed capture already
// has, picked or renamed, is passed over, so that no name in the list is ever given twice.
/**
 * @param {number} recorded
 * @param {Iterable<string>} listedNames
 * @param {boolean} partial
 * @returns {{number: number, name: string}}
 */
function captureName(recorded, listedNames, partial) {
    const taken = new Set(listedNames);
    let number = recorded + 1;
    while (taken.has(`capture-${number}.cap`) || taken.has(`capture-${number}.cap.partial`)) {
        ++number;
    }
    return {number, name: `capture-${number}.cap${partial ? '.partial' : ''}`};
}

// What a transfer leaves in the list: a whole transfer its capture (an end of transmission
// before any block is a whole transfer of nothing: an empty capture); a failed one its
// blocks as a partial capture, or nothing when no block came. how: the core's end, or
// 'lost' (the line went), or 'stopped' (Stop). kept: the blocks kept.
/**
 * @param {string} how
 * @param {number} kept
 * @returns {'whole' | 'partial' | 'nothing'}
 */
function outcome(how, kept) {
    if (how === 'done') {
        return 'whole';
    }
    return kept > 0 ? 'partial' : 'nothing';
}

// What Stop does at each moment of a recording: nothing while the browser's chooser is
// open (the chooser is the browser's, and always ends) or once the core has ended (what
// came is kept as it ended: a whole transfer stays whole); while the port opens, the page
// leaves the opening at once (an opening may never end), and closes the port if it opens
// later; otherwise it cancels the sender with the CAN bytes and closes the port, and the
// transfer ends as a failed one: nothing listed when no block came, the blocks kept as a
// partial otherwise.
/**
 * @param {string} phase
 * @param {number} kept
 * @returns {'leave the opening' | 'nothing' | 'cancel, keep partial' | 'cancel, keep nothing'}
 */
function stopDoes(phase, kept) {
    if (phase === 'opening') {
        return 'leave the opening';
    }
    if (phase !== 'waiting' && phase !== 'receiving') {
        return 'nothing';
    }
    return kept > 0 ? 'cancel, keep partial' : 'cancel, keep nothing';
}

// Calls draw() at most once every REDRAW_MS: at once when the last draw is that old, or
// else once when that time comes, for every request since. clock: {now(), setTimer(fn,
// ms)}. flush() draws now whatever is requested, as at the end of a transfer.
/**
 * @typedef {object} Clock
 * @property {() => number} now
 * @property {(callback: () => void, ms: number) => unknown} setTimer
 */

/**
 * @param {() => void} draw
 * @param {Clock} clock
 * @returns {{request: () => void, flush: () => void}}
 */
function throttle(draw, clock) {
    let drawnAt = -Infinity;
    let waiting = false;
    function now() {
        waiting = false;
        drawnAt = clock.now();
        draw();
    }
    return {
        request() {
            if (waiting) {
                return;
            }
            const due = drawnAt + REDRAW_MS - clock.now();
            if (due <= 0) {
                now();
            } else {
                waiting = true;
                clock.setTimer(() => {
                    if (waiting) {
                        now();
                    }
                }, due);
            }
        },
        flush: now,
    };
}

export {
    REDRAW_MS,
    PORT_OPTIONS,
    SENDER_WAIT_MS,
    senderWaitLeft,
    nextCountIn,
    readError,
    captureName,
    outcome,
    stopDoes,
    throttle,
};
