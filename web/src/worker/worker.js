// The page's worker: holds the bytes of files and outputs, and runs the programs on them,
// away from the page's main thread. The page reads each file the user gives on its own thread
// (where every engine can read it) and hands the bytes over once; from then on it refers to
// them by the number under which they are kept here. Only a download takes a copy out, a
// piece at a time, and only a page of an output's lines crosses at a time.
//
// The requests and their answers are typed in worker-protocol.js. main.js starts it in the
// worker's scope with the runner; the tests start it in a stand-in for one.

import * as rules from '../rules/rules.js';
// The protocol between the page and the worker: types only, held to both ends.
import './worker-protocol.js';
/**
 * @typedef {import('./worker-protocol.js').KeptFile} KeptFile
 * @typedef {import('./worker-protocol.js').WorkerRunFile} WorkerRunFile
 * @typedef {import('./worker-protocol.js').WorkerKind} WorkerKind
 * @typedef {import('./worker-protocol.js').WorkerRequests} WorkerRequests
 * @typedef {import('./worker-protocol.js').WorkerAnswers} WorkerAnswers
 * @typedef {import('./worker-protocol.js').WorkerRequest} WorkerRequest
 * @typedef {import('./worker-protocol.js').WorkerMessage} WorkerMessage
 * @typedef {import('./runner.js').GivenFile} GivenFile
 * @typedef {typeof import('./runner.js').run} RunProgram
 */
// The worker's scope as this module uses it: what it is sent comes to onmessage, what it
// sends goes through postMessage, and crypto is there only where the page's address is secure.
/**
 * @typedef {object} WorkerScope
 * @property {(message: WorkerMessage, transfer: Transferable[]) => void} postMessage
 * @property {((event: MessageEvent) => unknown) | null} [onmessage]
 * @property {Crypto} [crypto]
 */

const decoder = new TextDecoder();
// A long output shows its first and last lines at once; the page asks for the others a page at
// a time.
const SHOWN_AT_EACH_END = 8;
const HASHES = ['SHA-256', 'SHA-1'];
// A copy of a file goes to the page in pieces of this size, each made into a Blob there.
const PIECE = 1 << 20;

// What is kept under each number: store -> {bytes, starts (of an output's lines, once found)}.
/** @type {Map<number, {bytes: Uint8Array, starts: Float64Array | null}>} */
const held = new Map();
let nextStore = 1;
// Where the requests come from and the answers go, and what runs the programs (see serve).
// Both are set by serve before any request comes: typed as set.
let scope = /** @type {WorkerScope} */ (/** @type {unknown} */ (null));
let runProgram = /** @type {RunProgram} */ (/** @type {unknown} */ (null));

// Memory for the next join's image and output, written ahead (prewritten). A browser gives fresh
// memory a page at a time, as
// each is first written, and on some machines that takes several times as long as the join
// itself: the memory is written while the user goes on to click Join, and the run puts the image
// and the output there (see the runner's fileRoom and outputRoom). It is written a piece per
// task, so that a request that comes meanwhile waits for one piece at most: a join may take
// memory that is written only in part. {image, output (Uint8Arrays), written (a promise)} or
// null.
const PREWRITE_PIECE = 1 << 20;
/** @typedef {{image: Uint8Array, output: Uint8Array, written: Promise<void>}} Prewritten */
/** @type {Prewritten | null} */
let prewritten = null;

// Resolves once the memory is written, or given up for other memory or taken by a run.
/** @param {number} imageSize @param {number} outputSize */
function prewrite(imageSize, outputSize) {
    if (
        prewritten &&
        prewritten.image.length === imageSize &&
        prewritten.output.length === outputSize
    ) {
        return prewritten.written;
    }
    // The old memory goes first: where the new one cannot be had (a browser's limit on memory),
    // the join makes do without.
    prewritten = null;
    const mine = /** @type {Prewritten} */ ({
        image: new Uint8Array(imageSize),
        output: new Uint8Array(outputSize),
    });
    prewritten = mine;
    /** @type {[Uint8Array, number][]} */
    const pieces = [mine.image, mine.output].flatMap((bytes) =>
        Array.from(
            {length: Math.ceil(bytes.length / PREWRITE_PIECE)},
            (_, i) => /** @type {[Uint8Array, number]} */ ([bytes, i * PREWRITE_PIECE]),
        ),
    );
    mine.written = /** @type {Promise<void>} */ (
        new Promise((resolve) => {
            /** @param {number} next */
            const write = (next) => {
                // Once a run has taken the memory, it holds the run's image and output.
                if (prewritten !== mine || next === pieces.length) {
                    resolve();
                    return;
                }
                const [bytes, at] = pieces[next];
                bytes.fill(0, at, at + PREWRITE_PIECE);
                setTimeout(() => write(next + 1), 0);
            };
            write(0);
        })
    );
    return mine.written;
}

// The worker's errors reach the user as "The join could not run: MESSAGE.": its own are
// worded for them, and any other (the browser's, the runner's) is worded on its way out.
const WORDED = new WeakSet();

/** @param {string} text */
function worded(text) {
    const error = new Error(text);
    WORDED.add(error);
    return error;
}

/** @param {any} error */
function messageFor(error) {
    if (WORDED.has(error)) {
        return error.message;
    }
    if (error && typeof error.pastGiven === 'string') {
        return (
            `${error.pastGiven} is 4 GiB or larger, and blokjoin read on past the first ` +
            `${rules.CAPTURE_PART >> 20} MiB of it, which is all the page reads of such a ` +
            'capture: join it with blokjoin on your computer'
        );
    }
    if (error instanceof RangeError) {
        return 'the browser could not give it the memory it needs';
    }
    return `the browser stopped it (${String((error && error.message) || error)})`;
}

/**
 * @param {Uint8Array} bytes
 * @returns {KeptFile}
 */
function keep(bytes) {
    const store = nextStore++;
    held.set(store, {bytes, starts: null});
    return {store, size: bytes.length, packed: rules.isPacked(bytes)};
}

/** @param {number} store */
function bytesOf(store) {
    const entry = held.get(store);
    if (!entry) {
        throw worded('a file it needs is no longer kept by the page');
    }
    return entry.bytes;
}

// Where the lines of a kept output start, found once.
/** @param {number} store */
function startsOf(store) {
    const entry = held.get(store);
    if (!entry) {
        throw worded('a file it needs is no longer kept by the page');
    }
    if (!entry.starts) {
        entry.starts = rules.lineStarts(entry.bytes);
    }
    return entry.starts;
}

/** @param {ArrayBuffer} buffer */
function hex(buffer) {
    return Array.from(new Uint8Array(buffer), (b) => b.toString(16).padStart(2, '0')).join('');
}

/** @param {number} id @param {number} store */
async function postHashes(id, store) {
    /** @type {Partial<Record<string, string>>} */
    const hashes = {};
    // Taken once: the page may forget the file while it is being hashed.
    const bytes = bytesOf(store);
    // Web Crypto exists only where the page came from a secure address.
    // A browser may refuse to hash a large file (Chromium refuses 2 GiB or more): that hash is
    // left out, and the page says so in its place.
    if (scope.crypto && scope.crypto.subtle) {
        for (const algorithm of HASHES) {
            try {
                hashes[algorithm] = hex(
                    // Kept bytes are never in shared memory.
                    await scope.crypto.subtle.digest(
                        algorithm,
                        /** @type {Uint8Array<ArrayBuffer>} */ (bytes),
                    ),
                );
            } catch (refused) {
                delete hashes[algorithm];
            }
        }
    }
    // A file forgotten meanwhile has nobody waiting for its hashes: the page dropped them.
    if (held.has(store)) {
        post({id, type: 'hashes', store, hashes});
    }
}

/**
 * @param {number} id
 * @param {string} program
 * @param {string[]} args
 * @param {Map<string, WorkerRunFile>} given
 * @param {boolean} takesPrewritten
 * @returns {Promise<WorkerAnswers['run']>}
 */
async function run(id, program, args, given, takesPrewritten) {
    // Names from the user are data: a Map both ways, so that no name is taken for a property.
    /** @type {Map<string, GivenFile>} */
    const files = new Map();
    for (const [name, file] of given) {
        if ('folder' in file) {
            files.set(name, {folder: true});
        } else if ('unread' in file) {
            files.set(name, {size: file.unread, packed: file.packed});
        } else if ('size' in file) {
            files.set(name, {size: file.size, head: bytesOf(file.store)});
        } else {
            const bytes = bytesOf(file.store);
            files.set(name, file.length === undefined ? bytes : bytes.subarray(0, file.length));
        }
    }
    const taken =
        takesPrewritten && prewritten ? prewritten : {image: undefined, output: undefined};
    if (takesPrewritten) {
        prewritten = null;
    }
    // Handed over, not copied: a program writes a file only after cutting it to nothing, which
    // leaves the bytes kept here as they were.
    const result = await runProgram(program, args, files, {
        handOver: true,
        fileRoom: taken.image,
        outputRoom: taken.output,
        onOutput: (stdout) => post({id, type: 'output', line: rules.lastLine(stdout)}),
    });
    /** @type {Map<string, KeptFile>} */
    const written = new Map();
    for (const [name, bytes] of Object.entries(result.files)) {
        written.set(name, keep(bytes));
    }
    const {stdout, status} = result;
    const shown = rules.linesToShow(stdout, SHOWN_AT_EACH_END);
    /** @param {number[]} range */
    const text = ([start, end]) => decoder.decode(stdout.subarray(start, end));
    const output = {
        ...keep(stdout),
        count: shown.count,
        head: shown.head.map(text),
        tail: shown.tail.map(text),
    };
    // Counted and hashed after the answer has gone: the page shows it meanwhile.
    setTimeout(async () => {
        if (shown.count === null && held.has(output.store)) {
            const count = startsOf(output.store).length - 1;
            post({id, type: 'count', store: output.store, count});
        }
        for (const {store} of written.values()) {
            await postHashes(id, store).catch(() => {});
        }
    }, 0);
    return {status, files: written, output, opened: result.opened};
}

// What the worker does for each kind of request: the answer, or an error worded for the user.
/** @type {{[K in WorkerKind]: (request: WorkerRequests[K], id: number) => WorkerAnswers[K] | Promise<WorkerAnswers[K]>}} */
const HANDLERS = {
    reserve({size}) {
        const store = nextStore++;
        held.set(store, {bytes: new Uint8Array(size), starts: null});
        return {store};
    },
    fill({store, at, bytes}) {
        bytesOf(store).set(new Uint8Array(bytes), at);
        return {};
    },
    whole({store}) {
        const bytes = bytesOf(store);
        return {file: {store, size: bytes.length, packed: rules.isPacked(bytes)}};
    },
    equal({stores: [a, b]}) {
        return {equal: rules.sameBytes(bytesOf(a), bytesOf(b))};
    },
    trailer({store}) {
        return {length: rules.lengthWithoutTrailer(bytesOf(store))};
    },
    async prewrite({image, output}) {
        await prewrite(image, output);
        return {};
    },
    run: ({program, args, files, prewritten: takesPrewritten}, id) =>
        run(id, program, args, files, takesPrewritten === true),
    lines({store, from, count}) {
        return {lines: rules.linesOf(bytesOf(store), startsOf(store), from, count)};
    },
    async hash({store}, id) {
        await postHashes(id, store);
        return {};
    },
    blob({store}, id) {
        const bytes = bytesOf(store);
        for (let at = 0; at < bytes.length; at += PIECE) {
            const piece = bytes.slice(at, at + PIECE);
            post({id, type: 'piece', bytes: piece.buffer}, [piece.buffer]);
        }
        return {};
    },
    forget({stores}) {
        for (const store of stores) {
            held.delete(store);
        }
        return {};
    },
};

/** @param {WorkerMessage} message @param {Transferable[]} [transfer] */
function post(message, transfer = []) {
    scope.postMessage(message, transfer);
}

// The worker's scope (self) and the runner's run: from here on, each request that comes to the
// scope is answered there.
/** @param {WorkerScope} workerScope @param {RunProgram} run */
export function serve(workerScope, run) {
    scope = workerScope;
    runProgram = run;
    scope.onmessage = async (event) => {
        /** @type {WorkerRequest} */
        const request = event.data;
        const {id, kind} = request;
        try {
            if (!Object.hasOwn(HANDLERS, kind)) {
                throw worded(`the page asked its worker for something it does not do (${kind})`);
            }
            const answer = await HANDLERS[kind](/** @type {any} */ (request), id);
            post({id, type: 'done', ...answer});
        } catch (error) {
            // Trying again cannot help a capture that the page reads only in part.
            const lasting = Boolean(
                error &&
                typeof (/** @type {{pastGiven?: unknown}} */ (error).pastGiven) === 'string',
            );
            post({id, type: 'failed', message: messageFor(error), ...(lasting ? {lasting} : {})});
        }
    };
}
