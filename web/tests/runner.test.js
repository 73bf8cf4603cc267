// The runner under Node: every run gives the bytes, status and files of the native program.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const path = require('path');
const vm = require('vm');
const {makeFiles, RUNS, filesOf, blocks, concat} = require('./cases');
const {runNative} = require('./native');

const romtools = require(path.join(process.env.ROMTOOLS_PAGE, 'romtools.js'));
const rules = require('../src/rules/rules.js');
const files = makeFiles();

function text(bytes) {
    return Buffer.from(bytes).toString('latin1');
}

function assertSameAsNative(web, native) {
    assert.strictEqual(text(web.stdout), text(native.stdout));
    assert.strictEqual(web.status, native.status);
    assert.deepStrictEqual(Object.keys(web.files).sort(), Object.keys(native.files).sort());
    for (const name of Object.keys(native.files)) {
        assert.ok(Buffer.from(web.files[name]).equals(Buffer.from(native.files[name])), name);
    }
}

for (const [program, args] of RUNS) {
    test(`${program} ${args.join(' ')}`, async () => {
        const given = filesOf(files, args);
        assertSameAsNative(
            await romtools.run(program, args, given),
            runNative(program, args, given),
        );
    });
}

// Each join again as the page's worker runs it: the captures handed over, and room written
// ahead for the image and the output, as large as rules.joinMemory says, which is never less
// than the join gives.
for (const [program, args] of RUNS.filter(([name]) => name === 'blokjoin')) {
    test(`blokjoin ${args.join(' ')}, in room written ahead`, async () => {
        const given = filesOf(files, args);
        const native = runNative(program, args, given);
        const sizes = args.filter((name) => name in given).map((name) => given[name].length);
        const room = rules.joinMemory(sizes);
        const made = Object.values(native.files).map((bytes) => bytes.length);
        assert.ok(made.every((length) => length <= room.image));
        assert.ok(native.stdout.length <= room.output);
        const web = await romtools.run(program, args, given, {
            handOver: true,
            fileRoom: new Uint8Array(room.image),
            outputRoom: new Uint8Array(room.output),
        });
        assertSameAsNative(web, native);
    });
}

test('a join puts its image and output in the room given where they fit, and only there', async () => {
    // An image of 8 MiB, which blokjoin writes in many pieces.
    const capture = blocks(65536);
    const native = runNative('blokjoin', ['c.cap', 'o.bin'], {'c.cap': capture});
    const image = native.files['o.bin'].length;
    const output = native.stdout.length;
    for (const [what, imageRoom, outputRoom, inRoom] of [
        ['room of just the size', image, output, true],
        [
            'room of the size joinMemory gives',
            ...Object.values(rules.joinMemory([capture.length])),
            true,
        ],
        ['room a byte too small', image - 1, output - 1, false],
        ['no room', 0, 0, false],
    ]) {
        const rooms = {fileRoom: new Uint8Array(imageRoom), outputRoom: new Uint8Array(outputRoom)};
        const web = await romtools.run('blokjoin', ['c.cap', 'o.bin'], {'c.cap': capture}, rooms);
        assertSameAsNative(web, native);
        assert.strictEqual(web.files['o.bin'].buffer === rooms.fileRoom.buffer, inRoom, what);
        assert.strictEqual(web.stdout.buffer === rooms.outputRoom.buffer, inRoom, what);
    }
});

// A join that stops early, or captures with other bytes after their blocks, give far less than
// the room given for them: kept, they must not keep the whole room with them.
test('what a join gives holds at most twice its bytes, however much room it was given', async () => {
    const capture = blocks(65536);
    const faultyAt = (block) => {
        const copy = new Uint8Array(capture);
        copy[132 * block + 131] ^= 0x55;
        return copy;
    };
    // A wrapped string of one block (5 + 2 * 132 = 269 nibbles), then 8 MiB of other bytes.
    const wrapped = concat(
        Buffer.from('HPHP48-E'),
        [0x2c, 0x2a, 0xd0, 0x10, 0x00],
        blocks(1),
        new Uint8Array(8 << 20),
    );
    for (const [what, bytes] of [
        ['a faulty first block in 8 MiB of blocks', faultyAt(0)],
        ['a faulty block a third of the way', faultyAt(21845)],
        ['a wrapped capture of one block before 8 MiB of other bytes', wrapped],
    ]) {
        const given = {'c.cap': bytes};
        const native = runNative('blokjoin', ['c.cap', 'o.bin'], given);
        const room = rules.joinMemory([bytes.length]);
        const web = await romtools.run('blokjoin', ['c.cap', 'o.bin'], given, {
            handOver: true,
            fileRoom: new Uint8Array(room.image),
            outputRoom: new Uint8Array(room.output),
        });
        assertSameAsNative(web, native);
        for (const [name, made] of [['the output', web.stdout], ...Object.entries(web.files)]) {
            const held = made.buffer.byteLength;
            assert.ok(
                held <= Math.max(2 * made.length, 1 << 16),
                `${what}: ${name} of ${made.length} bytes holds ${held}`,
            );
        }
    }
});

test('the given files are not changed, and handed-over files are used as they are', async () => {
    const given = filesOf(files, ['brontal.bin']);
    const before = Buffer.from(given['brontal.bin']);
    const run = await romtools.run('brontal-romtest', ['brontal.bin', 'brontal.bin'], given);
    assert.strictEqual(run.status, 0);
    assert.ok(Buffer.from(given['brontal.bin']).equals(before));
    const copy = new Uint8Array(files['quendrell.bin']);
    const handed = await romtools.run(
        'quendrell-romtest',
        ['q.bin'],
        {'q.bin': copy},
        {handOver: true},
    );
    assert.strictEqual(handed.status, 0);
    assert.deepStrictEqual(Object.keys(handed.files), []);
});

test('progress reaches the caller during a long join, and the last call sees all output', async () => {
    // 8 MiB of blocks: long enough to be reported on before its end.
    const capture = require('./cases').concat(...Array(64).fill(files['quendrell-1.cap']));
    const seen = [];
    const run = await romtools.run(
        'blokjoin',
        ['c.cap', 'o.bin'],
        {'c.cap': capture},
        {onOutput: (stdout) => seen.push(stdout.length)},
    );
    assert.strictEqual(seen[seen.length - 1], run.stdout.length);
    assert.ok(seen.every((length, i) => i === 0 || length >= seen[i - 1]));
});

test('a process that cannot be made fails the run instead of leaving it waiting', async () => {
    const instantiate = WebAssembly.instantiate;
    WebAssembly.instantiate = () => Promise.reject(new RangeError('out of memory'));
    try {
        await assert.rejects(romtools.run('quendrell-romtest', [], {}), /out of memory/);
    } finally {
        WebAssembly.instantiate = instantiate;
    }
    assert.strictEqual((await romtools.run('quendrell-romtest', [], {})).status, 1);
});

test('a name with a folder in it, and an unknown program, are refused', async () => {
    await assert.rejects(
        romtools.run('blokjoin', ['a/b', 'o'], {'a/b': new Uint8Array(1)}),
        /plain file name/,
    );
    await assert.rejects(romtools.run('ls', [], {}), /no program called ls/);
});

test('runs leave no handlers behind on the Node process', async () => {
    const before = ['uncaughtException', 'unhandledRejection'].map((e) => process.listenerCount(e));
    for (let i = 0; i < 12; ++i) {
        await romtools.run('quendrell-romtest', [], {});
    }
    const after = ['uncaughtException', 'unhandledRejection'].map((e) => process.listenerCount(e));
    assert.deepStrictEqual(after, before);
});

test('a run names the files the program opened, in order, once for each open', async () => {
    for (const [program, args, opened] of [
        [
            'blokjoin',
            ['quendrell-1.cap', 'bad-checksum.cap', 'quendrell-2.cap', 'j.bin'],
            ['j.bin', 'quendrell-1.cap', 'bad-checksum.cap'],
        ],
        [
            'blokjoin',
            ['quendrell-1.cap', 'quendrell-1.cap', 'j.bin'],
            ['j.bin', 'quendrell-1.cap', 'quendrell-1.cap'],
        ],
        ['blokjoin', ['missing.cap', 'j.bin'], ['j.bin']],
        ['quendrell-romtest', ['quendrell.bin', 'u.bin'], ['quendrell.bin', 'u.bin']],
    ]) {
        const run = await romtools.run(program, args, filesOf(files, args));
        assert.deepStrictEqual(run.opened, opened, args.join(' '));
    }
});

// What the page gives without reading it: a folder, and an image of 4 GiB or more, which the
// programs refuse unread. Natively a real folder and a sparse file of that length.
test('a folder and a file of 4 GiB or more, given without their bytes, are refused as natively', async () => {
    const fs = require('fs');
    const os = require('os');
    const {spawnSync} = require('child_process');
    const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'romtools-unread-'));
    try {
        fs.mkdirSync(path.join(folder, 'folder.cap'));
        fs.writeFileSync(path.join(folder, 'quendrell-1.cap'), files['quendrell-1.cap']);
        for (const size of [2 ** 32, 2 ** 32 + 1]) {
            fs.closeSync(fs.openSync(path.join(folder, `${size}.bin`), 'w'));
            fs.truncateSync(path.join(folder, `${size}.bin`), size);
        }
        for (const [program, args, given] of [
            [
                'blokjoin',
                ['quendrell-1.cap', 'folder.cap', 'j.bin'],
                {'quendrell-1.cap': files['quendrell-1.cap'], 'folder.cap': {folder: true}},
            ],
            ['quendrell-romtest', ['4294967296.bin', 'u.bin'], {'4294967296.bin': {size: 2 ** 32}}],
            [
                'brontal-romtest',
                ['4294967297.bin', 'u.bin'],
                {'4294967297.bin': {size: 2 ** 32 + 1}},
            ],
        ]) {
            const native = spawnSync(path.join(process.env.ROMTOOLS_NATIVE_BIN, program), args, {
                cwd: folder,
                argv0: program,
            });
            const web = await romtools.run(program, args, given);
            assert.strictEqual(text(web.stdout), text(native.stdout), args.join(' '));
            assert.strictEqual(web.status, native.status, args.join(' '));
            assert.deepStrictEqual(
                Object.keys(web.files),
                fs.existsSync(path.join(folder, 'j.bin')) && program === 'blokjoin'
                    ? ['j.bin']
                    : [],
            );
            fs.rmSync(path.join(folder, 'j.bin'), {force: true});
        }
        await assert.rejects(
            romtools.run('quendrell-romtest', ['small.bin'], {'small.bin': {size: 2 ** 32 - 1}}),
            /neither bytes, a folder, a file of 4 GiB or more/,
        );
        await assert.rejects(
            romtools.run('quendrell-romtest', ['small.bin'], {
                'small.bin': {size: 2 ** 30 - 1, packed: true},
            }),
            /neither bytes, a folder, a file of 4 GiB or more/,
        );
    } finally {
        fs.rmSync(folder, {recursive: true, force: true});
    }
});

// Sparse files natively, of the given length: zeros, with these bytes at these offsets.
function sparse(folder, name, size, written = []) {
    const fs = require('fs');
    const file = path.join(folder, name);
    fs.closeSync(fs.openSync(file, 'w'));
    fs.truncateSync(file, size);
    const fd = fs.openSync(file, 'r+');
    for (const [at, bytes] of written) {
        fs.writeSync(fd, bytes, 0, bytes.length, at);
    }
    fs.closeSync(fd);
}

function runIn(folder, program, args) {
    const {spawnSync} = require('child_process');
    const native = spawnSync(path.join(process.env.ROMTOOLS_NATIVE_BIN, program), args, {
        cwd: folder,
        argv0: program,
    });
    return {stdout: new Uint8Array(native.stdout), status: native.status};
}

// An image from 1 GiB up to 4 GiB, which no program built to WebAssembly can hold from 2 GiB,
// is given by its form alone: the testers refuse it by its length, after telling its form, as
// natively.
test('an image of 1 GiB up to 4 GiB, given by its form, is refused as natively', async () => {
    const fs = require('fs');
    const os = require('os');
    const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'romtools-form-'));
    try {
        for (const [name, size, written, packed] of [
            ['one.bin', 2 ** 30, [], false],
            ['two.bin', 2 ** 31, [[2 ** 31 - 1, new Uint8Array([0x0f])]], false],
            ['late-high.bin', 2 ** 31 + 7, [[2 ** 31, new Uint8Array([0x10])]], true],
            ['first-high.bin', 2 ** 32 - 1, [[0, new Uint8Array([0xff])]], true],
        ]) {
            sparse(folder, name, size, written);
            for (const tester of ['brontal-romtest', 'quendrell-romtest']) {
                const native = runIn(folder, tester, [name, 'u.bin']);
                const web = await romtools.run(tester, [name, 'u.bin'], {[name]: {size, packed}});
                assert.strictEqual(text(web.stdout), text(native.stdout), `${tester} ${name}`);
                assert.strictEqual(web.status, native.status, `${tester} ${name}`);
                assert.deepStrictEqual(Object.keys(web.files), []);
            }
            fs.rmSync(path.join(folder, name));
        }
    } finally {
        fs.rmSync(folder, {recursive: true, force: true});
    }
});

// A capture of 4 GiB or more, given by its first bytes: blokjoin's outcome is native's as
// long as it stops within them, and a run that reads past them fails, naming the capture.
test('a capture given by its first bytes joins as natively, and reading past them fails the run', async () => {
    const fs = require('fs');
    const os = require('os');
    const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'romtools-part-'));
    const head = (bytes, length) => {
        const part = new Uint8Array(length);
        part.set(bytes.subarray(0, length));
        return part;
    };
    try {
        const good = files['quendrell-1.cap'];
        for (const [name, size, start] of [
            ['four.cap', 2 ** 32, new Uint8Array(0)],
            ['blocks.cap', 2 ** 32 + 5, good],
        ]) {
            sparse(folder, name, size, [[0, start]]);
            const native = runIn(folder, 'blokjoin', [name, 'o.bin']);
            const image = fs.readFileSync(path.join(folder, 'o.bin'));
            const web = await romtools.run('blokjoin', [name, 'o.bin'], {
                [name]: {size, head: head(start, 64 << 20)},
            });
            assert.strictEqual(text(web.stdout), text(native.stdout), name);
            assert.strictEqual(web.status, native.status, name);
            assert.ok(Buffer.from(web.files['o.bin']).equals(image), name);
            fs.rmSync(path.join(folder, name));
        }
        await assert.rejects(
            romtools.run('blokjoin', ['part.cap', 'o.bin'], {
                'part.cap': {size: 2 ** 32, head: good.subarray(0, 2 * 132)},
            }),
            (error) => error.pastGiven === 'part.cap',
        );
    } finally {
        fs.rmSync(folder, {recursive: true, force: true});
    }
});

// A worker of another page, as importScripts('romtools.js') meets it: the script's own global is
// the worker's scope, where there is no Node, and a script loaded before may have left a
// global called `module` (a loader for other scripts does).
function workerScope(globals) {
    const scope = {
        location: new URL('https://example.test/tools/worker.js'),
        importScripts() {},
        URL,
        TextDecoder,
        TextEncoder,
        atob,
        setTimeout,
        clearTimeout,
        ...globals,
    };
    scope.self = scope.self || scope;
    return vm.createContext(scope);
}

test('importScripts gives a worker `romtools`, found beside the script, and no other global', () => {
    const fs = require('fs');
    const source = fs.readFileSync(path.join(process.env.ROMTOOLS_PAGE, 'romtools.js'), 'utf8');
    for (const [what, globals] of [
        ['a worker', {}],
        ['a worker with a global called module', {module: {exports: {}}}],
    ]) {
        const scope = workerScope(globals);
        const before = Object.keys(scope);
        vm.runInContext(source, scope);
        const added = Object.keys(scope).filter((name) => !before.includes(name));
        assert.deepStrictEqual(added, ['romtools'], what);
        assert.strictEqual(typeof scope.romtools.run, 'function', what);
        assert.strictEqual(scope.romtools.base, 'https://example.test/tools/', what);
        assert.deepStrictEqual(Object.keys(scope.romtools.factories), romtools.programs, what);
        if (globals.module) {
            assert.deepStrictEqual(scope.module.exports, {}, what);
        }
    }
});

// The worker's source as the build made it, beside the built page; a page unpacked from the
// .zip has none beside it, and its page.js is the very file tested from the build.
const WORKER_SOURCE = path.join(process.env.ROMTOOLS_PAGE, '..', 'generated', 'worker-source.js');
const BUILT = require('fs').existsSync(WORKER_SOURCE);
// The page's worker runs one script, the programs' factories and then the bundle of the runner
// and the worker: the bundle's code is strict there as its modules are, so that a handler set
// on a read-only property of the scope fails loudly instead of being silently dropped.
test(
    "the runner and the worker are strict code in the page's worker too",
    {
        skip: BUILT ? false : 'the page is not beside its build',
    },
    () => {
        const fs = require('fs');
        const made = fs.readFileSync(WORKER_SOURCE, 'utf8');
        const source = JSON.parse(made.slice(made.indexOf('"'), made.lastIndexOf('"') + 1));
        const self = Object.defineProperty({}, 'onmessage', {value: null, writable: false});
        assert.throws(
            () => vm.runInContext(source, workerScope({self})),
            /read only property 'onmessage'/,
        );
    },
);
