// The page's worker: runs the programs away from the page's main thread, one run at a time.
// Everything that takes time with a large output is done here too: the lines are found, and
// the files are hashed after the result has gone, so the page only shows what it is given.
'use strict';

const decoder = new TextDecoder();
// A long output is shown by its first and last lines; the page asks for the rest if wanted.
const SHOWN_AT_EACH_END = 8;
const HASHES = ['SHA-256', 'SHA-1'];

// The last whole line of the output, without its newline.
function lastLine(stdout) {
    const end = stdout.lastIndexOf(10);
    if (end < 0) {
        return '';
    }
    return decoder.decode(stdout.subarray(stdout.lastIndexOf(10, end - 1) + 1, end));
}

// The output's line count and the byte ranges [start, end) of the lines to show, newlines left
// out: all of them, or the first and last few when there are many.
function linesOf(stdout) {
    const head = [];
    const last = [];
    let count = 0;
    for (let start = 0; start < stdout.length; ++count) {
        let end = stdout.indexOf(10, start);
        if (end < 0) {
            end = stdout.length;
        }
        if (head.length < 3 * SHOWN_AT_EACH_END) {
            head.push([start, end]);
        }
        last[count % SHOWN_AT_EACH_END] = [start, end];
        start = end + 1;
    }
    if (count <= 3 * SHOWN_AT_EACH_END) {
        return {count, head, tail: []};
    }
    const tail = [];
    for (let i = count - SHOWN_AT_EACH_END; i < count; ++i) {
        tail.push(last[i % SHOWN_AT_EACH_END]);
    }
    return {count, head: head.slice(0, SHOWN_AT_EACH_END), tail};
}

function hex(buffer) {
    return Array.from(new Uint8Array(buffer), (b) => b.toString(16).padStart(2, '0')).join('');
}

async function postHashes(id, name, bytes) {
    const hashes = {};
    if (self.crypto && crypto.subtle) {
        for (const algorithm of HASHES) {
            hashes[algorithm] = hex(await crypto.subtle.digest(algorithm, bytes));
        }
    }
    self.postMessage({id, type: 'hashes', name, hashes});
}

async function bytesOf(file) {
    return file instanceof Blob ? new Uint8Array(await file.arrayBuffer()) : file;
}

async function run(id, program, args, given) {
    // Files come as the user's File objects or as bytes; either way the copy made here is this
    // worker's own, and the run may keep it.
    const files = {};
    for (const [name, file] of Object.entries(given)) {
        files[name] = await bytesOf(file);
    }
    const result = await romtools.run(program, args, files, {
        handOver: true,
        onOutput: (stdout) => self.postMessage({id, type: 'output', line: lastLine(stdout)}),
    });
    // The written files go to the page; this worker hashes copies of them afterwards.
    const copies = Object.entries(result.files).map(([name, bytes]) => [name, bytes.slice()]);
    const buffers = [result.stdout.buffer, ...Object.values(result.files).map((f) => f.buffer)];
    self.postMessage({id, type: 'done', result, lines: linesOf(result.stdout)}, buffers);
    for (const [name, bytes] of copies) {
        await postHashes(id, name, bytes);
    }
}

self.onmessage = async (event) => {
    const request = event.data;
    try {
        if (request.kind === 'hash') {
            await postHashes(request.id, request.name, await bytesOf(request.file));
            self.postMessage({id: request.id, type: 'done'});
        } else {
            await run(request.id, request.program, request.args, request.files);
        }
    } catch (error) {
        self.postMessage({id: request.id, type: 'failed', message: String(error && error.message || error)});
    }
};
