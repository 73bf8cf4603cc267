// The page's worker: holds the bytes of files and outputs, and runs the programs on them,
// away from the page's main thread. The page reads each file the user gives on its own thread
// (where every engine can read it) and hands the bytes over once; from then on it refers to
// them by the number under which they are kept here. Only a download takes a copy out, a
// piece at a time, and only a page of an output's lines crosses at a time.
//
// Requests (each with an `id`, answered by {id, type: 'done', ...} or {id, type: 'failed'}):
//   {kind: 'reserve', size}              -> {store}: room for a file of that size, then
//   {kind: 'fill', store, at, bytes}     -> its bytes from `at` (an ArrayBuffer), piece by piece
//   {kind: 'kept', store}                -> {kept: {store, size, packed}} once all are there
//   {kind: 'equal', stores: [a, b]}      -> {equal}: whether the two hold the same bytes
//   {kind: 'trailer', store}             -> {length}: see romtoolsRules.lengthWithoutTrailer
//   {kind: 'room', image, output}        -> room of those sizes for the next join, once written
//   {kind: 'run', program, args, files, room}  files: Map name -> {store, length?}: the first
//        `length` bytes of a kept file, or {folder: true}, or {unread: size} for a file of 4 GiB
//        or more that was not read; room true: the run takes the room. Answers {type: 'output', line} now and then, then 'done' with
//        {status, files: Map name -> {store, size, packed}, output: {store, size, count, head,
//        tail}, opened: the names the program opened, in order} (head and tail: the lines shown at once; count null for a long output); for a
//        long output then {type: 'count', store, count}; then {type: 'hashes'} for each file.
//   {kind: 'lines', store, from, count}  -> {lines}: those lines of a kept output
//   {kind: 'hash', store}                -> {type: 'hashes', store, hashes}, then 'done'
//   {kind: 'blob', store}                -> {type: 'piece', bytes} for each piece, then 'done'
//   {kind: 'forget', stores}             -> nothing kept under those numbers any more
'use strict';

const decoder = new TextDecoder();
// A long output shows its first and last lines at once; the page asks for the others a page at
// a time.
const SHOWN_AT_EACH_END = 8;
const HASHES = ['SHA-256', 'SHA-1'];
// A copy of a file goes to the page in pieces of this size, each made into a Blob there.
const PIECE = 1 << 20;

const kept = new Map(); // store -> {bytes, starts (of an output's lines, once found)}
let nextStore = 1;

// Room for the next join's image and output. A browser gives fresh memory a page at a time, as
// each is first written, and on some machines that takes several times as long as the join
// itself: the room is written while the user goes on to click Join, and the run puts the image
// and the output there (see the runner's fileRoom and outputRoom). It is written a piece per
// task, so that a request that comes meanwhile waits for one piece at most: a join may take
// room that is written only in part. {image, output (Uint8Arrays), written (a promise)} or
// null.
const ROOM_PIECE = 1 << 20;
let room = null;

// Resolves once the room is written, or given up for other room or taken by a run.
function prepareRoom(imageSize, outputSize) {
    if (room && room.image.length === imageSize && room.output.length === outputSize) {
        return room.written;
    }
    // The old room goes first: where the new one cannot be had (a browser's limit on memory),
    // the join makes do without.
    room = null;
    const mine = {image: new Uint8Array(imageSize), output: new Uint8Array(outputSize)};
    room = mine;
    const pieces = [mine.image, mine.output].flatMap((bytes) =>
        Array.from({length: Math.ceil(bytes.length / ROOM_PIECE)}, (_, i) => [
            bytes,
            i * ROOM_PIECE,
        ]),
    );
    mine.written = new Promise((resolve) => {
        const write = (next) => {
            // Once a run has taken the room, it holds the run's image and output.
            if (room !== mine || next === pieces.length) {
                resolve();
                return;
            }
            const [bytes, at] = pieces[next];
            bytes.fill(0, at, at + ROOM_PIECE);
            setTimeout(() => write(next + 1), 0);
        };
        write(0);
    });
    return mine.written;
}

function keep(bytes) {
    const store = nextStore++;
    kept.set(store, {bytes, starts: null});
    return {store, size: bytes.length, packed: romtoolsRules.isPacked(bytes)};
}

function bytesOf(store) {
    const entry = kept.get(store);
    if (!entry) {
        throw new Error('gone');
    }
    return entry.bytes;
}

// The last whole line of the output, without its newline.
function lastLine(stdout) {
    const end = stdout.lastIndexOf(10);
    if (end < 0) {
        return '';
    }
    return decoder.decode(stdout.subarray(stdout.lastIndexOf(10, end - 1) + 1, end));
}

// Where the lines of a kept output start, found once.
function startsOf(store) {
    const entry = kept.get(store);
    if (!entry) {
        throw new Error('gone');
    }
    if (!entry.starts) {
        entry.starts = romtoolsRules.lineStarts(entry.bytes);
    }
    return entry.starts;
}

function linesOf(store, from, count) {
    const starts = startsOf(store);
    const bytes = bytesOf(store);
    const lines = [];
    for (let line = from; line < Math.min(from + count, starts.length - 1); ++line) {
        lines.push(decoder.decode(bytes.subarray(starts[line], starts[line + 1] - 1)));
    }
    return lines;
}

// Whether two files hold the same bytes: compared four at a time where both start on such a
// boundary, since a capture picked twice may be hundreds of megabytes.
function sameBytes(a, b) {
    if (a.length !== b.length) {
        return false;
    }
    let from = 0;
    if (a.byteOffset % 4 === 0 && b.byteOffset % 4 === 0) {
        const words = a.length >> 2;
        const wordsOf = (bytes) => new Int32Array(bytes.buffer, bytes.byteOffset, words);
        const [x, y] = [wordsOf(a), wordsOf(b)];
        for (let i = 0; i < words; ++i) {
            if (x[i] !== y[i]) {
                return false;
            }
        }
        from = words << 2;
    }
    for (let i = from; i < a.length; ++i) {
        if (a[i] !== b[i]) {
            return false;
        }
    }
    return true;
}

function hex(buffer) {
    return Array.from(new Uint8Array(buffer), (b) => b.toString(16).padStart(2, '0')).join('');
}

async function postHashes(id, store) {
    const hashes = {};
    // Taken once: the page may forget the file while it is being hashed.
    const bytes = bytesOf(store);
    // Web Crypto exists only where the page came from a secure address.
    // A browser may refuse to hash a large file (Chromium refuses 2 GiB or more): that hash is
    // left out, and the page says so in its place.
    if (self.crypto && crypto.subtle) {
        for (const algorithm of HASHES) {
            try {
                hashes[algorithm] = hex(await crypto.subtle.digest(algorithm, bytes));
            } catch (refused) {
                delete hashes[algorithm];
            }
        }
    }
    self.postMessage({id, type: 'hashes', store, hashes});
}

async function run(id, program, args, given, takesRoom) {
    // Names from the user are data: a Map both ways, so that no name is taken for a property.
    const files = new Map();
    for (const [name, {store, length, folder, unread}] of given) {
        if (folder) {
            files.set(name, {folder: true});
        } else if (unread !== undefined) {
            files.set(name, {size: unread});
        } else {
            const bytes = bytesOf(store);
            files.set(name, length === undefined ? bytes : bytes.subarray(0, length));
        }
    }
    const taken = takesRoom && room ? room : {};
    if (takesRoom) {
        room = null;
    }
    // Handed over, not copied: a program writes a file only after cutting it to nothing, which
    // leaves the bytes kept here as they were.
    const result = await romtools.run(program, args, files, {
        handOver: true,
        fileRoom: taken.image,
        outputRoom: taken.output,
        onOutput: (stdout) => self.postMessage({id, type: 'output', line: lastLine(stdout)}),
    });
    const written = new Map();
    for (const [name, bytes] of Object.entries(result.files)) {
        written.set(name, keep(bytes));
    }
    const {stdout, status} = result;
    const shown = romtoolsRules.linesToShow(stdout, SHOWN_AT_EACH_END);
    const text = ([start, end]) => decoder.decode(stdout.subarray(start, end));
    const output = {
        ...keep(stdout),
        count: shown.count,
        head: shown.head.map(text),
        tail: shown.tail.map(text),
    };
    self.postMessage({id, type: 'done', status, files: written, output, opened: result.opened});
    if (shown.count === null) {
        // Counted after the result has gone: the page shows it meanwhile.
        self.postMessage({
            id,
            type: 'count',
            store: output.store,
            count: startsOf(output.store).length - 1,
        });
    }
    for (const {store} of written.values()) {
        await postHashes(id, store);
    }
}

self.onmessage = async (event) => {
    const request = event.data;
    const {id} = request;
    try {
        if (request.kind === 'reserve') {
            const store = nextStore++;
            kept.set(store, {bytes: new Uint8Array(request.size), starts: null});
            self.postMessage({id, type: 'done', store});
        } else if (request.kind === 'fill') {
            bytesOf(request.store).set(new Uint8Array(request.bytes), request.at);
            self.postMessage({id, type: 'done'});
        } else if (request.kind === 'kept') {
            const bytes = bytesOf(request.store);
            const packed = romtoolsRules.isPacked(bytes);
            self.postMessage({
                id,
                type: 'done',
                kept: {store: request.store, size: bytes.length, packed},
            });
        } else if (request.kind === 'equal') {
            const [a, b] = request.stores.map(bytesOf);
            self.postMessage({id, type: 'done', equal: sameBytes(a, b)});
        } else if (request.kind === 'trailer') {
            const length = romtoolsRules.lengthWithoutTrailer(bytesOf(request.store));
            self.postMessage({id, type: 'done', length});
        } else if (request.kind === 'room') {
            await prepareRoom(request.image, request.output);
            self.postMessage({id, type: 'done'});
        } else if (request.kind === 'run') {
            await run(id, request.program, request.args, request.files, request.room === true);
        } else if (request.kind === 'lines') {
            const lines = linesOf(request.store, request.from, request.count);
            self.postMessage({id, type: 'done', lines});
        } else if (request.kind === 'hash') {
            await postHashes(id, request.store);
            self.postMessage({id, type: 'done'});
        } else if (request.kind === 'blob') {
            const bytes = bytesOf(request.store);
            for (let at = 0; at < bytes.length; at += PIECE) {
                const piece = bytes.slice(at, at + PIECE);
                self.postMessage({id, type: 'piece', bytes: piece.buffer}, [piece.buffer]);
            }
            self.postMessage({id, type: 'done'});
        } else if (request.kind === 'forget') {
            for (const store of request.stores) {
                kept.delete(store);
            }
            self.postMessage({id, type: 'done'});
        }
    } catch (error) {
        self.postMessage({id, type: 'failed', message: String((error && error.message) || error)});
    }
};
