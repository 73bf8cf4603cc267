// The client of the page's worker (worker.js): sends it requests and hands back its answers as
// promises, and what comes after a run's result (an output's line count, a file's hashes) to
// whoever waits for it.

import * as rules from '../rules/rules.js';
// The protocol between the page and the worker: types only, held to both ends.
import '../worker/worker-protocol.js';
/**
 * @typedef {import('../worker/worker-protocol.js').WorkerKind} WorkerKind
 * @typedef {import('../worker/worker-protocol.js').WorkerRequests} WorkerRequests
 * @typedef {import('../worker/worker-protocol.js').WorkerAnswers} WorkerAnswers
 * @typedef {import('../worker/worker-protocol.js').WorkerMessage} WorkerMessage
 * @typedef {import('../worker/worker-protocol.js').WorkerRunFile} WorkerRunFile
 * @typedef {import('../worker/worker-protocol.js').KeptFile} KeptFile
 * @typedef {import('../worker/worker-protocol.js').KeptOutput} KeptOutput
 */
// A file the page holds with no number: an image not read, or read only to tell its form, and
// a folder given as a capture.
/** @typedef {{store: null, size: number, packed: boolean, unread: true}} UnreadImage */
/** @typedef {{store: null, size: number, packed: false, folder: true, part?: undefined}} Folder */
/** @typedef {KeptFile | UnreadImage | Folder} PageFile */
// A file's hashes, by the hash's name.
/** @typedef {Partial<Record<string, string>>} Hashes */
// A request waiting for its answer.
/**
 * @typedef {object} Pending
 * @property {(answer: any) => void} resolve the answer of the request's own kind, which the
 *     map of every request cannot tell
 * @property {(error: Error) => void} reject
 * @property {(line: string) => void} onLine
 * @property {(bytes: ArrayBuffer) => void} onPiece
 */
// What has arrived under a key, or who waits for it. The key's prefix tells the value's type
// (a file's hashes, or an output's line count), which the map cannot.
/** @typedef {{value: unknown, waiting?: undefined} | {waiting: ((value: unknown) => void)[]}} Arrival */

// The page's worker, from its whole source: started from a blob, since a page opened from the
// file system may not start one from a file.
/** @param {string} source */
export function startWorker(source) {
    return new Worker(URL.createObjectURL(new Blob([source], {type: 'text/javascript'})));
}

// worker: the page's worker (startWorker's), or what stands in for it.
/** @param {Worker} worker @param {() => void} onFailure */
export function workerClient(worker, onFailure) {
    const READ_PIECE = 1 << 20;
    /** @type {Map<number, Pending>} */
    const pending = new Map();
    let nextRequest = 1;

    // What arrives after a run's result, under the number of the file or output it is about:
    // key -> {value} or {waiting: [callbacks]}. A file forgotten takes its own with it.
    /** @type {Map<string, Arrival>} */
    const arrivals = new Map();
    // The files being forgotten, until the worker answers: what it sent of them before it
    // forgot them may still come, and is dropped. It sends nothing of them after.
    /** @type {Set<number>} */
    const forgetting = new Set();

    /** @template T @param {string} key @param {(value: T) => void} callback */
    function whenArrived(key, callback) {
        const entry = arrivals.get(key);
        if (entry && 'value' in entry) {
            callback(/** @type {T} */ (entry.value));
        } else if (entry) {
            entry.waiting.push(/** @type {(value: unknown) => void} */ (callback));
        } else {
            arrivals.set(key, {waiting: [/** @type {(value: unknown) => void} */ (callback)]});
        }
    }

    /** @param {number} store @param {string} key @param {unknown} value */
    function arrive(store, key, value) {
        if (forgetting.has(store)) {
            return;
        }
        const entry = arrivals.get(key);
        arrivals.set(key, {value});
        for (const callback of entry && entry.waiting ? entry.waiting : []) {
            callback(value);
        }
    }

    worker.onerror = (event) => {
        event.preventDefault();
        for (const request of pending.values()) {
            request.reject(new Error("the page's worker stopped"));
        }
        pending.clear();
        onFailure();
    };

    worker.onmessage = (event) => {
        /** @type {WorkerMessage} */
        const message = event.data;
        if (message.type === 'hashes') {
            arrive(message.store, `hashes/${message.store}`, message.hashes);
            return;
        }
        if (message.type === 'count') {
            arrive(message.store, `count/${message.store}`, message.count);
            return;
        }
        const request = pending.get(message.id);
        if (!request) {
            return;
        }
        if (message.type === 'output') {
            request.onLine(message.line);
            return;
        }
        if (message.type === 'piece') {
            request.onPiece(message.bytes);
            return;
        }
        pending.delete(message.id);
        if (message.type === 'done') {
            request.resolve(message);
        } else {
            const error = /** @type {Error & {lasting?: boolean}} */ (new Error(message.message));
            error.lasting = message.lasting === true;
            request.reject(error);
        }
    };

    /**
     * Sends a request; resolves to its answer, or rejects with the worker's words.
     * @template {WorkerKind} K
     * @param {WorkerRequests[K] & {kind: K}} message
     * @param {{onLine?: (line: string) => void, onPiece?: (bytes: ArrayBuffer) => void,
     *     transfer?: Transferable[]}} [options]
     * @returns {Promise<WorkerAnswers[K]>}
     */
    function ask(message, {onLine = () => {}, onPiece = () => {}, transfer = []} = {}) {
        const id = nextRequest++;
        return new Promise((resolve, reject) => {
            pending.set(id, {resolve, reject, onLine, onPiece});
            worker.postMessage({...message, id}, transfer);
        });
    }

    // A later task of the event loop: a message posted to the page itself, which setTimeout's
    // wait of nested timers does not slow. Its channel is opened at the first read.
    /** @type {MessageChannel | null} */
    let tasks = null;
    /** @type {(() => void)[]} */
    const queued = [];
    /** @type {() => Promise<void>} */
    const nextTask = () =>
        new Promise((resolve) => {
            if (!tasks) {
                tasks = new MessageChannel();
                // One message is posted for each one queued.
                tasks.port1.onmessage = () => /** @type {() => void} */ (queued.shift())();
            }
            queued.push(resolve);
            tasks.port2.postMessage(0);
        });

    // Reads the first `length` bytes of the file, handing them to `take(at, bytes)` a piece at
    // a time (each piece's ArrayBuffer is the taker's); a taker's promise of true ends the read
    // there. Each of the stream's reads is taken in a task of its own: the reads of a file that
    // the engine has read ahead come one after another with no task between them, and would
    // hold the page for the whole file (tasks of 55 to 291 ms for 64 MiB in Chromium; with a
    // task for each piece of 1 MiB, some of 50 ms remained). Resolves,
    // once every piece is taken, to whether it ended early; rejects when the file changed on
    // the disk after it was picked, wherever the engine shows it.
    /**
     * @param {File} file
     * @param {number} length
     * @param {(at: number, bytes: ArrayBuffer) => Promise<unknown>} take
     * @returns {Promise<boolean>}
     */
    async function readFile(file, length, take) {
        const {size, lastModified} = file;
        /** @type {Promise<unknown>[]} */
        const taken = [];
        const changed = () => new Error('the file changed after it was picked');
        const reader = (length < size ? file.slice(0, length) : file).stream().getReader();
        let piece = new Uint8Array(Math.min(READ_PIECE, length));
        let at = 0;
        let inPiece = 0;
        let ended = false;
        while (!ended) {
            const {done, value} = await reader.read();
            if (done) {
                break;
            }
            if (at + inPiece + value.length > length) {
                reader.cancel().catch(() => {});
                throw changed();
            }
            for (let used = 0; used < value.length && !ended;) {
                const count = Math.min(piece.length - inPiece, value.length - used);
                piece.set(value.subarray(used, used + count), inPiece);
                used += count;
                inPiece += count;
                if (inPiece === piece.length) {
                    const answer = take(at, piece.buffer);
                    taken.push(answer);
                    at += inPiece;
                    inPiece = 0;
                    piece = new Uint8Array(Math.min(READ_PIECE, length - at));
                    // A taker that is answered at once may end the read here.
                    ended = (await Promise.race([answer, Promise.resolve(false)])) === true;
                }
            }
            await nextTask();
        }
        if (ended) {
            reader.cancel().catch(() => {});
        }
        // Chromium refuses a read of a file that changed since it was picked, a stream that was
        // under way excepted: one byte more is read once the stream has ended.
        await file.slice(0, 1).arrayBuffer();
        if ((!ended && at !== length) || file.size !== size || file.lastModified !== lastModified) {
            throw changed();
        }
        await Promise.all(taken);
        return ended;
    }

    // A user's file, read here on the page's thread and its bytes handed to the worker a
    // piece at a time, so that no task of this thread copies a large file at once:
    // resolves to {store, size, packed}. A file that changes on the disk while it is read
    // is refused, wherever the engine lets the page see it: read as a stream, a file cut
    // short gives fewer bytes, and one that grew gives more, in Firefox too; WebKit shows
    // its new time. WebKit gives a piece whole, with zeros past the new end, when the file
    // is cut during that piece's read: only the time shows it. Firefox shows nothing of a
    // file changed in place, its length kept. A capture of 4 GiB or more is kept only in
    // part, its first bytes (see rules.captureRead).
    /** @param {File} file @returns {Promise<KeptFile>} */
    async function keep(file) {
        const {size} = file;
        const length = rules.captureRead(size);
        const {store} = await ask({kind: 'reserve', size: length});
        try {
            await readFile(file, length, (at, bytes) =>
                ask({kind: 'fill', store, at, bytes}, {transfer: [bytes]}),
            );
        } catch (unreadable) {
            forgetStores([store]);
            throw unreadable;
        }
        const kept = (await ask({kind: 'whole', store})).file;
        return length < size ? {...kept, size, packed: false, part: true} : kept;
    }

    // Nothing waits for a file to be forgotten; a worker that has stopped forgets it too.
    /** @param {number[]} stores */
    function forgetStores(stores) {
        for (const store of stores) {
            arrivals.delete(`hashes/${store}`);
            arrivals.delete(`count/${store}`);
            forgetting.add(store);
        }
        const forgotten = () => stores.forEach((store) => forgetting.delete(store));
        ask({kind: 'forget', stores}).then(forgotten, forgotten);
    }

    return {
        keep,
        // An image, read as rules.imageRead says: whole, to its first byte of 0x10 or
        // more (nothing kept), or not at all.
        /** @param {File} file @returns {Promise<KeptFile | UnreadImage>} */
        async keepImage(file) {
            const {size} = file;
            const read = rules.imageRead(size);
            if (read === 'whole') {
                return keep(file);
            }
            const packed =
                read === 'form' &&
                (await readFile(file, size, async (_, bytes) =>
                    rules.isPacked(new Uint8Array(bytes)),
                ));
            return {store: null, size, packed, unread: true};
        },
        /** @param {KeptFile} a @param {KeptFile} b */
        async equal(a, b) {
            return (await ask({kind: 'equal', stores: [a.store, b.store]})).equal;
        },
        /** @param {{store: number}} file */
        async lengthWithoutTrailer(file) {
            return (await ask({kind: 'trailer', store: file.store})).length;
        },
        // Memory for the next join's image and output, of these sizes, written ahead: resolves
        // once it is written (or given up).
        /** @param {{image: number, output: number}} sizes */
        async prewrite({image, output}) {
            await ask({kind: 'prewrite', image, output});
        },
        // files: Map name -> {store, length?}; resolves to {status, files, output}. A join
        // takes the memory written ahead.
        /**
         * @param {string} program
         * @param {string[]} args
         * @param {Map<string, WorkerRunFile>} files
         * @param {(line: string) => void} [onLine]
         */
        run(program, args, files, onLine) {
            const prewritten = program === 'blokjoin';
            return ask({kind: 'run', program, args, files, prewritten}, {onLine});
        },
        /** @param {KeptOutput} output @param {number} from @param {number} count */
        async lines(output, from, count) {
            return (await ask({kind: 'lines', store: output.store, from, count})).lines;
        },
        // A file forgotten before its hashing starts has nobody waiting for its hashes.
        /** @param {KeptFile | UnreadImage} file */
        hash(file) {
            if (file.unread) {
                return;
            }
            ask({kind: 'hash', store: file.store}).catch(() => {});
        },
        // A copy of a kept file, made here a piece at a time: a Blob of a large file made at
        // once holds up the thread that makes it, and in some engines the one it is sent to.
        /** @param {KeptFile} file @param {string} type */
        async blob(file, type) {
            /** @type {Blob[]} */
            const pieces = [];
            /** @param {ArrayBuffer} bytes */
            const onPiece = (bytes) => pieces.push(new Blob([bytes]));
            await ask({kind: 'blob', store: file.store}, {onPiece});
            return new Blob(pieces, {type});
        },
        /** @param {(PageFile | null | undefined)[]} files */
        forget(...files) {
            const stores = files
                .filter((file) => file)
                .map((file) => /** @type {PageFile} */ (file).store);
            if (stores.length) {
                // A folder's or an unread image's null goes too: the worker holds nothing
                // under it.
                forgetStores(/** @type {number[]} */ (stores));
            }
        },
        /** @type {(file: KeptFile, callback: (hashes: Hashes) => void) => void} */
        whenHashed: (file, callback) => whenArrived(`hashes/${file.store}`, callback),
        /** @type {(output: KeptOutput, callback: (count: number) => void) => void} */
        whenCounted: (output, callback) => whenArrived(`count/${output.store}`, callback),
        // How many files' arrivals are kept, for the tests.
        get arrivalsKept() {
            return arrivals.size;
        },
    };
}
