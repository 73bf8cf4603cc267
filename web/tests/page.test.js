// The page in one browser engine (the argument: chromium, firefox or webkit), served from
// 127.0.0.1 and opened from the file system: one table of cases, each picking or dropping files
// as a user would, and every line, status and saved byte must be the native program's on the
// same files. The engines share the table; each runs it in one browser, both ways.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const {createHash} = require('crypto');
const {spawnSync} = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const {makeFiles, blocks, LONG_IMAGE, SORTED_NAMES} = require('./cases');
const {runNative} = require('./native');
const {serve} = require('./server');
const {ENGINES, cannotRun} = require('./engines');
const {lines, assertBytes, waitFor, watch, click, savedFile} = require('./in-page');

const engine = ENGINES[process.argv[2]];
if (!engine) {
    cannotRun(`name an engine: ${Object.keys(ENGINES).join(', ')}`);
}
const PAGE = fs.realpathSync(process.env.ROMTOOLS_PAGE);
const SHOTS = process.env.ROMTOOLS_SCREENSHOTS;
const files = makeFiles();
const inputs = fs.mkdtempSync(path.join(os.tmpdir(), 'romtools-page-inputs-'));
for (const [name, bytes] of Object.entries(files)) {
    fs.writeFileSync(path.join(inputs, name), bytes);
}
const input = (name) => path.join(inputs, name);

// Two folders of transfers, each with its own dump.cap: one name, one size, one time.
for (const [folder, name] of [
    ['lo', 'quendrell-1.cap'],
    ['hi', 'bad-checksum.cap'],
]) {
    fs.mkdirSync(path.join(inputs, folder));
    fs.writeFileSync(path.join(inputs, folder, 'dump.cap'), files[name]);
    fs.utimesSync(path.join(inputs, folder, 'dump.cap'), 1700000000, 1700000000);
}

// An image large enough that the page is still reading or hashing it when the next is picked.
fs.writeFileSync(input('large.bin'), new Uint8Array(32 << 20));

// An image of 4 GiB, which no tester takes: sparse, so that it takes no room on the disk.
fs.closeSync(fs.openSync(input('huge.bin'), 'w'));
fs.truncateSync(input('huge.bin'), 2 ** 32);

// Sparse files of these lengths: zeros, with these bytes at these offsets.
for (const [name, size, written] of [
    // A capture of 4 GiB, and one of more whose blocks end early, as blokjoin reads them.
    ['four.cap', 2 ** 32, []],
    ['blocks-then-zeros.cap', 2 ** 32 + 132, [[0, files['quendrell-1.cap']]]],
    // Images that no program built to WebAssembly can hold, nor any ROM is as long as: one
    // found packed by a byte of 0x10 or more after its first MiB, and one that is not.
    ['two-packed.bin', 2 ** 31 + 1, [[(1 << 20) + 3, new Uint8Array([0xf0])]]],
    ['one-unpacked.bin', 2 ** 30, [[2 ** 30 - 1, new Uint8Array([0x0f])]]],
]) {
    const file = input(name);
    fs.closeSync(fs.openSync(file, 'w'));
    fs.truncateSync(file, size);
    const fd = fs.openSync(file, 'r+');
    for (const [at, bytes] of written) {
        fs.writeSync(fd, bytes, 0, bytes.length, at);
    }
    fs.closeSync(fd);
}

// A folder, given as a capture.
fs.mkdirSync(input('folder.cap'));

// A capture of 64 MiB, read a piece at a time while the page goes on.
fs.writeFileSync(input('sixty-four.cap'), new Uint8Array(64 << 20));

// Another capture called eot.cap, in a folder of its own: a good one of 1,000 blocks.
fs.mkdirSync(path.join(inputs, 'other'));
fs.writeFileSync(path.join(inputs, 'other', 'eot.cap'), files['long.cap']);

// What the page says of a capture it cannot read: a folder, where the browser gives one as a
// file it cannot read (Chromium), or a file gone from the disk.
const unreadableCapture = (name) =>
    `${name} could not be read: if it is a folder, pick the captures in it instead; if it is a file, remove it and pick it again.`;

const HELD = `
const released = new Promise((resolve) => {
    window.testRelease = (zeros) => resolve(zeros);
});
const hold = () => {
    document.body.dataset.testHeld = 'yes';
    return released;
};
const read = Blob.prototype.arrayBuffer;
let first = true;
Blob.prototype.arrayBuffer = async function () {
    const wanted = this.size;
    if (first) {
        first = false;
        const bytes = await read.call(this);
        await hold();
        return bytes;
    }
    if (await released) {
        return new ArrayBuffer(wanted);
    }
    return read.call(this);
};
const stream = Blob.prototype.stream;
Blob.prototype.stream = function () {
    const size = this.size;
    const reader = stream.call(this).getReader();
    let given = 0;
    let held = false;
    return new ReadableStream({
        async pull(c) {
            if (given > 0 && !held) {
                held = true;
                await hold();
            }
            let next;
            try {
                next = await reader.read();
            } catch (error) {
                next = {error};
            }
            if (given > 0 && (await released) && (next.done || next.error)) {
                if (given < size) {
                    c.enqueue(new Uint8Array(size - given));
                    given = size;
                    return;
                }
            }
            if (next.error) {
                c.error(next.error);
            } else if (next.done) {
                c.close();
            } else {
                given += next.value.length;
                c.enqueue(next.value);
            }
        },
    });
};
`;

// Copies of the page that lack one thing it needs, or in a browser that cannot read the files
// given to it (as when one is gone from the disk), each faked by a script run before the page's
// own.
const FAKES = [
    ['webassembly', 'delete window.WebAssembly;'],
    ['simd', 'WebAssembly.validate = () => false;'],
    ['workers', 'delete window.Worker;'],
    ['crypto', "Object.defineProperty(Crypto.prototype, 'subtle', {get: () => undefined});"],
    [
        'unreadable',
        "Blob.prototype.arrayBuffer = () => Promise.reject(new DOMException('gone', 'NotReadableError'));" +
            "Blob.prototype.stream = () => new ReadableStream({pull: (c) => c.error(new DOMException('gone', 'NotReadableError'))});",
    ],
    // What Firefox gives for a file cut short on the disk after it was picked.
    [
        'short',
        'const read = Blob.prototype.arrayBuffer; Blob.prototype.arrayBuffer = function () { return read.call(this).then((bytes) => bytes.slice(0, bytes.byteLength >> 1)); };' +
            'const stream = Blob.prototype.stream; Blob.prototype.stream = function () { const whole = new Response(stream.call(this)).arrayBuffer(); return new ReadableStream({async start(c) { const bytes = await whole; c.enqueue(new Uint8Array(bytes, 0, bytes.byteLength >> 1)); c.close(); }}); };',
    ],
    // The engine's own reading, held after its first bytes until the test has changed the file
    // on the disk (window.testRelease(zeros)): the read then goes on as the engine does it.
    // With `zeros` the rest comes as WebKit gives a piece whose read the cut fell into: as
    // long as asked, zeros past the new end.
    ['held', HELD],
    // What Chromium's Web Crypto does with a file of 2 GiB or more, in the worker, which
    // starts from a blob of its source.
    [
        'digest',
        "const Made = Blob; window.Blob = function (parts, options) { return new Made(options && options.type === 'text/javascript' ? [\"SubtleCrypto.prototype.digest = () => Promise.reject(new DOMException('too large', 'NotSupportedError'));\\n\", ...parts] : parts, options); }; window.Blob.prototype = Made.prototype;",
    ],
];
const fakes = fs.mkdtempSync(path.join(os.tmpdir(), 'romtools-page-fakes-'));
for (const [feature, script] of FAKES) {
    const folder = path.join(fakes, feature);
    fs.cpSync(PAGE, folder, {recursive: true});
    fs.writeFileSync(path.join(folder, 'fake.js'), `'use strict';\n${script}\n`);
    const index = fs.readFileSync(path.join(PAGE, 'index.html'), 'utf8');
    fs.writeFileSync(
        path.join(folder, 'index.html'),
        index.replace(/<script src="page\.js[^"]*">/, '<script src="fake.js"></script>\n$&'),
    );
}

// --- In the page: each helper runs a function there through the engine's driver ------------

// The bytes the page saves when the selector's button (the index-th of them) is clicked.
const saved = async (driver, selector, index = 0) =>
    (await savedFile(driver, selector, index)).bytes;
const setValue = (driver, selector, value) =>
    driver.evaluate(
        (s, v) => {
            document.querySelector(s).value = v;
        },
        selector,
        value,
    );
const count = (driver, selector) =>
    driver.evaluate((s) => document.querySelectorAll(s).length, selector);
const text = (driver, selector) =>
    driver.evaluate((s) => {
        const found = document.querySelector(s);
        return found ? found.textContent : null;
    }, selector);

// What the image's card shows as its SHA-256 and SHA-1, once worked out.
async function imageHashes(driver) {
    await waitFor(
        driver,
        () => !document.querySelector('#image-info dd').textContent.includes('…'),
    );
    return driver.evaluate(() =>
        [...document.querySelectorAll('#image-info dd')].map((d) => d.textContent),
    );
}

// The file of that name, as the page saves it, must hold these bytes.
async function assertSaved(driver, name, expected) {
    assertBytes(await saved(driver, `button.download[data-file="${name}"]`), expected, name);
}

async function setCaptures(driver, names) {
    await driver.evaluate(() => {
        let button;
        while (
            (button = document.querySelector(
                '#captures button[data-action="remove"]:not([disabled])',
            ))
        ) {
            button.click();
        }
    });
    if (names.length) {
        await driver.pick('#capture-picker', names.map(input));
    }
    await waitFor(driver, (n) => document.querySelectorAll('#captures li').length === n, [
        names.length,
    ]);
}

// Drops files on a drop zone as a file manager would: a drag over it, then the drop. Given as
// JavaScript's source so that a test can start a run and drop in one step.
const DROP = `(zone, given) => {
    const transfer = new DataTransfer();
    for (const [name, base64] of given) {
        const binary = atob(base64);
        const bytes = new Uint8Array(binary.length);
        for (let i = 0; i < binary.length; ++i) {
            bytes[i] = binary.charCodeAt(i);
        }
        transfer.items.add(new File([bytes], name));
    }
    const target = document.querySelector(zone);
    target.dispatchEvent(new DragEvent('dragover', {dataTransfer: transfer, bubbles: true, cancelable: true}));
    target.dispatchEvent(new DragEvent('drop', {dataTransfer: transfer, bubbles: true, cancelable: true}));
}`;
const dropped = (names) => names.map((name) => [name, Buffer.from(files[name]).toString('base64')]);

// A function for the page from its source, which may hold DROP's.
function inPage(source) {
    return new Function(`return (${source}).apply(null, arguments);`);
}

function drop(driver, zone, names) {
    return driver.evaluate(inPage(DROP), zone, dropped(names));
}

const counter = (driver, name) =>
    driver.evaluate((n) => Number(document.body.dataset[n] || 0), name);

async function join(driver) {
    const before = await counter(driver, 'joined');
    await click(driver, '#join');
    await waitFor(driver, (n) => Number(document.body.dataset.joined || 0) > n, [before]);
}

// Joins the two sample captures into rom.bin, dropping `name` on `zone` in the same task as
// the click on Join, so that it arrives while the join runs; gives the native run of that join.
async function joinWhileDropping(driver, zone, name) {
    await setCaptures(driver, ['quendrell-1.cap', 'quendrell-2.cap']);
    await setValue(driver, '#image-name', 'rom.bin');
    const before = await counter(driver, 'joined');
    await driver.evaluate(
        inPage(`(zone, given) => {
            document.querySelector('#join').click();
            (${DROP})(zone, given);
        }`),
        zone,
        dropped([name]),
    );
    await waitFor(driver, (n) => Number(document.body.dataset.joined || 0) > n, [before]);
    return runNative('blokjoin', ['quendrell-1.cap', 'quendrell-2.cap', 'rom.bin'], files);
}

// Takes the offer to join again without the trailing bytes.
async function rejoin(driver) {
    const before = await counter(driver, 'joined');
    await click(driver, '#rejoin');
    await waitFor(driver, (n) => Number(document.body.dataset.joined || 0) > n, [before]);
    assert.ok(await text(driver, '#join-result .note'));
}

async function check(driver) {
    const before = await counter(driver, 'checked');
    await click(driver, '#check');
    await waitFor(driver, (n) => Number(document.body.dataset.checked || 0) > n, [before]);
}

async function pickImage(driver, name) {
    await driver.pick('#image-picker', [input(name)]);
    await waitFor(
        driver,
        (n) => {
            const shown = document.querySelector('#image-info .file-name');
            return shown && shown.textContent.endsWith(` ${n}`);
        },
        [name],
    );
}

// Each output shown in the container: its program, the lines shown at once (first and last),
// its line count, its status, and the whole output as the page saves it.
async function shownRuns(driver, container) {
    await waitFor(
        driver,
        (c) =>
            [...document.querySelectorAll(`${c} .folded summary`)].every(
                (summary) => !summary.textContent.startsWith('Counting'),
            ),
        [container],
    );
    const shown = await driver.evaluate(
        (c) =>
            [...document.querySelectorAll(`${c} .output`)].map((output, index) => {
                const lists = [...output.querySelectorAll(':scope > ol.lines')];
                const linesOf = (list) =>
                    [...list.querySelectorAll(':scope > li > code')].map(
                        (code) => code.textContent,
                    );
                const summary = output.querySelector(':scope > details.folded > summary');
                const between = summary ? Number(summary.textContent.replace(/[^0-9]/g, '')) : 0;
                const head = linesOf(lists[0]);
                const tail = lists.length > 1 ? linesOf(lists[1]) : [];
                return {
                    program: output.dataset.program,
                    head,
                    tail,
                    count: head.length + between + tail.length,
                    tailStart: lists.length > 1 ? Number(lists[1].getAttribute('start')) : 0,
                    // Each output has its status line after it.
                    status: Number(document.querySelectorAll(`${c} .status`)[index].dataset.status),
                };
            }),
        container,
    );
    for (const [i, run] of shown.entries()) {
        run.stdout = await saved(driver, `${container} .save-output`, i);
    }
    return shown;
}

function assertSameRun(shown, native, program) {
    const expected = lines(native.stdout);
    assert.strictEqual(shown.program, program);
    assert.strictEqual(shown.status, native.status);
    assertBytes(shown.stdout, native.stdout, `${program}'s whole output`);
    if (shown.tail.length === 0) {
        assert.deepStrictEqual(shown.head, expected);
    } else {
        assert.deepStrictEqual(shown.head, expected.slice(0, shown.head.length));
        assert.deepStrictEqual(shown.tail, expected.slice(-shown.tail.length));
        assert.strictEqual(shown.count, expected.length);
        assert.strictEqual(shown.tailStart, expected.length - shown.tail.length + 1);
    }
}

async function joinAndCompare(driver, captures, imageName, given = files) {
    await setCaptures(driver, captures);
    await setValue(driver, '#image-name', imageName);
    await join(driver);
    const native = runNative(
        'blokjoin',
        [...captures, imageName],
        Object.fromEntries(captures.map((n) => [n, given[n]])),
    );
    const [shown] = await shownRuns(driver, '#join-result');
    assertSameRun(shown, native, 'blokjoin');
    return native;
}

async function checkAndCompare(driver, name, testers) {
    await check(driver);
    const runs = await shownRuns(driver, '#check-result');
    assert.deepStrictEqual(
        runs.map((run) => run.program),
        testers,
    );
    const unpacked = `${name.replace(/\.bin$/, '')}-unpacked.bin`;
    for (const [i, tester] of testers.entries()) {
        const native = runNative(tester, [name, unpacked], {[name]: files[name]});
        assertSameRun(runs[i], native, tester);
        const selector = `#check-result section[data-tester="${tester}"] button.download`;
        assert.strictEqual(await count(driver, selector), unpacked in native.files ? 1 : 0);
        if (unpacked in native.files) {
            assertBytes(await saved(driver, selector), native.files[unpacked], 'unpacked image');
        }
    }
}

// --- The cases: [name, run(driver, place)], in order, on one page -------------------------

const CASES = [
    [
        'a fresh page shows nothing it hides: no progress bar before a join',
        async (driver) => {
            const shown = await driver.evaluate(() =>
                [...document.querySelectorAll('[hidden]')]
                    .filter((hidden) => getComputedStyle(hidden).display !== 'none')
                    .map((hidden) => hidden.id),
            );
            assert.deepStrictEqual(shown, []);
            assert.strictEqual(
                await driver.evaluate(
                    () => document.querySelector('#join-progress-row').offsetHeight,
                ),
                0,
            );
        },
    ],
    [
        'a capture of 64 MiB is read without holding the page: no task of 50 ms or more',
        async (driver) => {
            await setCaptures(driver, []);
            // Early in the table, on a fresh page: after the runs of the rows below (hundreds
            // of MiB joined), Chromium noted tasks of some 100 ms during it on a busy machine,
            // which it does not on a page that has run little. Only Chromium notes the page's long tasks; a timer's gaps, all
            // that Firefox and WebKit would give, count the machine's other work too, and the
            // tests share it.
            const noted = await driver.evaluate(() => {
                if (!(PerformanceObserver.supportedEntryTypes || []).includes('longtask')) {
                    return false;
                }
                window.testLongTasks = [];
                window.testObserver = new PerformanceObserver((list) =>
                    window.testLongTasks.push(
                        ...list.getEntries().map((entry) => Math.round(entry.duration)),
                    ),
                );
                window.testObserver.observe({type: 'longtask'});
                return true;
            });
            const before = await driver.evaluate(() => Number(document.body.dataset.kept || 0));
            await driver.pick('#capture-picker', [input('sixty-four.cap')]);
            await waitFor(driver, (n) => Number(document.body.dataset.kept || 0) > n, [before]);
            // A task is noted once it has ended: the next one comes first.
            await driver.evaluate(() => new Promise((resolve) => setTimeout(resolve, 200)));
            const long = await driver.evaluate(() => {
                if (!window.testObserver) {
                    return [];
                }
                window.testObserver.disconnect();
                return window.testLongTasks;
            });
            if (noted) {
                assert.deepStrictEqual(long, []);
            }
            await setCaptures(driver, []);
        },
    ],
    [
        'recording is offered where the engine gives pages a serial port, and said missing where not',
        async (driver) => {
            const shown = await driver.evaluate(() => {
                const said = document.getElementById('record-unavailable');
                return {
                    serial: 'serial' in navigator,
                    unavailable: said.hidden ? null : said.textContent,
                    record: document.getElementById('record').disabled,
                    speed: document.getElementById('record-speed').disabled,
                    stop: document.getElementById('stop').disabled,
                    speeds: [...document.querySelectorAll('#record-speed option')].map(
                        (option) => option.value,
                    ),
                };
            });
            const speeds = ['9600', '19200', '38400', '57600', '115200', '1200', '2400', '4800'];
            // WebKit gives pages no serial port; Chromium and Firefox ESR give one from
            // 127.0.0.1 and from the file system alike.
            if (engine === ENGINES.webkit) {
                assert.deepStrictEqual(shown, {
                    serial: false,
                    unavailable:
                        'This browser gives pages no serial port (or gives it only to a page ' +
                        'from https, localhost or the file system): record with blokrec, or ' +
                        'open this page in Chrome, Edge or Opera, or in Firefox 151 or later.',
                    record: true,
                    speed: true,
                    stop: true,
                    speeds,
                });
            } else {
                assert.deepStrictEqual(shown, {
                    serial: true,
                    unavailable: null,
                    record: false,
                    speed: false,
                    stop: true,
                    speeds,
                });
            }
        },
    ],
    [
        'joins two captures, one wrapped, and checks the image as the native programs do',
        async (driver, place) => {
            const native = await joinAndCompare(
                driver,
                ['quendrell-1.cap', 'quendrell-2.cap'],
                'quendrell.bin',
            );
            await assertSaved(driver, 'quendrell.bin', native.files['quendrell.bin']);
            const image = native.files['quendrell.bin'];
            const hashes = ['sha256', 'sha1'].map((a) => createHash(a).update(image).digest('hex'));
            assert.deepStrictEqual(await imageHashes(driver), hashes);
            await check(driver);
            const tester = runNative(
                'quendrell-romtest',
                ['quendrell.bin', 'quendrell-unpacked.bin'],
                {'quendrell.bin': image},
            );
            const runs = await shownRuns(driver, '#check-result');
            assert.strictEqual(runs.length, 1);
            assertSameRun(runs[0], tester, 'quendrell-romtest');
            await assertSaved(
                driver,
                'quendrell-unpacked.bin',
                tester.files['quendrell-unpacked.bin'],
            );
            if (driver.page && engine === ENGINES.chromium && place.served && SHOTS) {
                const {page} = driver;
                fs.mkdirSync(SHOTS, {recursive: true});
                await page.screenshot({path: path.join(SHOTS, 'page-1280.png'), fullPage: true});
                // The README's picture: the join's end and the check, in one window.
                await page.setViewport({width: 1000, height: 1300});
                await page.$eval('#join-result details.folded', (folded) =>
                    folded.scrollIntoView(),
                );
                await page.screenshot({path: path.join(SHOTS, 'page-readme.png')});
                await page.setViewport({width: 360, height: 740});
                await page.screenshot({path: path.join(SHOTS, 'page-360.png'), fullPage: true});
                assert.ok(
                    await page.evaluate(() => document.documentElement.scrollWidth <= 360),
                    'nothing is wider than a 360 px screen',
                );
                await page.setViewport({width: 1280, height: 900});
            }
        },
    ],
    [
        'a bad checksum stops the join where blokjoin stops, with the same image',
        async (driver) => {
            const native = await joinAndCompare(
                driver,
                ['bad-checksum.cap', 'quendrell-2.cap'],
                'partial.bin',
            );
            assert.strictEqual(native.status, 3);
            await assertSaved(driver, 'partial.bin', native.files['partial.bin']);
            assert.strictEqual(await count(driver, '#rejoin'), 0, 'no offer after a faulty block');
        },
    ],
    [
        "a trailing end of transmission is offered away, and the join again is blokjoin's on the trimmed capture",
        async (driver) => {
            const native = await joinAndCompare(driver, ['eot.cap', 'quendrell-2.cap'], 'rom.bin');
            assert.strictEqual(native.status, 3);
            // The offer stays, and works, after a check of the image as far as it was joined.
            await check(driver);
            assert.strictEqual(
                await driver.evaluate(() => document.querySelector('#rejoin').disabled),
                false,
            );
            await rejoin(driver);
            const trimmed = {
                ...files,
                'eot.cap': files['eot.cap'].subarray(0, files['eot.cap'].length - 4),
            };
            const again = runNative('blokjoin', ['eot.cap', 'quendrell-2.cap', 'rom.bin'], {
                'eot.cap': trimmed['eot.cap'],
                'quendrell-2.cap': files['quendrell-2.cap'],
            });
            assert.strictEqual(again.status, 0);
            assertSameRun((await shownRuns(driver, '#join-result'))[0], again, 'blokjoin');
            await assertSaved(driver, 'rom.bin', again.files['rom.bin']);
            assertBytes(fs.readFileSync(input('eot.cap')), files['eot.cap'], 'the file on disk');
        },
    ],
    [
        'the trim offer goes with the result it was made for: after the join again, and after any other join',
        async (driver) => {
            await joinAndCompare(driver, ['eot.cap', 'quendrell-2.cap'], 'rom.bin');
            assert.strictEqual(await count(driver, '#rejoin'), 1);
            await rejoin(driver);
            assert.strictEqual((await shownRuns(driver, '#join-result'))[0].status, 0);
            assert.strictEqual(await count(driver, '#rejoin'), 0, 'after the join again');
            await joinAndCompare(driver, ['eot.cap', 'quendrell-2.cap'], 'rom.bin');
            assert.strictEqual(await count(driver, '#rejoin'), 1);
            const refused = await joinAndCompare(
                driver,
                ['eot.cap', 'quendrell-2.cap'],
                'j'.repeat(256),
            );
            assert.strictEqual(refused.status, 2);
            assert.strictEqual(await count(driver, '#rejoin'), 0, 'after another join');
            await setValue(driver, '#image-name', 'rom.bin');
        },
    ],
    [
        'the trim offer leaves a block whose checksum is 0x04 whole, and trims only the capture where the join stopped',
        async (driver) => {
            const native = await joinAndCompare(
                driver,
                ['checksum-04.cap', 'eot-2.cap'],
                'rom.bin',
            );
            assert.strictEqual(native.status, 3);
            assert.match(await text(driver, '#join-result .offer p'), /^eot-2\.cap ends with/);
            await rejoin(driver);
            const eot = files['eot-2.cap'];
            const again = runNative('blokjoin', ['checksum-04.cap', 'eot-2.cap', 'rom.bin'], {
                'checksum-04.cap': files['checksum-04.cap'],
                'eot-2.cap': eot.subarray(0, eot.length - 3),
            });
            assert.strictEqual(again.status, 0);
            assertSameRun((await shownRuns(driver, '#join-result'))[0], again, 'blokjoin');
        },
    ],
    [
        'the trim offer goes when the captures change, and never cuts another capture of the same name',
        async (driver) => {
            await joinAndCompare(driver, ['eot.cap'], 'rom.bin');
            assert.strictEqual(await count(driver, '#rejoin'), 1);
            await setCaptures(driver, []);
            assert.strictEqual(await count(driver, '#rejoin'), 0, 'no offer without its capture');
            await driver.pick('#capture-picker', [path.join(inputs, 'other', 'eot.cap')]);
            await waitFor(driver, () => document.querySelectorAll('#captures li').length === 1);
            assert.strictEqual(await count(driver, '#rejoin'), 0, 'no offer for another file');
            await join(driver);
            const native = runNative('blokjoin', ['eot.cap', 'rom.bin'], {
                'eot.cap': files['long.cap'],
            });
            assert.strictEqual(native.status, 0);
            assertSameRun((await shownRuns(driver, '#join-result'))[0], native, 'blokjoin');
            assert.strictEqual(await count(driver, '#join-result .note'), 0);
            await assertSaved(driver, 'rom.bin', native.files['rom.bin']);
        },
    ],
    [
        "two captures that both end with the sender's 0x04 are offered one after the other, and join whole",
        async (driver) => {
            const native = await joinAndCompare(driver, ['eot.cap', 'eot-2.cap'], 'rom.bin');
            assert.strictEqual(native.status, 3);
            assert.match(await text(driver, '#join-result .offer p'), /^eot\.cap ends with/);
            await rejoin(driver);
            assert.match(await text(driver, '#join-result .offer p'), /^eot-2\.cap ends with/);
            await rejoin(driver);
            const cut = (name, trailer) => files[name].subarray(0, files[name].length - trailer);
            const again = runNative('blokjoin', ['eot.cap', 'eot-2.cap', 'rom.bin'], {
                'eot.cap': cut('eot.cap', 4),
                'eot-2.cap': cut('eot-2.cap', 3),
            });
            assert.strictEqual(again.status, 0);
            assertSameRun((await shownRuns(driver, '#join-result'))[0], again, 'blokjoin');
            assert.strictEqual(
                await text(driver, '#join-result .note'),
                'Joined without the trailing end-of-transmission bytes of eot.cap, eot-2.cap; your files are unchanged.',
            );
            await assertSaved(driver, 'rom.bin', again.files['rom.bin']);
        },
    ],
    [
        'the trim offer is for the capture the join stopped at, whatever its name holds: a line feed or a carriage return',
        async (driver) => {
            for (const [captures, offered] of [
                [['a\nb.cap', 'b.cap'], null],
                [['eot\r.cap'], 'eot\r.cap'],
            ]) {
                await setCaptures(driver, []);
                await drop(driver, '#capture-drop', captures);
                await waitFor(
                    driver,
                    (n) => document.querySelectorAll('#captures li').length === n,
                    [captures.length],
                );
                await setValue(driver, '#image-name', 'rom.bin');
                await join(driver);
                const given = Object.fromEntries(captures.map((n) => [n, files[n]]));
                const native = runNative('blokjoin', [...captures, 'rom.bin'], given);
                assert.strictEqual(native.status, 3);
                assertSameRun((await shownRuns(driver, '#join-result'))[0], native, 'blokjoin');
                assert.strictEqual(await count(driver, '#rejoin'), offered ? 1 : 0, captures[0]);
                if (offered) {
                    assert.ok(
                        (await text(driver, '#join-result .offer p')).startsWith(
                            `${offered} ends with`,
                        ),
                    );
                    await rejoin(driver);
                    const bytes = files[offered];
                    const again = runNative('blokjoin', [offered, 'rom.bin'], {
                        [offered]: bytes.subarray(0, bytes.length - 4),
                    });
                    assert.strictEqual(again.status, 0);
                    assertSameRun((await shownRuns(driver, '#join-result'))[0], again, 'blokjoin');
                }
            }
        },
    ],
    [
        'two different captures with one name, size and time are refused; one capture picked twice is read twice',
        async (driver) => {
            await setCaptures(driver, ['lo/dump.cap', 'hi/dump.cap']);
            await setValue(driver, '#image-name', 'rom.bin');
            await join(driver);
            assert.strictEqual(
                await text(driver, '#join-result .problem'),
                'Two different captures are called dump.cap: rename one of them first.',
            );
            await setCaptures(driver, ['quendrell-1.cap']);
            await driver.pick('#capture-picker', [input('quendrell-1.cap')]);
            await waitFor(driver, () => document.querySelectorAll('#captures li').length === 2);
            await join(driver);
            const native = runNative(
                'blokjoin',
                ['quendrell-1.cap', 'quendrell-1.cap', 'rom.bin'],
                {'quendrell-1.cap': files['quendrell-1.cap']},
            );
            assertSameRun((await shownRuns(driver, '#join-result'))[0], native, 'blokjoin');
        },
    ],
    [
        'captures and images named constructor, __proto__, toString and hasOwnProperty',
        async (driver) => {
            await joinAndCompare(driver, ['constructor', '__proto__'], 'toString');
            const native = await joinAndCompare(
                driver,
                ['toString', 'hasOwnProperty'],
                '__proto__',
            );
            await assertSaved(driver, '__proto__', native.files['__proto__']);
            await check(driver);
            const tester = runNative('quendrell-romtest', ['__proto__', '__proto__-unpacked.bin'], {
                ['__proto__']: native.files['__proto__'],
            });
            assertSameRun(
                (await shownRuns(driver, '#check-result'))[0],
                tester,
                'quendrell-romtest',
            );
            await assertSaved(
                driver,
                '__proto__-unpacked.bin',
                tester.files['__proto__-unpacked.bin'],
            );
            assert.deepStrictEqual(await driver.evaluate(() => window.testErrors), []);
        },
    ],
    [
        'an image named as a capture is refused as blokjoin refuses it, and a name with a folder is asked again',
        async (driver) => {
            const native = await joinAndCompare(
                driver,
                ['quendrell-1.cap', 'quendrell-2.cap'],
                'quendrell-2.cap',
            );
            assert.strictEqual(native.status, 2);
            await setValue(driver, '#image-name', 'images/rom.bin');
            await click(driver, '#join');
            await waitFor(driver, () => document.querySelector('#join-result .problem') !== null);
            assert.strictEqual(
                await driver.evaluate(() => document.activeElement.id),
                'image-name',
            );
            await setValue(driver, '#image-name', 'rom.bin');
        },
    ],
    [
        'a name too long for a file system is refused as natively: a 256-byte image name, and the unpacked copy of a 250-byte one',
        async (driver) => {
            const tooLong = await joinAndCompare(
                driver,
                ['quendrell-1.cap', 'quendrell-2.cap'],
                'j'.repeat(256),
            );
            assert.strictEqual(tooLong.status, 2);
            const joined = await joinAndCompare(
                driver,
                ['quendrell-1.cap', 'quendrell-2.cap'],
                LONG_IMAGE,
            );
            assert.strictEqual(joined.status, 0);
            await checkAndCompare(driver, LONG_IMAGE, ['quendrell-romtest']);
            await setValue(driver, '#image-name', 'rom.bin');
        },
    ],
    [
        'an image dropped on its zone is the one checked',
        async (driver) => {
            await drop(driver, '#image-drop', ['bad-crc.bin']);
            await waitFor(driver, () =>
                document
                    .querySelector('#image-info .file-name')
                    .textContent.endsWith(' bad-crc.bin'),
            );
            await checkAndCompare(driver, 'bad-crc.bin', ['quendrell-romtest']);
        },
    ],
    ...[
        ['brontal.bin', ['brontal-romtest', 'quendrell-romtest']],
        ['short.bin', ['brontal-romtest', 'quendrell-romtest']],
        ['bad-crc.bin', ['quendrell-romtest']],
        ['brontal-bad.bin', ['brontal-romtest', 'quendrell-romtest']],
        ['quendrell-unpacked.bin', ['quendrell-romtest']],
    ].map(([name, testers]) => [
        `checks ${name} with ${testers.join(' and ')}`,
        async (driver) => {
            await pickImage(driver, name);
            await checkAndCompare(driver, name, testers);
        },
    ]),
    [
        'an image replaced while it is read or hashed leaves nothing unhandled, and the new one its hashes',
        async (driver) => {
            const before = (await driver.evaluate(() => window.testErrors)).length;
            await driver.pick('#image-picker', [input('large.bin')]);
            await pickImage(driver, 'quendrell.bin');
            const image = files['quendrell.bin'];
            const hashes = ['sha256', 'sha1'].map((a) => createHash(a).update(image).digest('hex'));
            assert.deepStrictEqual(await imageHashes(driver), hashes);
            // The large image's hashing, which nobody waits for any more, ends meanwhile.
            await new Promise((resolve) => setTimeout(resolve, 1000));
            const errors = await driver.evaluate(() => window.testErrors);
            assert.deepStrictEqual(errors.slice(before), []);
        },
    ],
    [
        'one run at a time: during a check every control that changes the files or starts a run is off, and says why',
        async (driver) => {
            await setCaptures(driver, ['quendrell-1.cap', 'quendrell-2.cap']);
            await pickImage(driver, 'quendrell.bin');
            const before = await counter(driver, 'checked');
            const during = await driver.evaluate(
                inPage(`(given) => {
            document.querySelector('#check').click();
            const off = (selector) => [...document.querySelectorAll(selector)].map((c) => c.disabled);
            const note = document.querySelector('#run-note');
            const state = {
                controls: off('#capture-picker, #image-picker, #image-name, #join, #check, #sort-captures, #captures button'),
                note: note && !note.hidden ? note.textContent : null,
                downloads: document.querySelectorAll('#check-result button.download').length,
            };
            (${DROP})('#image-drop', given);
            state.image = document.querySelector('#image-info .file-name').textContent;
            return state;
        }`),
                dropped(['bad-crc.bin']),
            );
            assert.deepStrictEqual(during.controls, Array(during.controls.length).fill(true));
            assert.strictEqual(during.controls.length, 12);
            assert.strictEqual(
                during.note,
                'A check is running: the captures, the image and the buttons that start a run ' +
                    'wait for it. Files you add now join the list when it ends.',
            );
            assert.strictEqual(during.downloads, 0);
            assert.strictEqual(
                during.image,
                'Image file quendrell.bin',
                'the image stays while it is checked',
            );
            await waitFor(driver, (n) => Number(document.body.dataset.checked || 0) > n, [before]);
            // The image dropped meanwhile is shown once the check ends, without the last verdict.
            await waitFor(driver, () =>
                document
                    .querySelector('#image-info .file-name')
                    .textContent.endsWith(' bad-crc.bin'),
            );
            assert.strictEqual(await count(driver, '#check-result > *'), 0);
            assert.strictEqual(
                await driver.evaluate(() => document.querySelector('#check').disabled),
                false,
            );
            await assertSaved(driver, 'bad-crc.bin', files['bad-crc.bin']);
            await checkAndCompare(driver, 'bad-crc.bin', ['quendrell-romtest']);
        },
    ],
    [
        'a capture added right after Join is clicked goes into the next join',
        async (driver) => {
            const first = await joinWhileDropping(driver, '#capture-drop', 'eot.cap');
            assertSameRun((await shownRuns(driver, '#join-result'))[0], first, 'blokjoin');
            assert.deepStrictEqual(
                await driver.evaluate(() =>
                    [...document.querySelectorAll('#captures .capture-name')].map(
                        (n) => n.textContent,
                    ),
                ),
                ['quendrell-1.cap', 'quendrell-2.cap', 'eot.cap'],
            );
            await join(driver);
            const next = runNative(
                'blokjoin',
                ['quendrell-1.cap', 'quendrell-2.cap', 'eot.cap', 'rom.bin'],
                files,
            );
            assertSameRun((await shownRuns(driver, '#join-result'))[0], next, 'blokjoin');
        },
    ],
    [
        'an image dropped during a join leaves the joined image shown, and says so',
        async (driver) => {
            const native = await joinWhileDropping(driver, '#image-drop', 'bad-crc.bin');
            assertSameRun((await shownRuns(driver, '#join-result'))[0], native, 'blokjoin');
            assert.strictEqual(
                await text(driver, '#image-info .file-name'),
                'Joined image rom.bin',
            );
            assert.strictEqual(
                await text(driver, '#image-info .left-out'),
                'bad-crc.bin arrived while the join ran, and the joined image stays here: pick or drop bad-crc.bin again to check it.',
            );
            await assertSaved(driver, 'rom.bin', native.files['rom.bin']);
        },
    ],
    [
        'the keyboard keeps its place when a capture is moved or removed with Enter',
        async (driver) => {
            await setCaptures(driver, ['quendrell-1.cap', 'quendrell-2.cap']);
            const press = async (selector) => {
                await driver.evaluate((s) => document.querySelector(s).focus(), selector);
                await driver.press('Enter');
                return driver.evaluate(
                    () =>
                        document.activeElement.getAttribute('aria-label') ||
                        document.activeElement.id,
                );
            };
            assert.strictEqual(
                await press('#captures li:nth-child(1) button[aria-label^="Move down"]'),
                'Move up quendrell-1.cap',
            );
            assert.strictEqual(
                await press('#captures li:nth-child(2) button[aria-label^="Move up"]'),
                'Move down quendrell-1.cap',
            );
            assert.strictEqual(
                await press('#captures li:nth-child(1) button[data-action="remove"]'),
                'Remove quendrell-2.cap',
            );
            assert.strictEqual(
                await press('#captures li:nth-child(1) button[data-action="remove"]'),
                'capture-picker',
            );
        },
    ],
    [
        'the keyboard stays on Join and Check after their runs, and goes to the result after the offer to join again',
        async (driver) => {
            await setCaptures(driver, ['eot.cap']);
            await setValue(driver, '#image-name', 'rom.bin');
            const press = async (selector, counted) => {
                const before = await counter(driver, counted);
                await driver.evaluate((s) => document.querySelector(s).focus(), selector);
                await driver.press('Enter');
                await waitFor(driver, (c, n) => Number(document.body.dataset[c] || 0) > n, [
                    counted,
                    before,
                ]);
                return driver.evaluate(() => document.activeElement.id);
            };
            assert.strictEqual(await press('#join', 'joined'), 'join');
            assert.strictEqual(await press('#check', 'checked'), 'check');
            assert.strictEqual(await press('#rejoin', 'joined'), 'join-result');
        },
    ],
    [
        "a join kept in the room written ahead is blokjoin's, and so is the one right after it",
        async (driver) => {
            for (let round = 0; round < 2; ++round) {
                const native = await joinAndCompare(driver, ['two-mib.cap'], 'two-mib.bin');
                await assertSaved(driver, 'two-mib.bin', native.files['two-mib.bin']);
            }
        },
    ],
    [
        'a long output shows a page of lines at a time, and saves whole as text',
        async (driver) => {
            const native = await joinAndCompare(driver, ['long.cap'], 'long.bin');
            const expected = lines(native.stdout);
            assert.ok(expected.length > 1000);
            await click(driver, '#join-result details.folded > summary');
            const page = () =>
                waitFor(driver, () => {
                    const where = document.querySelector('#join-result .page-where');
                    const shown = [
                        ...document.querySelectorAll('#join-result .page-of-lines li > code'),
                    ].map((c) => c.textContent);
                    return where && where.textContent && shown.length
                        ? {where: where.textContent, shown}
                        : null;
                });
            let shown = await page();
            assert.deepStrictEqual(shown.shown, expected.slice(8, 208));
            assert.strictEqual(
                shown.where,
                `Lines 9 to 208 of ${expected.length.toLocaleString('en')}`,
            );
            await click(driver, '#join-result .pager button.later');
            await waitFor(driver, () =>
                document
                    .querySelector('#join-result .page-where')
                    .textContent.startsWith('Lines 209 '),
            );
            shown = await page();
            assert.deepStrictEqual(shown.shown, expected.slice(208, 408));
            await click(driver, '#join-result .pager button.earlier');
            await waitFor(driver, () =>
                document
                    .querySelector('#join-result .page-where')
                    .textContent.startsWith('Lines 9 '),
            );
        },
    ],
    [
        'captures are dropped, moved, sorted and removed, and join in the order shown',
        async (driver) => {
            await setCaptures(driver, []);
            await drop(driver, '#capture-drop', ['quendrell-2.cap', 'quendrell-1.cap', 'eot.cap']);
            await waitFor(driver, () => document.querySelectorAll('#captures li').length === 3);
            const order = () =>
                driver.evaluate(() =>
                    [...document.querySelectorAll('#captures .capture-name')].map(
                        (n) => n.textContent,
                    ),
                );
            await click(driver, '#captures li:nth-child(3) button[data-action="remove"]');
            assert.deepStrictEqual(await order(), ['quendrell-2.cap', 'quendrell-1.cap']);
            await click(driver, '#captures li:nth-child(2) button[data-action="move"]');
            assert.deepStrictEqual(await order(), ['quendrell-1.cap', 'quendrell-2.cap']);
            await click(driver, '#captures li:nth-child(1) button[aria-label^="Move down"]');
            assert.deepStrictEqual(await order(), ['quendrell-2.cap', 'quendrell-1.cap']);
            await click(driver, '#sort-captures');
            assert.deepStrictEqual(await order(), ['quendrell-1.cap', 'quendrell-2.cap']);
            await join(driver);
            assert.strictEqual((await shownRuns(driver, '#join-result'))[0].status, 0);
        },
    ],
    [
        'Sort by name gives one order in every engine: numbers by their value, small letters first, other scripts last',
        async (driver) => {
            await setCaptures(driver, []);
            const given = SORTED_NAMES.given.map((name) => [name, 'AQ==']);
            await driver.evaluate(inPage(DROP), '#capture-drop', given);
            await waitFor(driver, (n) => document.querySelectorAll('#captures li').length === n, [
                given.length,
            ]);
            await click(driver, '#sort-captures');
            assert.deepStrictEqual(
                await driver.evaluate(() =>
                    [...document.querySelectorAll('#captures .capture-name')].map(
                        (n) => n.textContent,
                    ),
                ),
                SORTED_NAMES.sorted,
            );
        },
    ],
    [
        'every control has a name a screen reader can say, and the keyboard reaches them',
        async (driver) => {
            const unnamed = await driver.evaluate(() =>
                [...document.querySelectorAll('button, input')]
                    .filter((control) => {
                        const label =
                            control.getAttribute('aria-label') ||
                            control.textContent.trim() ||
                            (control.id && document.querySelector(`label[for="${control.id}"]`));
                        return !label;
                    })
                    .map((control) => control.outerHTML),
            );
            assert.deepStrictEqual(unnamed, []);
            await driver.evaluate(() => document.querySelector('#capture-picker').focus());
            assert.strictEqual(
                await driver.evaluate(() => document.activeElement.id),
                'capture-picker',
            );
            await driver.press('Tab');
            assert.ok(
                await driver.evaluate(() => document.activeElement.closest('#captures') !== null),
            );
        },
    ],
    [
        'asks for nothing but its own files, and shows no error',
        async (driver, place) => {
            const own = place.served ? place.server.url : `file://${PAGE}/`;
            const asked = await driver.evaluate(() =>
                performance.getEntriesByType('resource').map((entry) => entry.name),
            );
            assert.deepStrictEqual(
                asked.filter(
                    (url) =>
                        !url.startsWith(own) &&
                        !url.startsWith('blob:') &&
                        !url.startsWith('data:'),
                ),
                [],
            );
            const pageFiles = new Set(fs.readdirSync(PAGE).map((name) => `/${name}`));
            assert.ok(
                place.server.requests.every((one) => pageFiles.has(one)),
                place.server.requests.join(' '),
            );
            assert.deepStrictEqual(await driver.evaluate(() => window.testErrors), []);
        },
    ],
    // A browser that lacks something: one sentence, and nothing that could fail silently.
    ...[
        [
            'webassembly',
            'This browser cannot run WebAssembly, in which the programs are built: open the page in a current ' +
                'Firefox, Chrome, Edge or Safari, or switch WebAssembly back on if it was switched off.',
        ],
        [
            'simd',
            "This browser's WebAssembly lacks SIMD (vector instructions), which the programs use: update the " +
                'browser (Firefox 89, Chrome 91, Edge 91, Safari 16.4 or later).',
        ],
        [
            'workers',
            'This browser cannot start Web Workers, in which the programs run: update it, or allow scripts and ' +
                'workers for this page.',
        ],
    ].map(([feature, sentence]) => [
        `without ${feature} the page says so in one sentence`,
        async (driver, place) => {
            await driver.open(place.fake(feature));
            await waitFor(driver, () => document.readyState === 'complete');
            assert.strictEqual(await text(driver, '#page-problem'), sentence);
            assert.strictEqual(
                await driver.evaluate(() => document.querySelector('#page-problem').hidden),
                false,
            );
            assert.deepStrictEqual(
                await driver.evaluate(() =>
                    ['capture-picker', 'join', 'check'].map(
                        (id) => document.getElementById(id).disabled,
                    ),
                ),
                [true, true, true],
            );
        },
    ]),
    [
        'without Web Crypto the page joins, and says in one sentence why no hashes show',
        async (driver, place) => {
            const sentence =
                'The hashes need Web Crypto, which browsers offer only to a page from https, localhost or ' +
                'the file system: open the page from one of those to see them.';
            await driver.open(place.fake('crypto'));
            await watch(driver);
            assert.strictEqual(await text(driver, '#page-note'), sentence);
            await joinAndCompare(driver, ['quendrell-1.cap', 'quendrell-2.cap'], 'rom.bin');
            assert.deepStrictEqual(await imageHashes(driver), [sentence, sentence]);
            assert.deepStrictEqual(await driver.evaluate(() => window.testErrors), []);
        },
    ],
    ...[
        ['unreadable', 'that the browser cannot read'],
        ['short', 'that reads short (cut on the disk after it was picked)'],
    ].map(([fake, what]) => [
        `an image or a capture ${what} says so in one sentence, with neither hashes nor a download`,
        async (driver, place) => {
            await driver.open(place.fake(fake));
            await watch(driver);
            await drop(driver, '#image-drop', ['bad-crc.bin']);
            await waitFor(driver, () => document.querySelector('#image-info .problem') !== null);
            assert.deepStrictEqual(
                await driver.evaluate(() =>
                    [
                        ...document.querySelectorAll(
                            '#image-info p, #image-info dd, #image-info button',
                        ),
                    ].map((shown) => shown.textContent),
                ),
                [
                    'Image file bad-crc.bin',
                    '16,384 bytes (0x4000)',
                    'bad-crc.bin could not be read: pick it again.',
                ],
            );
            await check(driver);
            assert.strictEqual(
                await text(driver, '#check-result'),
                'bad-crc.bin could not be read: pick it again.',
            );
            await setCaptures(driver, ['quendrell-1.cap']);
            await join(driver);
            assert.strictEqual(
                await text(driver, '#join-result'),
                unreadableCapture('quendrell-1.cap'),
            );
            assert.deepStrictEqual(await driver.evaluate(() => window.testErrors), []);
        },
    ]),
    [
        'a capture or an image that changes on the disk while the page reads it is refused, wherever the engine shows it',
        async (driver, place) => {
            const changing = input('changing.cap');
            const inPlace = (file) => {
                const fd = fs.openSync(file, 'r+');
                fs.writeSync(fd, new Uint8Array(16).fill(0x5a), 0, 16, 5 << 20);
                fs.closeSync(fd);
            };
            // Firefox keeps the time the file had when it was picked, and reads the bytes it
            // has now: a file changed in place, its length kept, shows no sign there.
            const firefox = engine === ENGINES.firefox;
            for (const [what, change, zeros, seen] of [
                ['cut short', (file) => fs.truncateSync(file, 3 << 20), false, true],
                ['grown', (file) => fs.appendFileSync(file, new Uint8Array(1 << 20)), false, true],
                ['changed in place', inPlace, false, !firefox],
                // Only WebKit gives zeros for a file cut short.
                ...(engine === ENGINES.webkit
                    ? [['cut during a read', (f) => fs.truncateSync(f, 3 << 20), true, true]]
                    : []),
            ]) {
                for (const [picker, where, sentence] of [
                    [
                        '#capture-picker',
                        '#join-result',
                        'if it is a folder, pick the captures in it instead; if it is a file, remove it and pick it again',
                    ],
                    ['#image-picker', '#image-info', 'pick it again'],
                ]) {
                    fs.writeFileSync(changing, blocks(48000));
                    fs.utimesSync(changing, 1700000000, 1700000000);
                    await driver.open(place.fake('held'));
                    await watch(driver);
                    await driver.pick(picker, [changing]);
                    await waitFor(driver, () => document.body.dataset.testHeld === 'yes');
                    change(changing);
                    await driver.evaluate((z) => window.testRelease(z), zeros);
                    if (picker === '#capture-picker') {
                        await join(driver);
                    } else {
                        await waitFor(driver, () =>
                            [
                                ...document.querySelectorAll(
                                    '#image-info dd, #image-info .problem',
                                ),
                            ].every((shown) => !shown.textContent.includes('…')),
                        );
                    }
                    assert.strictEqual(
                        await text(driver, `${where} .problem`),
                        seen ? `changing.cap could not be read: ${sentence}.` : null,
                        `${what}, ${picker}`,
                    );
                }
            }
            await driver.open(
                place.served ? `${place.server.url}index.html` : `file://${PAGE}/index.html`,
            );
            await watch(driver);
        },
    ],
    [
        'a hash the browser cannot make says so in one sentence',
        async (driver, place) => {
            await driver.open(place.fake('digest'));
            await watch(driver);
            await pickImage(driver, 'quendrell.bin');
            const sentence = 'This browser could not make this hash of a file this large.';
            assert.deepStrictEqual(await imageHashes(driver), [sentence, sentence]);
            await assertSaved(driver, 'quendrell.bin', files['quendrell.bin']);
            assert.deepStrictEqual(await driver.evaluate(() => window.testErrors), []);
            await driver.open(
                place.served ? `${place.server.url}index.html` : `file://${PAGE}/index.html`,
            );
            await watch(driver);
        },
    ],
    [
        'an image of 4 GiB is checked unread, as the testers refuse it natively, and says why it has no hashes',
        async (driver) => {
            await pickImage(driver, 'huge.bin');
            const sentence =
                'No hash: a file of 4 GiB or more is not read, since no tester takes one that large.';
            assert.deepStrictEqual(await imageHashes(driver), [sentence, sentence]);
            assert.strictEqual(await count(driver, '#image-info button.download'), 0);
            await check(driver);
            const runs = await shownRuns(driver, '#check-result');
            const testers = ['brontal-romtest', 'quendrell-romtest'];
            assert.deepStrictEqual(
                runs.map((run) => run.program),
                testers,
            );
            for (const [i, tester] of testers.entries()) {
                const native = spawnSync(
                    path.join(process.env.ROMTOOLS_NATIVE_BIN, tester),
                    ['huge.bin', 'huge-unpacked.bin'],
                    {cwd: inputs, argv0: tester},
                );
                assert.strictEqual(native.status, 1);
                assertSameRun(
                    runs[i],
                    {stdout: new Uint8Array(native.stdout), status: native.status},
                    tester,
                );
            }
            assert.strictEqual(fs.existsSync(input('huge-unpacked.bin')), false);
            assert.strictEqual(await count(driver, '#check-result button.download'), 0);
        },
    ],
    [
        'an image of 4 GiB or more is explained by its size: the one reason the tester could not open it, and no count of nibbles',
        async (driver) => {
            await pickImage(driver, 'huge.bin');
            await check(driver);
            assert.strictEqual(
                await text(driver, '#check-result > .note'),
                'No tester knows an image of 4 GiB or more: both were asked.',
            );
            assert.deepStrictEqual(
                await driver.evaluate(() =>
                    [...document.querySelectorAll('#check-result .meaning')].map(
                        (meaning) => meaning.textContent,
                    ),
                ),
                [
                    "The tester's name and version.",
                    'The image huge.bin could not be opened: it is 4 GiB or larger, and no ROM is.',
                    "The tester's name and version.",
                    'The image huge.bin could not be opened: it is 4 GiB or larger, and no ROM is.',
                ],
            );
        },
    ],
    [
        'an image of 1 GiB up to 4 GiB is read only to tell its form, and checked as the testers check it natively',
        async (driver) => {
            for (const name of ['two-packed.bin', 'one-unpacked.bin']) {
                await pickImage(driver, name);
                const sentence =
                    'No hash: an image of 1 GiB or more is read only as far as the testers read it to tell its form, since no ROM is that large.';
                assert.deepStrictEqual(await imageHashes(driver), [sentence, sentence]);
                assert.strictEqual(await count(driver, '#image-info button.download'), 0);
                await check(driver);
                const runs = await shownRuns(driver, '#check-result');
                const testers = ['brontal-romtest', 'quendrell-romtest'];
                assert.deepStrictEqual(
                    runs.map((run) => run.program),
                    testers,
                );
                for (const [i, tester] of testers.entries()) {
                    const native = spawnSync(
                        path.join(process.env.ROMTOOLS_NATIVE_BIN, tester),
                        [name, 'big-unpacked.bin'],
                        {cwd: inputs, argv0: tester},
                    );
                    assert.strictEqual(native.status, 1);
                    assertSameRun(
                        runs[i],
                        {stdout: new Uint8Array(native.stdout), status: native.status},
                        tester,
                    );
                }
                assert.strictEqual(await count(driver, '#check-result button.download'), 0);
            }
        },
    ],
    [
        'a capture of 4 GiB or more is joined as blokjoin joins it, from its first 64 MiB',
        async (driver) => {
            for (const captures of [['four.cap'], ['quendrell-2.cap', 'blocks-then-zeros.cap']]) {
                await setCaptures(driver, captures);
                await setValue(driver, '#image-name', 'rom.bin');
                await join(driver);
                const native = spawnSync(
                    path.join(process.env.ROMTOOLS_NATIVE_BIN, 'blokjoin'),
                    [...captures, 'rom.bin'],
                    {cwd: inputs, argv0: 'blokjoin'},
                );
                assert.strictEqual(native.status, 3);
                assertSameRun(
                    (await shownRuns(driver, '#join-result'))[0],
                    {stdout: new Uint8Array(native.stdout), status: native.status},
                    'blokjoin',
                );
                await assertSaved(driver, 'rom.bin', fs.readFileSync(input('rom.bin')));
                fs.rmSync(input('rom.bin'));
                assert.strictEqual(await count(driver, '#rejoin'), 0);
            }
        },
    ],
    [
        'a folder given as a capture is refused as blokjoin refuses it, where the engine tells a folder',
        async (driver) => {
            // Firefox's picker takes no folder; Chromium gives it as a file it cannot read.
            if (engine === ENGINES.firefox) {
                return;
            }
            // Alone, or after a capture; WebKit's picker chose one file before.
            await setCaptures(driver, ['quendrell-1.cap']);
            for (const captures of [['folder.cap'], ['quendrell-1.cap', 'folder.cap']]) {
                await setCaptures(driver, captures);
                await setValue(driver, '#image-name', 'rom.bin');
                await join(driver);
                if (engine === ENGINES.chromium) {
                    assert.strictEqual(
                        await text(driver, '#join-result'),
                        unreadableCapture('folder.cap'),
                    );
                    continue;
                }
                const native = spawnSync(
                    path.join(process.env.ROMTOOLS_NATIVE_BIN, 'blokjoin'),
                    [...captures, 'rom.bin'],
                    {cwd: inputs, argv0: 'blokjoin'},
                );
                fs.rmSync(input('rom.bin'), {force: true});
                assert.strictEqual(native.status, 1);
                assertSameRun(
                    (await shownRuns(driver, '#join-result'))[0],
                    {stdout: new Uint8Array(native.stdout), status: 1},
                    'blokjoin',
                );
            }
        },
    ],
];

const PLACES = [
    ['served from 127.0.0.1', true],
    ['opened from the file system', false],
];

test.describe(`the page in ${engine.label}`, () => {
    let driver;
    let server;
    let fakeServer;

    test.before(async () => {
        server = await serve(PAGE);
        fakeServer = await serve(fakes);
        driver = await engine.start();
        console.log(`# ${engine.label} ${await engine.version(driver)}`);
    });

    test.after(async () => {
        if (driver) {
            await driver.close();
        }
        await server.close();
        await fakeServer.close();
        fs.rmSync(inputs, {recursive: true, force: true});
        fs.rmSync(fakes, {recursive: true, force: true});
    });

    for (const [where, served] of PLACES) {
        test.describe(where, () => {
            const place = {served};
            test.before(async () => {
                place.server = server;
                place.fake = (feature) =>
                    served
                        ? `${fakeServer.url}${feature}/index.html`
                        : `file://${fakes}/${feature}/index.html`;
                await driver.open(served ? `${server.url}index.html` : `file://${PAGE}/index.html`);
                await watch(driver);
            });
            for (const [name, run] of CASES) {
                test(name, () => run(driver, place));
            }
        });
    }

    test("another site's worker runs the programs through romtools.js from the page's folder", async () => {
        // Any page of that origin without the page's own policy: the embedding site's.
        await driver.open(`${server.url}icon.svg`);
        const given = {'quendrell.bin': files['quendrell.bin']};
        const run = await driver.evaluate(
            async (url, base64) => {
                const source = `importScripts('${url}romtools.js');
                romtools.base = '${url}';
                onmessage = async (event) => postMessage(await romtools.run(...event.data));`;
                const worker = new Worker(
                    URL.createObjectURL(new Blob([source], {type: 'text/javascript'})),
                );
                const answer = new Promise((resolve) => {
                    worker.onmessage = (event) => resolve(event.data);
                });
                const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
                worker.postMessage([
                    'quendrell-romtest',
                    ['quendrell.bin', 'unpacked.bin'],
                    {'quendrell.bin': bytes},
                ]);
                const result = await answer;
                return {
                    stdout: [...result.stdout],
                    status: result.status,
                    files: Object.fromEntries(
                        Object.entries(result.files).map(([n, b]) => [n, [...b]]),
                    ),
                };
            },
            server.url,
            Buffer.from(given['quendrell.bin']).toString('base64'),
        );
        const native = runNative('quendrell-romtest', ['quendrell.bin', 'unpacked.bin'], given);
        assert.deepStrictEqual(run.stdout, [...native.stdout]);
        assert.strictEqual(run.status, native.status);
        assert.deepStrictEqual(run.files, {'unpacked.bin': [...native.files['unpacked.bin']]});
        assert.ok(server.requests.includes('/programs/quendrell-romtest.wasm'));
    });
});
