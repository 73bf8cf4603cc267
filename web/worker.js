// The page's worker: holds the files' bytes and runs the programs on them, away from the
// page's main thread. The page refers to a file by the number under which it is kept here, so
// that no large buffer crosses between the two: a capture is read from the user's file once,
// when it is added; an image stays here between its join and its check; only a download takes
// a copy out, as a Blob.
//
// Requests (each with an `id`, answered by {id, type: 'done', ...} or {id, type: 'failed'}):
//   {kind: 'keep', file}                 -> {kept: {store, size, packed}}
//   {kind: 'run', program, args, files}  files: {name: {store, length?}}: the first `length`
//        bytes of a kept file. Answers {type: 'output', line} now and then, then 'done' with
//        {stdout, status, files: {name: {store, size, packed}}, lines}; for a long output then
//        {type: 'count', count} of its lines; then {type: 'hashes'} for each file written.
//   {kind: 'hash', store}                -> {type: 'hashes', store, hashes}, then 'done'
//   {kind: 'blob', store}                -> {blob}
//   {kind: 'forget', stores}             -> nothing kept under those numbers any more
'use strict';

const decoder = new TextDecoder();
// A long output is shown by its first and last lines; the page asks for the rest if wanted.
const SHOWN_AT_EACH_END = 8;
const HASHES = ['SHA-256', 'SHA-1'];

const kept = new Map();
let nextStore = 1;

function keep(bytes) {
    const store = nextStore++;
    kept.set(store, bytes);
    // A file with any byte of 0x10 or more holds two nibbles a byte: the page chooses the
    // tester by the length in nibbles.
    let packed = false;
    for (let i = 0; i < bytes.length && !packed; ++i) {
        packed = bytes[i] >= 0x10;
    }
    return {store, size: bytes.length, packed};
}

// The last whole line of the output, without its newline.
function lastLine(stdout) {
    const end = stdout.lastIndexOf(10);
    if (end < 0) {
        return '';
    }
    return decoder.decode(stdout.subarray(stdout.lastIndexOf(10, end - 1) + 1, end));
}

// The byte ranges [start, end) of the output's lines to show, newlines left out: all of them,
// or the first and last few when there are many. Found from both ends, so that a long output
// costs no more than a short one; `count` is then left for countLines.
function linesOf(stdout) {
    const head = [];
    let start = 0;
    while (start < stdout.length && head.length < 3 * SHOWN_AT_EACH_END) {
        const newline = stdout.indexOf(10, start);
        const end = newline < 0 ? stdout.length : newline;
        head.push([start, end]);
        start = end + 1;
    }
    if (start >= stdout.length) {
        return {count: head.length, head, tail: []};
    }
    const tail = [];
    let end = stdout[stdout.length - 1] === 10 ? stdout.length - 1 : stdout.length;
    while (tail.length < SHOWN_AT_EACH_END) {
        const lineStart = stdout.lastIndexOf(10, end - 1) + 1;
        tail.unshift([lineStart, end]);
        end = lineStart - 1;
    }
    return {count: null, head: head.slice(0, SHOWN_AT_EACH_END), tail};
}

function countLines(stdout) {
    let count = 0;
    for (let at = stdout.indexOf(10); at >= 0; at = stdout.indexOf(10, at + 1)) {
        ++count;
    }
    return stdout.length > 0 && stdout[stdout.length - 1] !== 10 ? count + 1 : count;
}

function hex(buffer) {
    return Array.from(new Uint8Array(buffer), (b) => b.toString(16).padStart(2, '0')).join('');
}

async function postHashes(id, store) {
    const hashes = {};
    // Web Crypto exists only where the page came from a secure address.
    if (self.crypto && crypto.subtle) {
        for (const algorithm of HASHES) {
            hashes[algorithm] = hex(await crypto.subtle.digest(algorithm, kept.get(store)));
        }
    }
    self.postMessage({id, type: 'hashes', store, hashes});
}

async function run(id, program, args, given) {
    const files = {};
    for (const [name, {store, length}] of Object.entries(given)) {
        const bytes = kept.get(store);
        files[name] = length === undefined ? bytes : bytes.subarray(0, length);
    }
    // Handed over, not copied: a program writes a file only after cutting it to nothing, which
    // leaves the bytes kept here as they were.
    const result = await romtools.run(program, args, files, {
        handOver: true,
        onOutput: (stdout) => self.postMessage({id, type: 'output', line: lastLine(stdout)}),
    });
    const written = {};
    for (const [name, bytes] of Object.entries(result.files)) {
        written[name] = keep(bytes);
    }
    const {stdout, status} = result;
    const lines = linesOf(stdout);
    // The copy the page gets; this one is counted after the result has gone.
    const count = lines.count === null ? stdout.slice() : null;
    self.postMessage({id, type: 'done', stdout, status, files: written, lines}, [stdout.buffer]);
    if (count) {
        self.postMessage({id, type: 'count', count: countLines(count)});
    }
    for (const {store} of Object.values(written)) {
        await postHashes(id, store);
    }
}

self.onmessage = async (event) => {
    const request = event.data;
    const {id} = request;
    try {
        if (request.kind === 'keep') {
            const bytes = new Uint8Array(await request.file.arrayBuffer());
            self.postMessage({id, type: 'done', kept: keep(bytes)});
        } else if (request.kind === 'run') {
            await run(id, request.program, request.args, request.files);
        } else if (request.kind === 'hash') {
            await postHashes(id, request.store);
            self.postMessage({id, type: 'done'});
        } else if (request.kind === 'blob') {
            const blob = new Blob([kept.get(request.store)], {type: 'application/octet-stream'});
            self.postMessage({id, type: 'done', blob});
        } else if (request.kind === 'forget') {
            for (const store of request.stores) {
                kept.delete(store);
            }
            self.postMessage({id, type: 'done'});
        }
    } catch (error) {
        self.postMessage({id, type: 'failed', message: String(error && error.message || error)});
    }
};
