// The page's rules under Node, each with its table of cases.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const rules = require('../src/rules/rules.js');
const {isPlainName} = require('../src/worker/runner.js');

const SOH = 0x01;

// A capture of `count` blocks; `last` sets the last block's checksum byte.
function capture(count, {last, header = []} = {}) {
    const bytes = new Uint8Array(header.length + 132 * count);
    bytes.set(header);
    for (let i = 0; i < count; ++i) {
        bytes.set([SOH, i + 1, 0xfe - i], header.length + 132 * i);
    }
    if (last !== undefined) {
        bytes[bytes.length - 1] = last;
    }
    return bytes;
}

function withTail(bytes, tail) {
    const joined = new Uint8Array(bytes.length + tail.length);
    joined.set(bytes);
    joined.set(tail, bytes.length);
    return joined;
}

const WRAPPED = [...'HPHP48-'].map((c) => c.charCodeAt(0)).concat([0, 0x2c, 0x2a, 0x0d, 0x08, 0]);

test('the trim offer: only bytes after the last whole block, all 0x04, CR or LF', () => {
    for (const [what, bytes, expected] of [
        ['end of transmission after two blocks', withTail(capture(2), [0x04]), 264],
        ['repeated, with a line end', withTail(capture(2), [0x04, 0x04, 0x0d, 0x0a]), 264],
        ['line ends alone', withTail(capture(1), [0x0d, 0x0a]), 132],
        ['a last checksum of 0x04 and nothing after it', capture(2, {last: 0x04}), -1],
        [
            'a last checksum of 0x04, then end of transmission',
            withTail(capture(2, {last: 0x04}), [0x04]),
            264,
        ],
        ['nothing after the last block', capture(3), -1],
        ['another byte among the trailing ones', withTail(capture(2), [0x04, 0x1a]), -1],
        ['a block cut short', withTail(capture(2), [SOH, 3, 0xfc, 0x04]), -1],
        ['end of transmission alone', new Uint8Array([0x04]), 0],
        ['an empty capture', new Uint8Array(0), -1],
        ['a wrapped capture', withTail(capture(1, {header: WRAPPED}), [0x04]), 13 + 132],
        ['a block that does not start with SOH', withTail(capture(1), [0x02, ...capture(1)]), -1],
    ]) {
        assert.strictEqual(rules.lengthWithoutTrailer(bytes), expected, what);
    }
});

test("memory for a join's image and output: 128 and 30 bytes for each whole block, and 4 KiB", () => {
    for (const [what, sizes, image, output] of [
        ['no captures', [], 0, 4096],
        ['one block', [132], 128, 4126],
        ['less than a block', [131], 0, 4096],
        ['a wrapped capture of two blocks', [13 + 264], 256, 4156],
        ['two captures, the first with a part block', [264 + 100, 132], 384, 4186],
        ['a 64 MiB image', [132 * 524288], 1 << 26, 30 * 524288 + 4096],
    ]) {
        assert.deepStrictEqual(rules.joinMemory(sizes), {image, output}, what);
    }
});

test('which tester knows an image of that many nibbles', () => {
    for (const [nibbles, expected] of [
        [0x8000, ['quendrell-romtest']],
        [0x20000, ['brontal-romtest', 'quendrell-romtest']],
        [0x30000, ['quendrell-romtest']],
        [0x40000, ['brontal-romtest', 'quendrell-romtest']],
        [0x10000, []],
        [0, []],
    ]) {
        assert.deepStrictEqual(rules.testersFor(nibbles), expected, nibbles.toString(16));
    }
    assert.deepStrictEqual(rules.ALL_TESTERS, ['brontal-romtest', 'quendrell-romtest']);
    for (const [bytes, packed] of [
        [[0x01, 0x0f, 0x00], false],
        [[0x01, 0x10], true],
        [[], false],
    ]) {
        assert.strictEqual(rules.isPacked(new Uint8Array(bytes)), packed, bytes.join(' '));
    }
    for (const [bytes, at] of [
        [[0x01, 0x0f, 0x00], -1],
        [[0x10], 0],
        [[0x00, 0x0f, 0xff, 0x10], 2],
        [[], -1],
    ]) {
        assert.strictEqual(rules.firstHighAt(new Uint8Array(bytes)), at, bytes.join(' '));
    }
});

test('how much of a file the page reads: a capture from 4 GiB its first 64 MiB, an image from 1 GiB its form', () => {
    for (const [size, read] of [
        [0, 0],
        [2 ** 32 - 1, 2 ** 32 - 1],
        [2 ** 32, 64 << 20],
        [5 * 2 ** 30, 64 << 20],
    ]) {
        assert.strictEqual(rules.captureRead(size), read, String(size));
    }
    for (const [size, read] of [
        [0, 'whole'],
        [2 ** 30 - 1, 'whole'],
        [2 ** 30, 'form'],
        [2 ** 31, 'form'],
        [2 ** 32 - 1, 'form'],
        [2 ** 32, 'unread'],
    ]) {
        assert.strictEqual(rules.imageRead(size), read, String(size));
    }
});

function text(stdout, ranges) {
    return ranges.map(([start, end]) => Buffer.from(stdout.subarray(start, end)).toString());
}

test('the lines shown at once, and where every line starts', () => {
    const numbered = (count, end = '\n') =>
        new Uint8Array(
            Buffer.from(Array.from({length: count}, (_, i) => `line ${i + 1}`).join('\n') + end),
        );
    for (const [what, stdout, head, tail, count] of [
        ['nothing', new Uint8Array(0), [], [], 0],
        ['one line', numbered(1), ['line 1'], [], 1],
        ['without a last newline', numbered(2, ''), ['line 1', 'line 2'], [], 2],
        ['an empty line', new Uint8Array(Buffer.from('a\n\nb\n')), ['a', '', 'b'], [], 3],
        [
            'three times as many as at each end',
            numbered(6),
            ['line 1', 'line 2', 'line 3', 'line 4', 'line 5', 'line 6'],
            [],
            6,
        ],
        ['more: both ends', numbered(7), ['line 1', 'line 2'], ['line 6', 'line 7'], null],
        [
            'more, without a last newline',
            numbered(9, ''),
            ['line 1', 'line 2'],
            ['line 8', 'line 9'],
            null,
        ],
    ]) {
        const shown = rules.linesToShow(stdout, 2);
        assert.deepStrictEqual(text(stdout, shown.head), head, what);
        assert.deepStrictEqual(text(stdout, shown.tail), tail, what);
        assert.strictEqual(shown.count, count, what);
        const starts = rules.lineStarts(stdout);
        const lines = Buffer.from(stdout).toString().replace(/\n$/, '');
        const expected = stdout.length ? lines.split('\n') : [];
        assert.deepStrictEqual(
            Array.from({length: starts.length - 1}, (_, i) =>
                Buffer.from(stdout.subarray(starts[i], starts[i + 1] - 1)).toString(),
            ),
            expected,
            what,
        );
    }
});

test('names of files', () => {
    for (const [name, plain] of [
        ['rom.bin', true],
        ['Ωmega.bin', true],
        ['__proto__', true],
        ['', false],
        ['.', false],
        ['..', false],
        ['images/rom.bin', false],
        // A Linux file system takes a backslash as part of a name.
        ['images\\rom.bin', true],
        ['a\0b', false],
    ]) {
        assert.strictEqual(isPlainName(name), plain, JSON.stringify(name));
    }
    for (const [name, unpacked] of [
        ['rom.bin', 'rom-unpacked.bin'],
        ['rom', 'rom-unpacked.bin'],
        ['.rom', '.rom-unpacked.bin'],
        ['a.b.bin', 'a.b-unpacked.bin'],
        ['__proto__', '__proto__-unpacked.bin'],
    ]) {
        assert.strictEqual(rules.unpackedName(name), unpacked, name);
    }
    assert.strictEqual(rules.outputName('blokjoin'), 'blokjoin-output.txt');
    for (const [opened, names, expected] of [
        [['rom.bin', 'a.cap', 'b.cap'], ['a.cap', 'b.cap', 'c.cap'], 1],
        [['rom.bin', 'a.cap', 'a.cap'], ['a.cap', 'a.cap'], 1],
        [['rom.bin', 'a\nb.cap'], ['a\nb.cap', 'b.cap'], 0],
        [['rom.bin'], ['a.cap'], -1],
        [[], [], -1],
        [['__proto__', 'constructor'], ['constructor', '__proto__'], 1],
    ]) {
        assert.strictEqual(rules.captureStoppedAt(opened, names), expected, opened.join(' '));
    }
});

test('what is wrong with a name given to a file: a file system takes 255 bytes of UTF-8', () => {
    for (const [name, problem] of [
        ['capture-1.cap', null],
        ['__proto__', null],
        ['', 'empty'],
        ['.', 'not-plain'],
        ['..', 'not-plain'],
        ['rom/part1.cap', 'not-plain'],
        ['a\0b', 'not-plain'],
        ['x'.repeat(255), null],
        ['x'.repeat(256), 'too-long'],
        // Counted in bytes, not characters: é is two bytes, € three.
        ['é'.repeat(127), null],
        ['é'.repeat(128), 'too-long'],
        ['€'.repeat(85), null],
        ['€'.repeat(85) + 'x', 'too-long'],
    ]) {
        assert.strictEqual(rules.nameProblem(name), problem, `${name.length} ${name.slice(0, 9)}`);
    }
});

test('a name given twice is one file when its bytes are the same, and a clash otherwise', async () => {
    const same = async (a, b) => a === b;
    for (const [named, expected] of [
        [
            [
                ['a', 1],
                ['b', 2],
            ],
            {
                files: [
                    ['a', 1],
                    ['b', 2],
                ],
            },
        ],
        [
            [
                ['a', 1],
                ['a', 1],
            ],
            {files: [['a', 1]]},
        ],
        [
            [
                ['a', 1],
                ['b', 2],
                ['a', 3],
            ],
            {clash: 'a'},
        ],
        [
            [
                ['constructor', 1],
                ['__proto__', 2],
                ['toString', 3],
                ['hasOwnProperty', 4],
            ],
            {
                files: [
                    ['constructor', 1],
                    ['__proto__', 2],
                    ['toString', 3],
                    ['hasOwnProperty', 4],
                ],
            },
        ],
    ]) {
        const found = await rules.filesByName(named, same);
        assert.deepStrictEqual(found.files ? {files: [...found.files]} : found, expected);
    }
});

test('two files of one name are one only when both are folders, or the same bytes', async () => {
    const folder = {store: null, size: 0, folder: true};
    const empty = {store: 7, size: 0};
    // Each file's bytes by its number; the comparison of bytes is asked only of two files.
    const bytes = new Map([
        [7, []],
        [8, []],
        [9, [1, 2]],
        [10, [1, 3]],
        [11, [1, 2]],
    ]);
    for (const [a, b, expected] of [
        [folder, {...folder}, true],
        // A folder and an empty file: no bytes to compare, and not one file.
        [folder, empty, false],
        [empty, folder, false],
        [empty, empty, true],
        [empty, {store: 8, size: 0}, true],
        [{store: 9, size: 2}, {store: 11, size: 2}, true],
        [{store: 9, size: 2}, {store: 10, size: 2}, false],
        [{store: 9, size: 2}, {store: 8, size: 0}, false],
    ]) {
        const asked = [];
        const same = await rules.sameFile(a, b, (x, y) => {
            asked.push([x, y]);
            assert.ok(!x.folder && !y.folder, 'only files have bytes to compare');
            return String(bytes.get(x.store)) === String(bytes.get(y.store));
        });
        assert.strictEqual(same, expected, `${JSON.stringify(a)} ${JSON.stringify(b)}`);
        assert.ok(asked.length <= 1);
    }
});

test('two files are one when every byte is the same, wherever they start', () => {
    // Eight bytes at offset 0 and at offset 1 of one buffer, and at 4 of another: word by word
    // where both start on a four-byte boundary, byte by byte otherwise.
    const at = (offset, bytes) => {
        const buffer = new Uint8Array(offset + bytes.length);
        buffer.set(bytes, offset);
        return buffer.subarray(offset);
    };
    const eight = [1, 2, 3, 4, 5, 6, 7, 8];
    for (let length = 0; length <= 7; ++length) {
        const bytes = eight.slice(0, length);
        for (const [a, b] of [
            [0, 0],
            [0, 1],
            [1, 3],
            [4, 0],
        ]) {
            assert.strictEqual(
                rules.sameBytes(at(a, bytes), at(b, bytes)),
                true,
                `${length} ${a} ${b}`,
            );
            if (length > 0) {
                const last = bytes.slice();
                last[length - 1] ^= 0x80;
                assert.strictEqual(
                    rules.sameBytes(at(a, bytes), at(b, last)),
                    false,
                    `${length} ${a} ${b} last`,
                );
                const first = bytes.slice();
                first[0] ^= 1;
                assert.strictEqual(
                    rules.sameBytes(at(a, bytes), at(b, first)),
                    false,
                    `${length} ${a} ${b} first`,
                );
            }
        }
    }
    assert.strictEqual(rules.sameBytes(at(0, eight), at(0, eight.slice(0, 7))), false, 'lengths');
});

test('two files of 2 GiB or more are compared whole', () => {
    // One buffer, two views four bytes apart: both start on a word, and only the last byte
    // differs. The zeros are never written, so the memory stays the system's zero page.
    const length = 2 ** 31 + 8;
    const big = new Uint8Array(length + 4);
    const [a, b] = [big.subarray(0, length), big.subarray(4, length + 4)];
    assert.strictEqual(rules.sameBytes(a, b), true);
    big[length + 3] = 1;
    assert.strictEqual(rules.sameBytes(a, b), false);
});

test("an output's last whole line, and a page of its lines", () => {
    const bytes = (text) => new Uint8Array(Buffer.from(text));
    for (const [stdout, last] of [
        ['', ''],
        ['no newline yet', ''],
        ['one\n', 'one'],
        ['one\ntwo\n', 'two'],
        ['one\ntwo\nthr', 'two'],
        ['\n', ''],
        ['Ωmega\n', 'Ωmega'],
    ]) {
        assert.strictEqual(rules.lastLine(bytes(stdout)), last, JSON.stringify(stdout));
    }
    const stdout = bytes('a\nbb\n\nccc\nd');
    const starts = rules.lineStarts(stdout);
    for (const [from, count, lines] of [
        [0, 2, ['a', 'bb']],
        [1, 3, ['bb', '', 'ccc']],
        [3, 5, ['ccc', 'd']],
        [5, 2, []],
        [0, 0, []],
    ]) {
        assert.deepStrictEqual(
            rules.linesOf(stdout, starts, from, count),
            lines,
            `${from} ${count}`,
        );
    }
});
