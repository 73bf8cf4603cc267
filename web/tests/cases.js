// The files that the web tests run the programs on, and the runs: the quick start's samples
// (made by the native make-samples) and damaged copies of them, each damage one that users meet.
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const {spawnSync} = require('child_process');
const {nativeBin, runNative} = require('./native');

function withByteChanged(bytes, offset) {
    const copy = new Uint8Array(bytes);
    copy[offset] ^= 0x5a;
    return copy;
}

// The capture with its last block's data changed so that the block's checksum is `checksum`.
function withLastChecksum(capture, checksum) {
    const copy = new Uint8Array(capture);
    const last = copy.length - 132;
    copy[last + 3] = (copy[last + 3] + checksum - copy[last + 131] + 256) & 0xff;
    copy[last + 131] = checksum;
    return copy;
}

// A bare capture of `count` good blocks of zeros, numbered from 1.
function blocks(count) {
    const capture = new Uint8Array(132 * count);
    for (let i = 0; i < count; ++i) {
        const number = (i + 1) & 0xff;
        capture.set([0x01, number, 0xff - number], 132 * i);
    }
    return capture;
}

function concat(...parts) {
    return new Uint8Array(Buffer.concat(parts.map((p) => Buffer.from(p))));
}

// name -> bytes
function makeFiles() {
    const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'romtools-samples-'));
    try {
        const made = spawnSync(path.join(nativeBin(), 'make-samples'), [folder]);
        if (made.status !== 0) {
            throw new Error(`make-samples failed: ${made.stderr}`);
        }
        const read = (name) => new Uint8Array(fs.readFileSync(path.join(folder, name)));
        // Names are data: no prototype, so that "__proto__" is a file like any other.
        const files = Object.create(null);
        files['brontal.bin'] = read('brontal.bin');
        files['quendrell-1.cap'] = read('quendrell-1.cap');
        files['quendrell-2.cap'] = read('quendrell-2.cap');
        const joined = runNative(
            'blokjoin',
            ['quendrell-1.cap', 'quendrell-2.cap', 'quendrell.bin'],
            files,
        );
        files['quendrell.bin'] = joined.files['quendrell.bin'];
        const unpacked = runNative('quendrell-romtest', ['quendrell.bin', 'u.bin'], files);
        files['quendrell-unpacked.bin'] = unpacked.files['u.bin'];
        // The checksum byte of the third block.
        files['bad-checksum.cap'] = withByteChanged(files['quendrell-1.cap'], 2 * 132 + 131);
        // What a real sender leaves at the end of a recording: 0x04, repeated, and a line end.
        files['eot.cap'] = concat(files['quendrell-1.cap'], [0x04, 0x04, 0x0d, 0x0a]);
        // A name in another script: upper-cased in ASCII letters only, the rest as typed.
        files['κεφάλαιο-1.cap'] = files['quendrell-1.cap'];
        files['short.bin'] = files['quendrell.bin'].subarray(
            0,
            files['quendrell.bin'].length - 100,
        );
        files['bad-crc.bin'] = withByteChanged(files['quendrell.bin'], 1000);
        files['brontal-bad.bin'] = withByteChanged(files['brontal.bin'], 0x8000);
        // A capture whose last block's checksum byte is 0x04, as one in 256 is, followed by one
        // that really ends with the sender's 0x04 and a line end.
        files['checksum-04.cap'] = withLastChecksum(files['quendrell-1.cap'], 0x04);
        files['eot-2.cap'] = concat(files['quendrell-2.cap'].subarray(13), [0x04, 0x0d, 0x0a]);
        // 1,000 blocks: a thousand lines of output, more than a page of them.
        files['long.cap'] = blocks(1000);
        // A 2 MiB image, which blokjoin writes in several pieces: the page keeps it in the room
        // its worker wrote ahead.
        files['two-mib.cap'] = blocks(16384);
        // An image whose tester's unpacked copy gets a name too long for a file system:
        // 250 bytes, and "-unpacked.bin" after its stem.
        files[LONG_IMAGE] = files['quendrell.bin'];
        // Names with a line feed or a carriage return, which blokjoin prints as they are: one
        // that is no recording, one that ends as a sender leaves it.
        files['a\nb.cap'] = new Uint8Array(Buffer.from('not a recording\n'));
        files['b.cap'] = concat(files['quendrell-1.cap'], [0x04, 0x0d, 0x0a]);
        files['eot\r.cap'] = files['eot.cap'];
        // Names that a plain object would take for its own properties.
        files['constructor'] = files['quendrell-1.cap'];
        files['__proto__'] = files['quendrell-2.cap'];
        files['toString'] = files['quendrell-1.cap'];
        files['hasOwnProperty'] = files['quendrell-2.cap'];
        return files;
    } finally {
        fs.rmSync(folder, {recursive: true, force: true});
    }
}

const LONG_IMAGE = `${'i'.repeat(246)}.bin`;

// [program, args]: each run gets the files it names that exist.
const RUNS = [
    ['blokjoin', ['quendrell-1.cap', 'quendrell-2.cap', 'joined.bin']],
    ['blokjoin', ['bad-checksum.cap', 'quendrell-2.cap', 'joined.bin']],
    ['blokjoin', ['eot.cap', 'quendrell-2.cap', 'joined.bin']],
    ['blokjoin', ['quendrell-1.cap', 'quendrell-1.cap', 'quendrell-1.cap', 'joined.bin']],
    ['blokjoin', ['quendrell-1.cap', 'quendrell-2.cap']],
    ['blokjoin', ['missing.cap', 'joined.bin']],
    ['blokjoin', ['κεφάλαιο-1.cap', 'Ωmega.bin']],
    ['blokjoin', ['quendrell-1.cap']],
    ['blokjoin', []],
    ['blokjoin', ['constructor', '__proto__', 'toString']],
    ['blokjoin', ['hasOwnProperty', 'toString', '__proto__']],
    ['blokjoin', ['checksum-04.cap', 'eot-2.cap', 'joined.bin']],
    // A file system takes a name of 255 bytes, not one of 256, counted in bytes.
    ['blokjoin', ['quendrell-1.cap', 'quendrell-2.cap', 'j'.repeat(255)]],
    ['blokjoin', ['quendrell-1.cap', 'quendrell-2.cap', 'j'.repeat(256)]],
    ['blokjoin', ['quendrell-1.cap', 'quendrell-2.cap', 'Ω'.repeat(128)]],
    ['blokjoin', ['quendrell-1.cap', `${'d/'.repeat(2048)}rom.bin`]],
    ['quendrell-romtest', [LONG_IMAGE, `${'i'.repeat(246)}-unpacked.bin`]],
    ['quendrell-romtest', ['quendrell.bin', 'unpacked.bin']],
    ['quendrell-romtest', ['quendrell-unpacked.bin']],
    ['quendrell-romtest', ['bad-crc.bin', 'unpacked.bin']],
    ['quendrell-romtest', ['short.bin', 'unpacked.bin']],
    ['quendrell-romtest', ['brontal.bin', 'unpacked.bin']],
    ['quendrell-romtest', ['quendrell.bin', 'quendrell.bin']],
    ['quendrell-romtest', ['missing.bin']],
    ['quendrell-romtest', []],
    ['brontal-romtest', ['brontal.bin', 'unpacked.bin']],
    ['brontal-romtest', ['brontal.bin', 'brontal.bin']],
    ['brontal-romtest', ['brontal-bad.bin', 'unpacked.bin']],
    ['brontal-romtest', ['quendrell.bin']],
    ['brontal-romtest', ['a', 'b', 'c']],
];

function filesOf(files, args) {
    const given = Object.create(null);
    for (const name of args) {
        if (name in files) {
            given[name] = files[name];
        }
    }
    return given;
}

// Names given in this order, and the order "Sort by name" gives them in every engine.
const SORTED_NAMES = {
    given: [
        'part2.cap',
        'part10.cap',
        'Part3.cap',
        'part1.cap',
        'Ωpart.cap',
        'éa.cap',
        'Zeta.cap',
        'zeta.cap',
        'a.cap',
        'part02.cap',
    ],
    sorted: [
        'a.cap',
        'éa.cap',
        'part1.cap',
        'part2.cap',
        'part02.cap',
        'Part3.cap',
        'part10.cap',
        'zeta.cap',
        'Zeta.cap',
        'Ωpart.cap',
    ],
};

module.exports = {makeFiles, RUNS, filesOf, concat, blocks, LONG_IMAGE, SORTED_NAMES};
