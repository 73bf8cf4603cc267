// The page's rules that need no browser: which tester fits an image's length, where the bytes
// after a capture's last whole block begin, the lines of an output, whether two files are one,
// and the names of files (whether a name is a plain one is the runner's rule, runner.js).
// Imported by the page, by its worker and, under Node, by their tests.

// A capture is a run of 132-byte blocks, each starting with SOH (0x01), from its first
// byte, or from byte 13 when it is wrapped in an object file whose header begins with
// this text.
const BLOCK = 132;
const SOH = 0x01;
const WRAPPED_MAGIC = [...'HPHP48-'].map((c) => c.charCodeAt(0));
const WRAPPED_FIRST_BLOCK = 13;
// What a sender leaves after the last block: end of transmission, and line ends.
const TRAILING = new Set([0x04, 0x0d, 0x0a]);

// Memory for what a join of captures of these sizes gives at most: the image, 128 bytes for
// each whole block they can hold, and blokjoin's output, a line for each block ("Checking
// Address " and up to nine digits) and a few lines more.
const IMAGE_PER_BLOCK = 128;
const OUTPUT_PER_BLOCK = 30;
const OUTPUT_BESIDES = 4096;

/** @param {number[]} sizes */
function joinMemory(sizes) {
    const blocks = sizes.reduce((sum, size) => sum + Math.floor(size / BLOCK), 0);
    return {
        image: blocks * IMAGE_PER_BLOCK,
        output: blocks * OUTPUT_PER_BLOCK + OUTPUT_BESIDES,
    };
}

// How much of a file the page reads. A capture of 4 GiB or more is read only to its first
// 64 MiB, far more than the blocks of any ROM fill: blokjoin reads a capture as it comes,
// and stops at the first block that is not whole, which in such a file comes early. An
// image of 1 GiB or more, which no ROM comes near and a program built to WebAssembly
// cannot hold from 2 GiB, is read only to its first byte of 0x10 or more, as the testers
// read it to tell its form before they refuse it by its length; from 4 GiB they refuse it
// unread.
const CAPTURE_IN_PART_FROM = 2 ** 32;
const CAPTURE_PART = 64 << 20;
const IMAGE_FORM_ONLY_FROM = 2 ** 30;
const IMAGE_UNREAD_FROM = 2 ** 32;

// The bytes of a capture of that size that the page reads.
/** @param {number} size */
function captureRead(size) {
    return size >= CAPTURE_IN_PART_FROM ? CAPTURE_PART : size;
}

// How the page reads an image of that size: 'whole', 'form' or 'unread'.
/** @param {number} size */
function imageRead(size) {
    if (size >= IMAGE_UNREAD_FROM) {
        return 'unread';
    }
    return size >= IMAGE_FORM_ONLY_FROM ? 'form' : 'whole';
}

/** @param {Uint8Array} bytes */
function firstBlockAt(bytes) {
    const wrapped =
        bytes.length >= WRAPPED_FIRST_BLOCK && WRAPPED_MAGIC.every((c, i) => bytes[i] === c);
    return wrapped ? WRAPPED_FIRST_BLOCK : 0;
}

// The length of a capture without the bytes after its last whole block, when there are
// some and every one of them is 0x04, CR or LF; otherwise -1. A byte inside a block is
// never left out, whatever its value.
/** @param {Uint8Array} bytes */
function lengthWithoutTrailer(bytes) {
    let end = firstBlockAt(bytes);
    while (end + BLOCK <= bytes.length && bytes[end] === SOH) {
        end += BLOCK;
    }
    if (end === bytes.length) {
        return -1;
    }
    for (let i = end; i < bytes.length; ++i) {
        if (!TRAILING.has(bytes[i])) {
            return -1;
        }
    }
    return end;
}

// Lengths in nibbles that each tester knows.
/** @type {[string, number[]][]} */
const TESTERS = [
    ['brontal-romtest', [0x20000, 0x40000]],
    ['quendrell-romtest', [0x8000, 0x20000, 0x30000, 0x40000]],
];

// A file with any byte of 0x10 or more holds two nibbles a byte.
/** @param {Uint8Array} bytes */
function isPacked(bytes) {
    return firstHighAt(bytes) >= 0;
}

// Where the first byte of 0x10 or more is, or -1.
/** @param {Uint8Array} bytes */
function firstHighAt(bytes) {
    for (let i = 0; i < bytes.length; ++i) {
        if (bytes[i] >= 0x10) {
            return i;
        }
    }
    return -1;
}

// The testers that know an image of that many nibbles: [] when none does.
/** @param {number} nibbles */
function testersFor(nibbles) {
    return TESTERS.filter(([, lengths]) => lengths.includes(nibbles)).map(([tester]) => tester);
}

const ALL_TESTERS = TESTERS.map(([tester]) => tester);

const NEWLINE = 10;

// The byte ranges [start, end) of the output's lines to show at once, newlines left out:
// all of them, or the first and last `atEachEnd` when there are more than three times as
// many. Found from both ends, so that a long output costs no more than a short one; its
// `count` is then null, left for countLines.
/**
 * @param {Uint8Array} stdout
 * @param {number} atEachEnd
 * @returns {{count: number | null, head: [number, number][], tail: [number, number][]}}
 */
function linesToShow(stdout, atEachEnd) {
    /** @type {[number, number][]} */
    const head = [];
    let start = 0;
    while (start < stdout.length && head.length < 3 * atEachEnd) {
        const newline = stdout.indexOf(NEWLINE, start);
        const end = newline < 0 ? stdout.length : newline;
        head.push([start, end]);
        start = end + 1;
    }
    if (start >= stdout.length) {
        return {count: head.length, head, tail: []};
    }
    /** @type {[number, number][]} */
    const tail = [];
    let end = stdout[stdout.length - 1] === NEWLINE ? stdout.length - 1 : stdout.length;
    while (tail.length < atEachEnd) {
        const lineStart = stdout.lastIndexOf(NEWLINE, end - 1) + 1;
        tail.unshift([lineStart, end]);
        end = lineStart - 1;
    }
    return {count: null, head: head.slice(0, atEachEnd), tail};
}

// Where each line of the output starts, and the end of the last: line i is
// [starts[i], starts[i + 1] - 1), its newline left out.
/** @param {Uint8Array} stdout */
function lineStarts(stdout) {
    let count = 0;
    for (let at = stdout.indexOf(NEWLINE); at >= 0; at = stdout.indexOf(NEWLINE, at + 1)) {
        ++count;
    }
    const unended = stdout.length > 0 && stdout[stdout.length - 1] !== NEWLINE;
    const starts = new Float64Array(count + (unended ? 1 : 0) + 1);
    let line = 1;
    for (let at = stdout.indexOf(NEWLINE); at >= 0; at = stdout.indexOf(NEWLINE, at + 1)) {
        starts[line++] = at + 1;
    }
    if (unended) {
        starts[line] = stdout.length + 1;
    }
    return starts;
}

const decoder = new TextDecoder();

// The last whole line of an output, without its newline: '' before the first.
/** @param {Uint8Array} stdout */
function lastLine(stdout) {
    const end = stdout.lastIndexOf(NEWLINE);
    if (end < 0) {
        return '';
    }
    return decoder.decode(stdout.subarray(stdout.lastIndexOf(NEWLINE, end - 1) + 1, end));
}

// Up to `count` lines of an output from line `from`, as text; `starts` as lineStarts gives.
/**
 * @param {Uint8Array} stdout
 * @param {ArrayLike<number>} starts
 * @param {number} from
 * @param {number} count
 */
function linesOf(stdout, starts, from, count) {
    const lines = [];
    for (let line = from; line < Math.min(from + count, starts.length - 1); ++line) {
        lines.push(decoder.decode(stdout.subarray(starts[line], starts[line + 1] - 1)));
    }
    return lines;
}

// Whether two files hold the same bytes: compared four at a time where both start on such a
// boundary, since a capture picked twice may be hundreds of megabytes.
/** @param {Uint8Array} a @param {Uint8Array} b */
function sameBytes(a, b) {
    if (a.length !== b.length) {
        return false;
    }
    let from = 0;
    if (a.byteOffset % 4 === 0 && b.byteOffset % 4 === 0) {
        // Divided, not shifted: a shift works in 32 bits, and from 2 GiB on would give a
        // negative count.
        const words = Math.floor(a.length / 4);
        /** @param {Uint8Array} bytes */
        const wordsOf = (bytes) => new Int32Array(bytes.buffer, bytes.byteOffset, words);
        const [x, y] = [wordsOf(a), wordsOf(b)];
        for (let i = 0; i < words; ++i) {
            if (x[i] !== y[i]) {
                return false;
            }
        }
        from = words * 4;
    }
    for (let i = from; i < a.length; ++i) {
        if (a[i] !== b[i]) {
            return false;
        }
    }
    return true;
}

// The most bytes a part of a name takes in a Linux file system, as the runner's working
// folder has it: a capture of a longer name could not be given to a join.
const NAME_MAX_BYTES = 255;

// What is wrong with a name the user gives a file, or null: 'empty', 'not-plain' (".",
// "..", or a "/" or NUL in it: a folder's name, not a file's) or 'too-long' (over
// NAME_MAX_BYTES in UTF-8, as the file system counts it).
/** @param {string} name */
function nameProblem(name) {
    if (name === '') {
        return 'empty';
    }
    if (name === '.' || name === '..' || name.includes('/') || name.includes('\0')) {
        return 'not-plain';
    }
    return new TextEncoder().encode(name).length > NAME_MAX_BYTES ? 'too-long' : null;
}

// The name under which a tester's unpacked copy of the image is saved.
/** @param {string} name */
function unpackedName(name) {
    const dot = name.lastIndexOf('.');
    return `${dot > 0 ? name.slice(0, dot) : name}-unpacked.bin`;
}

// The name under which a program's whole output is saved.
/** @param {string} program */
function outputName(program) {
    return `${program}-output.txt`;
}

// The index in `names` (the captures in the order given) of the capture that blokjoin was
// reading when it ended, from the names it opened in order (see the runner's `opened`):
// it opens each capture as it comes to it, and one given twice twice. -1 when it opened
// none of them.
/** @param {string[]} opened @param {string[]} names */
function captureStoppedAt(opened, names) {
    const captures = new Set(names);
    const count = opened.filter((name) => captures.has(name)).length;
    return Math.min(count, names.length) - 1;
}

// Whether two files given under one name are one: the same kept file, or two folders, or two
// files of one length whose bytes `sameBytes` finds equal (asked only then). A folder and a
// file never are, whatever the file's length: a folder has no bytes to compare.
/**
 * @template {{store: number | null, size: number, folder?: boolean}} F
 * @param {F} a
 * @param {F} b
 * @param {(a: F, b: F) => boolean | Promise<boolean>} sameBytes
 * @returns {Promise<boolean>}
 */
async function sameFile(a, b, sameBytes) {
    if (Boolean(a.folder) || Boolean(b.folder)) {
        return Boolean(a.folder) && Boolean(b.folder);
    }
    return a.store === b.store || (a.size === b.size && sameBytes(a, b));
}

// The files of a run by name, from a list of [name, file] in the order given: a name given
// twice stands for one file when `same(a, b)` says so (blokjoin then reads it twice);
// otherwise the answer is {clash: name}.
/**
 * @template F
 * @param {Iterable<[string, F]>} named
 * @param {(a: F, b: F) => boolean | Promise<boolean>} same
 * @returns {Promise<{clash: string, files?: undefined} | {clash?: undefined, files: Map<string, F>}>}
 */
async function filesByName(named, same) {
    /** @type {Map<string, F>} */
    const files = new Map();
    for (const [name, file] of named) {
        if (files.has(name) && !(await same(/** @type {F} */ (files.get(name)), file))) {
            return {clash: name};
        }
        files.set(name, file);
    }
    return {files};
}

export {
    captureRead,
    imageRead,
    CAPTURE_PART,
    joinMemory,
    lengthWithoutTrailer,
    isPacked,
    firstHighAt,
    testersFor,
    ALL_TESTERS,
    linesToShow,
    lineStarts,
    lastLine,
    linesOf,
    sameBytes,
    unpackedName,
    outputName,
    NAME_MAX_BYTES,
    nameProblem,
    captureStoppedAt,
    sameFile,
    filesByName,
};
