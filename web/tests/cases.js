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
    copy[offset] ^= 0x5A;
    return copy;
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
        const files = {
            'brontal.bin': read('brontal.bin'),
            'quendrell-1.cap': read('quendrell-1.cap'),
            'quendrell-2.cap': read('quendrell-2.cap'),
        };
        const joined = runNative('blokjoin', ['quendrell-1.cap', 'quendrell-2.cap', 'quendrell.bin'], files);
        files['quendrell.bin'] = joined.files['quendrell.bin'];
        const unpacked = runNative('quendrell-romtest', ['quendrell.bin', 'u.bin'], files);
        files['quendrell-unpacked.bin'] = unpacked.files['u.bin'];
        // The checksum byte of the third block.
        files['bad-checksum.cap'] = withByteChanged(files['quendrell-1.cap'], 2 * 132 + 131);
        // What a real sender leaves at the end of a recording: 0x04, repeated, and a line end.
        files['eot.cap'] = concat(files['quendrell-1.cap'], [0x04, 0x04, 0x0D, 0x0A]);
        // A name in another script: upper-cased in ASCII letters only, the rest as typed.
        files['κεφάλαιο-1.cap'] = files['quendrell-1.cap'];
        files['short.bin'] = files['quendrell.bin'].subarray(0, files['quendrell.bin'].length - 100);
        files['bad-crc.bin'] = withByteChanged(files['quendrell.bin'], 1000);
        files['brontal-bad.bin'] = withByteChanged(files['brontal.bin'], 0x8000);
        return files;
    } finally {
        fs.rmSync(folder, {recursive: true, force: true});
    }
}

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
    const given = {};
    for (const name of args) {
        if (name in files) {
            given[name] = files[name];
        }
    }
    return given;
}

module.exports = {makeFiles, RUNS, filesOf, concat};
