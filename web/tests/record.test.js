// The page's recording in one browser engine (the argument: chromium or firefox), served from
// 127.0.0.1 and opened from the file system. The page's serial port is a stand-in
// (serial-standin.js) whose bytes go to and come from a real XMODEM sender (lrzsz's sx, or
// Debian's Python xmodem package through tests/xmodem_send.py) through the recorder's faulty
// line (tests/line_bridge.cpp). Every row that has a line is also recorded by the native blokrec
// on the same send and the same line, and the page must keep the same blocks, ask again for the
// same blocks for the same reasons and answer the sender with the same bytes; a whole capture
// is then joined and checked in the page as the native programs join and check it.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const {spawnSync} = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const {makeFiles} = require('./cases');
const {runNative} = require('./native');
const {serve} = require('./server');
const {ENGINES, cannotRun} = require('./engines');
const {SerialBridge, recordNatively, STANDIN} = require('./serial-bridge');
const {assertBytes, waitFor, watch, click, savedFile} = require('./in-page');

const engine = ENGINES[process.argv[2]];
if (!engine || engine === ENGINES.webkit) {
    cannotRun('name an engine that the stand-in port goes into: chromium or firefox');
}
const PAGE = fs.realpathSync(process.env.ROMTOOLS_PAGE);
const NATIVE_BIN = process.env.ROMTOOLS_NATIVE_BIN;
const LINE_BRIDGE = path.join(NATIVE_BIN, 'line_bridge');
const BLOKREC = path.join(NATIVE_BIN, 'blokrec');
const XMODEM_SEND = path.join(__dirname, '..', '..', 'tests', 'xmodem_send.py');
// The system's Python, which has Debian's xmodem package; a Python of the user's may not.
const PYTHON = '/usr/bin/python3';
if (!fs.existsSync(LINE_BRIDGE)) {
    cannotRun(`${LINE_BRIDGE} is missing (the release preset builds it with the tests)`);
}
if (spawnSync('sx', ['--version']).error) {
    cannotRun('sx is missing (apt-get install lrzsz)');
}
if (spawnSync(PYTHON, ['-c', 'import xmodem']).status !== 0) {
    cannotRun("Python's xmodem package is missing (apt-get install python3-xmodem)");
}

const files = makeFiles();
// Distinct data for every block, every byte value among them.
const four = new Uint8Array(4 * 128).map((_, i) => (i * 31 + (i >> 7)) & 0xff);
const SENT = {
    four,
    one: four.subarray(0, 128),
    quendrell: files['quendrell.bin'],
    brontal: files['brontal.bin'],
};

// The blocks a recorder keeps of the first `count` blocks of `data`, as the test works them out.
function captureOf(data, count) {
    const capture = new Uint8Array(132 * count);
    for (let i = 0; i < count; ++i) {
        const block = data.subarray(128 * i, 128 * (i + 1));
        const number = (i + 1) & 0xff;
        capture.set([0x01, number, 0xff - number], 132 * i);
        capture.set(block, 132 * i + 3);
        capture[132 * i + 131] = block.reduce((sum, byte) => (sum + byte) & 0xff, 0);
    }
    return capture;
}

const CAN = 0x18;
const said = {
    stopped: 'The transfer was stopped, and the sender told to cancel.',
    lost: 'The line was lost: the device was unplugged or stopped answering.',
    senderCancelled: 'The transfer was cancelled by the sender.',
    inUse: 'The port is in use by another program or another tab: close it there, then record again.',
    stillClosing:
        'The port is still being closed by this page: wait a moment, or unplug the adapter and plug it in again, then record again.',
};

// The file saved by clicking the selector's index-th element: its name and bytes.
const saved = savedFile;

// What the recording part and the list of captures show.
const shown = (driver) =>
    driver.evaluate(() => {
        const problem = document.querySelector('#record-problem');
        return {
            status: document.querySelector('#record-status').textContent,
            problem: problem.hidden ? null : problem.textContent,
            log: [...document.querySelectorAll('#record-log li')].map((li) => li.textContent),
            listed: [...document.querySelectorAll('#captures li')].map((li) => ({
                // A recorded capture's name is in its field.
                name:
                    li.querySelector('.capture-name').value ??
                    li.querySelector('.capture-name').textContent,
                partial: li.classList.contains('partial') && li.dataset.partial === 'true',
                ticked: li.querySelector('input.join-partial')
                    ? li.querySelector('input.join-partial').checked
                    : null,
            })),
        };
    });

function removeCaptures(driver) {
    return driver.evaluate(() => {
        let button;
        while ((button = document.querySelector('#captures button[data-action="remove"]'))) {
            button.click();
        }
    });
}

const counter = (driver, name) =>
    driver.evaluate((n) => Number(document.body.dataset[n] || 0), name);

// Clicks the button and waits for its run to be shown; the run's status and whole output.
async function runInPage(driver, button, counted, container, index = 0) {
    const before = await counter(driver, counted);
    await click(driver, button);
    await waitFor(driver, (c, n) => Number(document.body.dataset[c] || 0) > n, [counted, before]);
    const status = await driver.evaluate(
        (c, i) => Number(document.querySelectorAll(`${c} .status`)[i].dataset.status),
        container,
        index,
    );
    const output = await saved(driver, `${container} .save-output`, index);
    return {status, stdout: output.bytes};
}

// Joins what is listed into rom.bin, then checks it, each compared with the native programs
// on the listed capture.
async function joinAndCheck(driver, capture, tester) {
    await driver.evaluate(() => {
        document.querySelector('#image-name').value = 'rom.bin';
    });
    const join = await runInPage(driver, '#join', 'joined', '#join-result');
    const native = runNative('blokjoin', [capture.name, 'rom.bin'], {
        [capture.name]: capture.bytes,
    });
    assert.strictEqual(join.status, native.status);
    assertBytes(join.stdout, native.stdout, "blokjoin's output");
    if (!tester) {
        return;
    }
    const image = native.files['rom.bin'];
    const check = await runInPage(driver, '#check', 'checked', '#check-result');
    const nativeCheck = runNative(tester, ['rom.bin', 'rom-unpacked.bin'], {'rom.bin': image});
    assert.strictEqual(check.status, nativeCheck.status);
    assert.strictEqual(nativeCheck.status, 0);
    assertBytes(check.stdout, nativeCheck.stdout, `${tester}'s output`);
}

// The lines blokrec printed for each block asked for again or sent again.
const againLines = (stdout) =>
    Buffer.from(stdout)
        .toString('utf8')
        .split('\n')
        .filter((line) => / again/.test(line));

// --- The rows ------------------------------------------------------------------------------
// sender: 'sx' or 'python'; sent: SENT's data; fault: line_bridge's words; control: the
// stand-in's; during(driver, bridge): what the user does while it records; status, problem,
// log: what the page shows at the end; listed: the capture it lists ({name, partial}) and
// kept, its blocks of the sent data (null: nothing listed); native: whether blokrec on the same
// line must keep the same blocks, ask again alike and answer alike; tester: the chain on.
const ROWS = [
    {
        name: 'a whole transfer at the speed chosen: the port opened 8N1 with no flow control and a buffer of 4 KiB or more, the capture as blokrec keeps it, joined and checked',
        sender: 'sx',
        sent: 'quendrell',
        speed: '115200',
        status: 'Saved capture-1.cap: 128 blocks = 04000h = 16KB',
        problem: null,
        log: [],
        listed: {name: 'capture-1.cap', partial: false},
        kept: 128,
        native: true,
        tester: 'quendrell-romtest',
        opened: 115200,
    },
    {
        name: 'a whole transfer of 64 KiB at the first speed offered, joined and checked',
        sender: 'sx',
        sent: 'brontal',
        status: 'Saved capture-2.cap: 512 blocks = 10000h = 64KB',
        problem: null,
        log: [],
        listed: {name: 'capture-2.cap', partial: false},
        kept: 512,
        native: true,
        tester: 'brontal-romtest',
        opened: 9600,
    },
    {
        name: 'a damaged block is asked for again, with its reason, and the transfer is whole',
        sender: 'sx',
        sent: 'four',
        fault: ['corrupt:2:131:1'],
        status: 'Saved capture-3.cap: 4 blocks = 00200h = 0KB',
        problem: null,
        log: ['Address 00080: bad checksum, asked again (try 2 of 10)'],
        listed: {name: 'capture-3.cap', partial: false},
        kept: 4,
        native: true,
    },
    {
        name: 'a block whose ACK was lost is acknowledged again and kept once',
        sender: 'python',
        sent: 'four',
        fault: ['lose-ack:2'],
        status: 'Saved capture-4.cap: 4 blocks = 00200h = 0KB',
        problem: null,
        log: ['Address 00080: sent again, its ACK was lost'],
        listed: {name: 'capture-4.cap', partial: false},
        kept: 4,
        native: true,
    },
    {
        name: 'a read error raised by the stream NAKs the block, and the transfer is still whole',
        sender: 'sx',
        sent: 'four',
        control: {readError: {afterAck: 1, name: 'ParityError', at: 10}},
        status: 'Saved capture-5.cap: 4 blocks = 00200h = 0KB',
        problem: null,
        log: ['Address 00080: damaged byte, asked again (try 2 of 10)'],
        listed: {name: 'capture-5.cap', partial: false},
        kept: 4,
        readError: 'ParityError',
    },
    {
        name: 'a framing error before the first block is a damaged byte too',
        sender: 'sx',
        sent: 'four',
        control: {readError: {afterAck: 0, name: 'FramingError', at: 0}},
        status: 'Saved capture-6.cap: 4 blocks = 00200h = 0KB',
        problem: null,
        log: ['Address 00000: damaged byte, asked again (try 2 of 10)'],
        listed: {name: 'capture-6.cap', partial: false},
        kept: 4,
        readError: 'FramingError',
    },
    {
        name: 'the device unplugged after the second ACK: the partial capture kept, marked, downloadable, joined only once ticked',
        sender: 'sx',
        sent: 'four',
        control: {unplug: {afterAck: 2}},
        status: 'Kept 2 blocks in capture-7.cap.partial',
        problem: said.lost,
        log: [],
        listed: {name: 'capture-7.cap.partial', partial: true},
        kept: 2,
    },
    {
        name: 'the line cut at the third ACK is the device gone: the partial capture as blokrec keeps it',
        sender: 'sx',
        sent: 'four',
        fault: ['cut:3'],
        status: 'Kept 3 blocks in capture-8.cap.partial',
        problem: said.lost,
        log: [],
        listed: {name: 'capture-8.cap.partial', partial: true},
        kept: 3,
        native: true,
    },
    {
        name: 'the sender cancelling keeps the blocks before it, as blokrec does',
        sender: 'sx',
        sent: 'four',
        fault: ['cancel:3'],
        status: 'Kept 2 blocks in capture-9.cap.partial',
        problem: said.senderCancelled,
        log: [],
        listed: {name: 'capture-9.cap.partial', partial: true},
        kept: 2,
        native: true,
    },
    {
        name: 'Stop mid-transfer cancels the sender with CAN bytes and keeps the blocks accepted',
        sender: 'sx',
        sent: 'four',
        // The sender is silent after the third block, so that Stop comes between blocks.
        fault: ['stall:4:0'],
        during: async (driver, bridge) => {
            await bridge.until((r) => r.acks >= 3, 'the third ACK');
            await click(driver, '#stop');
        },
        status: 'Kept 3 blocks in capture-10.cap.partial',
        problem: said.stopped,
        log: [],
        listed: {name: 'capture-10.cap.partial', partial: true},
        kept: 3,
        cancels: true,
    },
    {
        name: 'Stop before the first block cancels the sender and lists nothing',
        sender: 'sx',
        sent: 'four',
        fault: ['stall:1:0'],
        during: async (driver) => {
            await waitFor(driver, () => document.body.dataset.recording === 'waiting');
            await click(driver, '#stop');
        },
        status: 'No block received: nothing kept',
        problem: said.stopped,
        log: [],
        listed: null,
        cancels: true,
    },
    {
        name: 'a port in use is refused in one sentence, and nothing goes down the line',
        control: {inUse: true},
        status: 'Nothing was recorded.',
        problem: said.inUse,
        log: [],
        listed: null,
        noLine: true,
    },
    {
        name: 'a transfer of one block is "1 block", and its capture is renamed',
        sender: 'sx',
        sent: 'one',
        status: 'Saved capture-11.cap: 1 block = 00080h = 0KB',
        problem: null,
        log: [],
        listed: {name: 'capture-11.cap', partial: false},
        kept: 1,
        native: true,
        after: renameRecorded,
    },
    {
        name: "the sender's wait is counted down once a second",
        sender: 'sx',
        sent: 'four',
        fault: ['stall:1:0'],
        during: async (driver) => {
            await waitFor(driver, () => document.body.dataset.recording === 'waiting');
            const left = () =>
                driver.evaluate(() => {
                    const status = document.querySelector('#record-status').textContent;
                    const count =
                        /^Waiting (\d+) s for the sender: start it on the calculator\.$/.exec(
                            status,
                        );
                    return count ? Number(count[1]) : status;
                });
            const first = await left();
            assert.ok(first === 90 || first === 89, `the wait begins at ${first}`);
            await waitFor(
                driver,
                (since) => {
                    const status = document.querySelector('#record-status').textContent;
                    const count = /^Waiting (\d+) s /.exec(status);
                    return count && Number(count[1]) <= since - 2;
                },
                [first],
            );
            await click(driver, '#stop');
        },
        status: 'No block received: nothing kept',
        problem: said.stopped,
        log: [],
        listed: null,
        cancels: true,
    },
    {
        name: 'the chooser cancelled records nothing and says so',
        control: {chooser: 'cancel'},
        status: 'No port was chosen: nothing was recorded.',
        problem: null,
        log: [],
        listed: null,
        noLine: true,
    },
];

// Why Join is off, or null when it says nothing.
const joinHint = (driver) =>
    driver.evaluate(() => {
        const hint = document.querySelector('#join-hint');
        return hint.hidden ? null : hint.textContent;
    });
const JOIN_HINT =
    'Join is off: each capture listed is a partial one (a failed transfer), joined only once ' +
    'you tick "Join this partial capture".';

// Types a name into the listed capture's field as a user would, ending with Enter or a click
// away: what the field and the sentence beside it then show.
const renameTo = (driver, typed) =>
    driver.evaluate((name) => {
        const field = document.querySelector('#captures .capture-rename');
        field.value = name;
        field.dispatchEvent(new Event('input'));
        field.dispatchEvent(new Event('change'));
        const shownNow = document.querySelector('#captures .capture-rename');
        const why = document.querySelector('#captures .rename-error');
        return {value: shownNow.value, why: why.hidden ? null : why.textContent};
    }, typed);

// A recorded capture's name shows once, in its field; a name refused says why beside it until
// the next edit; a name of 255 bytes is taken, and joined.
async function renameRecorded(driver, name, bytes) {
    const row = await driver.evaluate(() => {
        const item = document.querySelector('#captures li');
        const link = item.querySelector('a.download');
        return {text: item.textContent, link: link.getAttribute('aria-label')};
    });
    assert.ok(!row.text.includes(name), `the name is shown again: ${row.text}`);
    assert.strictEqual(row.link, `Download ${name}`);
    const longest = `${'é'.repeat(126)}cap`;
    for (const [typed, why] of [
        [
            `${longest}x`,
            'Not renamed: give the capture a file name of at most 255 bytes (in UTF-8); that ' +
                'one has 256.',
        ],
        ['', 'Not renamed: give the capture a file name.'],
        ['parts/one.cap', 'Not renamed: give the capture a file name, without folders.'],
        ['..', 'Not renamed: give the capture a file name, without folders.'],
    ]) {
        assert.deepStrictEqual(await renameTo(driver, typed), {value: name, why}, typed);
    }
    // The next edit takes the sentence away.
    const edited = await driver.evaluate(() => {
        const field = document.querySelector('#captures .capture-rename');
        field.dispatchEvent(new Event('input'));
        return document.querySelector('#captures .rename-error').hidden;
    });
    assert.strictEqual(edited, true);
    assert.deepStrictEqual(await renameTo(driver, longest), {value: longest, why: null});
    const download = await saved(driver, '#captures a.download');
    assert.strictEqual(download.name, longest);
    await joinAndCheck(driver, {name: longest, bytes}, null);
    assert.strictEqual(
        await driver.evaluate(() => document.querySelector('#join-result .problem')),
        null,
    );
}

async function recordRow(driver, bridge, row) {
    const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'romtools-record-'));
    try {
        const sender =
            row.sender === 'python'
                ? [PYTHON, XMODEM_SEND, 'sent.bin', '4']
                : ['sx', '-X', 'sent.bin'];
        const line = {sender, directory: folder, fault: row.fault || []};
        if (row.sent) {
            fs.writeFileSync(path.join(folder, 'sent.bin'), SENT[row.sent]);
        }
        await removeCaptures(driver);
        bridge.plug(line);
        await bridge.control({
            chooser: 'choose',
            inUse: false,
            readError: null,
            unplug: null,
            ...row.control,
        });
        await driver.evaluate((speed) => {
            const select = document.querySelector('#record-speed');
            select.value = speed || select.options[0].value;
        }, row.speed);
        const ended = await counter(driver, 'recordings');
        await click(driver, '#record');
        if (row.during) {
            await row.during(driver, bridge);
        }
        await waitFor(driver, (n) => Number(document.body.dataset.recordings || 0) > n, [ended]);
        const page = await shown(driver);
        const report = row.noLine ? bridge.report : await bridge.ended();

        assert.strictEqual(page.status, row.status);
        assert.strictEqual(page.problem, row.problem);
        assert.deepStrictEqual(page.log, row.log);
        if (row.noLine) {
            assert.strictEqual(report.opened, null, 'the port was opened');
            assert.deepStrictEqual(page.listed, []);
            return;
        }
        assert.strictEqual(report.opened.baudRate, row.opened || 9600);
        assert.strictEqual(report.opened.dataBits, 8);
        assert.strictEqual(report.opened.stopBits, 1);
        assert.strictEqual(report.opened.parity, 'none');
        assert.strictEqual(report.opened.flowControl, 'none');
        assert.ok(report.opened.bufferSize >= 4096, `a buffer of ${report.opened.bufferSize}`);
        if (row.readError) {
            assert.ok(report.events.includes('read-error'), 'no read error was raised');
        }
        if (row.cancels) {
            assert.deepStrictEqual([...report.sent.subarray(-2)], [CAN, CAN]);
            // sx ends on its own with 128 when it is cancelled (killed at the line's end: 137).
            assert.strictEqual(report.senderStatus, 128);
        }
        if (!row.listed) {
            assert.deepStrictEqual(page.listed, []);
            return;
        }
        const ticked = row.listed.partial ? false : null;
        assert.deepStrictEqual(page.listed, [{...row.listed, ticked}]);
        const download = await saved(driver, '#captures a.download');
        assert.strictEqual(download.name, row.listed.name);
        const expected = captureOf(SENT[row.sent], row.kept);
        assertBytes(download.bytes, expected, row.listed.name);
        if (row.native) {
            const native = await recordNatively(LINE_BRIDGE, BLOKREC, line);
            const kept = row.listed.partial ? native.partial : native.capture;
            assert.ok(kept, 'blokrec kept nothing');
            assertBytes(download.bytes, kept, "blokrec's capture");
            assert.deepStrictEqual(page.log, againLines(native.stdout));
            assertBytes(report.sent, native.sent, 'the answers down the line');
        }
        if (row.listed.partial) {
            // Left out of joins until ticked, which a sentence says; marked by a whole border.
            assert.ok(await driver.evaluate(() => document.querySelector('#join').disabled));
            assert.strictEqual(await joinHint(driver), JOIN_HINT);
            const border = await driver.evaluate(() => {
                const style = getComputedStyle(document.querySelector('#captures li.partial'));
                return ['top', 'right', 'bottom', 'left'].map((side) => [
                    style.getPropertyValue(`border-${side}-style`),
                    style.getPropertyValue(`border-${side}-width`),
                ]);
            });
            assert.deepStrictEqual(border, Array(4).fill(['dashed', '1px']));
            await click(driver, '#captures input.join-partial');
            assert.strictEqual(await joinHint(driver), null);
            await joinAndCheck(driver, {name: row.listed.name, bytes: download.bytes}, null);
        } else {
            await joinAndCheck(driver, {name: row.listed.name, bytes: download.bytes}, row.tester);
        }
        if (row.after) {
            await row.after(driver, row.listed.name, download.bytes);
        }
    } finally {
        fs.rmSync(folder, {recursive: true, force: true});
    }
}

// --- Recordings kept over a reload, a closed tab and a crash ----------------------------------

// A line from sx sending SENT[sent], with line_bridge's fault words, run in a folder of its own.
function lineFor(sent, fault = []) {
    const directory = fs.mkdtempSync(path.join(os.tmpdir(), 'romtools-record-'));
    fs.writeFileSync(path.join(directory, 'sent.bin'), SENT[sent]);
    return {sender: ['sx', '-X', 'sent.bin'], directory, fault};
}

// Clicks Record at 115200 baud with the line plugged in; the count of recordings ended before.
async function startRecording(driver, bridge, line) {
    bridge.plug(line);
    await bridge.control({
        chooser: 'choose',
        inUse: false,
        readError: null,
        unplug: null,
        closeHangs: false,
    });
    await driver.evaluate(() => {
        document.querySelector('#record-speed').value = '115200';
    });
    const before = await counter(driver, 'recordings');
    await click(driver, '#record');
    return before;
}

async function recordWhole(driver, bridge, sent) {
    const line = lineFor(sent);
    try {
        const before = await startRecording(driver, bridge, line);
        await waitFor(driver, (n) => Number(document.body.dataset.recordings || 0) > n, [before]);
        await bridge.ended();
    } finally {
        fs.rmSync(line.directory, {recursive: true, force: true});
    }
}

// A recording whose sender goes silent after its third block: resolves with its line once the
// page has sent the third ACK.
async function recordThreeOfFour(driver, bridge) {
    const line = lineFor('four', ['stall:4:0']);
    await startRecording(driver, bridge, line);
    await bridge.until((r) => r.acks >= 3, 'the third ACK');
    return line;
}

// Ends a line whose page has gone; what the line saw.
async function endLine(bridge, line) {
    bridge.stopLine();
    const report = await bridge.ended();
    fs.rmSync(line.directory, {recursive: true, force: true});
    return report;
}

// Every Blob behind an address the page makes, from before the page's own scripts on: the
// links of the captures listed again are made as the page loads.
const KEEP_BLOBS = `(() => {
    const blobs = new Map();
    const create = URL.createObjectURL.bind(URL);
    URL.createObjectURL = (blob) => {
        const url = create(blob);
        blobs.set(url, blob);
        return url;
    };
    window.testBlobOf = (url) => blobs.get(url);
})();`;

// The browser's question before leaving a page is answered Leave (the test's clicks count as
// the user's, so the browser asks).
const prepared = new WeakSet();
async function prepare(driver) {
    if (!prepared.has(driver)) {
        prepared.add(driver);
        driver.page.on('dialog', (dialog) => dialog.accept().catch(() => {}));
        await driver.preload(KEEP_BLOBS);
    }
}

// Opens the page, once the changes of the list are stored, and waits until its list is back
// from the storage.
async function openRestored(driver, url) {
    await prepare(driver);
    await waitFor(driver, () => (document.body.dataset.listStoring || '0') === '0');
    await driver.open(url);
    await watch(driver);
    await waitFor(driver, () => document.body.dataset.restored === 'yes');
}

// Whether leaving the page now is asked about first.
const asksBeforeLeaving = (driver) =>
    driver.evaluate(() => {
        const leaving = new Event('beforeunload', {cancelable: true});
        window.dispatchEvent(leaving);
        return leaving.defaultPrevented;
    });

// Downloads the index-th listed capture as the user does (the page marks it downloaded): its
// name and bytes.
async function download(driver, index) {
    const base64 = await driver.evaluate(async (i) => {
        const link = document.querySelectorAll('#captures a.download')[i];
        window.addEventListener('click', (event) => event.preventDefault(), {once: true});
        link.dispatchEvent(new MouseEvent('click', {bubbles: true, cancelable: true}));
        const bytes = new Uint8Array(await window.testBlobOf(link.href).arrayBuffer());
        return [link.download, btoa(String.fromCharCode(...bytes))];
    }, index);
    return {name: base64[0], bytes: new Uint8Array(Buffer.from(base64[1], 'base64'))};
}

const listAction = (driver, index, selector) =>
    driver.evaluate(
        (i, s) => document.querySelectorAll('#captures li')[i].querySelector(s).click(),
        index,
        selector,
    );

async function joinedImage(driver) {
    await driver.evaluate(() => {
        document.querySelector('#image-name').value = 'rom.bin';
    });
    const join = await runInPage(driver, '#join', 'joined', '#join-result');
    assert.strictEqual(join.status, 0);
    return (await saved(driver, 'button.download[data-file="rom.bin"]')).bytes;
}

const whole = (name) => ({name, partial: false, ticked: null});

// Two whole recordings (the first renamed and moved below the second), one removed, and one cut
// short by a reload after its third ACK: after the reload the list is as it was, the cut one a
// partial of exactly the blocks acknowledged, and the join gives the same image.
async function keptOverReload(driver, bridge, url) {
    await removeCaptures(driver);
    assert.strictEqual(await asksBeforeLeaving(driver), false);
    for (let i = 0; i < 3; ++i) {
        await recordWhole(driver, bridge, 'four');
    }
    // Named as the recordings of this page so far count them.
    const [first, second, third] = (await shown(driver)).listed.map(({name}) => name);
    await listAction(driver, 2, 'button[data-action="remove"]');
    await driver.evaluate(() => {
        const input = document.querySelector('#captures input.capture-rename');
        input.value = 'part-b.cap';
        input.dispatchEvent(new Event('change'));
    });
    await listAction(driver, 0, '[aria-label^="Move down"]');
    const listed = [whole(second), whole('part-b.cap')];
    assert.notStrictEqual(first, 'part-b.cap');
    assert.deepStrictEqual((await shown(driver)).listed, listed);
    assert.strictEqual(await asksBeforeLeaving(driver), true);
    const image = await joinedImage(driver);

    const line = await recordThreeOfFour(driver, bridge);
    assert.strictEqual(await asksBeforeLeaving(driver), true);
    await openRestored(driver, url);
    const report = await endLine(bridge, line);
    assert.strictEqual(report.acks, 3);

    // Named as the two listed count it, or, where the page going ended the recording itself
    // before it was gone, as the page's own recordings counted it.
    const after = (await shown(driver)).listed;
    const next = `capture-${Number(/\d+/.exec(third)[0]) + 1}.cap.partial`;
    assert.ok(['capture-3.cap.partial', next].includes(after[2].name), after[2].name);
    const partial = {name: after[2].name, partial: true, ticked: false};
    assert.deepStrictEqual(after, [...listed, partial]);
    assert.strictEqual(await asksBeforeLeaving(driver), true);
    for (const [index, kept] of [
        [0, 4],
        [1, 4],
        [2, report.acks],
    ]) {
        const {bytes} = await download(driver, index);
        assertBytes(bytes, captureOf(four, kept), `capture ${index}`);
    }
    assert.strictEqual(await asksBeforeLeaving(driver), false);
    assertBytes(await joinedImage(driver), image, 'the image joined after the reload');

    // Removed ones stay gone, downloaded ones stay downloaded.
    await listAction(driver, 2, 'button[data-action="remove"]');
    await openRestored(driver, url);
    assert.deepStrictEqual((await shown(driver)).listed, listed);
    assert.strictEqual(await asksBeforeLeaving(driver), false);
    await removeCaptures(driver);
    await openRestored(driver, url);
    assert.deepStrictEqual((await shown(driver)).listed, []);
}

// A port whose close never ended is still this page's: the next Record says so.
async function stillClosing(driver, bridge) {
    await removeCaptures(driver);
    const line = lineFor('four', ['stall:1:0']);
    try {
        const before = await startRecording(driver, bridge, line);
        await bridge.control({closeHangs: true});
        await waitFor(driver, () => document.body.dataset.recording === 'waiting');
        await click(driver, '#stop');
        await waitFor(driver, (n) => Number(document.body.dataset.recordings || 0) > n, [before]);
        await bridge.ended();
        const again = await counter(driver, 'recordings');
        await click(driver, '#record');
        await waitFor(driver, (n) => Number(document.body.dataset.recordings || 0) > n, [again]);
        const page = await shown(driver);
        assert.strictEqual(page.status, 'Nothing was recorded.');
        assert.strictEqual(page.problem, said.stillClosing);
    } finally {
        fs.rmSync(line.directory, {recursive: true, force: true});
        // The device unplugged and plugged in again: a fresh port for the rows after.
        await bridge.control({closeHangs: false});
        await driver.evaluate(() => {
            window.romtoolsSerialUnplug();
            window.romtoolsSerialPlugIn();
        });
    }
}

// A browser of its own for a row, with the stand-in port: {driver, bridge}.
async function ownBrowser(options = {}) {
    const driver = await engine.start(options);
    const bridge = new SerialBridge(driver, LINE_BRIDGE);
    await bridge.attach();
    return {driver, bridge};
}

// A second tab neither lists nor deletes the recording running in the first; once that tab is
// closed, the second lists it, cut short, at its next load.
async function keptOverClosedTab(url) {
    const {driver, bridge} = await ownBrowser();
    try {
        await openRestored(driver, url);
        const line = await recordThreeOfFour(driver, bridge);
        const other = await driver.newTab();
        await other.preload(STANDIN);
        await openRestored(other, url);
        assert.deepStrictEqual((await shown(other)).listed, []);
        assert.strictEqual(await asksBeforeLeaving(other), false);
        await driver.closeTab();
        const report = await endLine(bridge, line);
        await openRestored(other, url);
        const partial = {name: 'capture-1.cap.partial', partial: true, ticked: false};
        assert.deepStrictEqual((await shown(other)).listed, [partial]);
        assertBytes((await download(other, 0)).bytes, captureOf(four, report.acks), partial.name);
        assert.strictEqual(report.acks, 3);
    } finally {
        bridge.close();
        await driver.close();
    }
}

// The browser killed mid-transfer and started again on the same profile lists the recording
// cut short, with exactly the blocks acknowledged.
async function keptOverCrash(url) {
    const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'romtools-profile-'));
    try {
        const first = await ownBrowser({userDataDir: profile});
        await openRestored(first.driver, url);
        await recordWhole(first.driver, first.bridge, 'four');
        const line = await recordThreeOfFour(first.driver, first.bridge);
        first.driver.kill();
        const report = await endLine(first.bridge, line);
        first.bridge.close();
        // The driver's own end of a browser already gone, given a moment.
        await Promise.race([
            first.driver.close().catch(() => {}),
            new Promise((resolve) => setTimeout(resolve, 5000)),
        ]);
        assert.strictEqual(report.acks, 3);

        const {driver, bridge} = await ownBrowser({userDataDir: profile});
        try {
            await openRestored(driver, url);
            const partial = {name: 'capture-2.cap.partial', partial: true, ticked: false};
            assert.deepStrictEqual((await shown(driver)).listed, [whole('capture-1.cap'), partial]);
            assertBytes((await download(driver, 0)).bytes, captureOf(four, 4), 'capture-1.cap');
            const cut = (await download(driver, 1)).bytes;
            assert.strictEqual(
                cut.length,
                132 * report.acks,
                'the partial holds the blocks acknowledged',
            );
            assertBytes(cut, captureOf(four, 3), partial.name);
        } finally {
            bridge.close();
            await driver.close();
        }
    } finally {
        fs.rmSync(profile, {recursive: true, force: true});
    }
}

// The browser's storage refuses every block after the first `n` (a full disk) in a page opened
// with ?storage-fails-after=n, as IndexedDB refuses a write over the quota.
const STORAGE_FAILS = `(() => {
    const given = /[?&]storage-fails-after=(\\d+)/.exec(location.search);
    if (!given) {
        return;
    }
    let left = Number(given[1]);
    const put = IDBObjectStore.prototype.put;
    IDBObjectStore.prototype.put = function (...args) {
        if (this.name === 'blocks' && left-- <= 0) {
            throw new DOMException('The quota has been exceeded.', 'QuotaExceededError');
        }
        return put.apply(this, args);
    };
})();`;

// A whole transfer whose storage fills after `stored` blocks is listed whole in its tab; the
// next visit lists the blocks stored as a partial under its partial name, or nothing when none
// was stored.
const STORAGE_FULL = [
    {stored: 2, after: [{name: 'capture-1.cap.partial', partial: true, ticked: false}]},
    {stored: 0, after: []},
];

async function keptWhenStorageFills(url) {
    for (const row of STORAGE_FULL) {
        const {driver, bridge} = await ownBrowser();
        try {
            await driver.preload(STORAGE_FAILS);
            await openRestored(driver, `${url}?storage-fails-after=${row.stored}`);
            await recordWhole(driver, bridge, 'four');
            assert.deepStrictEqual((await shown(driver)).listed, [whole('capture-1.cap')]);
            const storage = await driver.evaluate(() => {
                const sentence = document.querySelector('#record-storage');
                return sentence.hidden ? null : sentence.textContent;
            });
            assert.match(storage, /full or failed/);
            assertBytes((await download(driver, 0)).bytes, captureOf(four, 4), 'in this tab');
            await openRestored(driver, url);
            assert.deepStrictEqual((await shown(driver)).listed, row.after, `${row.stored}`);
            if (row.after.length) {
                const {bytes} = await download(driver, 0);
                assertBytes(bytes, captureOf(four, row.stored), row.after[0].name);
            }
        } finally {
            bridge.close();
            await driver.close();
        }
    }
}

// Two tabs each name their recordings as their own list counts them: at the next visit no name
// is listed twice, the later recording of a name taking the next number free.
async function namedOnceOverTwoTabs(url) {
    const {driver, bridge} = await ownBrowser();
    const other = await driver.newTab();
    const otherBridge = new SerialBridge(other, LINE_BRIDGE);
    try {
        await otherBridge.attach();
        await openRestored(driver, url);
        await openRestored(other, url);
        await recordWhole(driver, bridge, 'four');
        await recordWhole(other, otherBridge, 'one');
        assert.deepStrictEqual((await shown(driver)).listed, [whole('capture-1.cap')]);
        assert.deepStrictEqual((await shown(other)).listed, [whole('capture-1.cap')]);
        await openRestored(other, url);
        const after = [whole('capture-1.cap'), whole('capture-2.cap')];
        assert.deepStrictEqual((await shown(other)).listed, after);
        assertBytes((await download(other, 0)).bytes, captureOf(four, 4), "the first tab's");
        assertBytes((await download(other, 1)).bytes, captureOf(four, 1), "the second tab's");
        await openRestored(other, url);
        assert.deepStrictEqual((await shown(other)).listed, after);
    } finally {
        otherBridge.close();
        bridge.close();
        await driver.close();
    }
}

// The sender played by the test itself through the stand-in, with no line between: the test
// chooses the instant each byte comes. take(byte) waits until the page has written it.
function playedLine(driver) {
    const take = async (byte) => {
        const wanted = String.fromCharCode(byte);
        // The stand-in answers an empty take after a second.
        for (let seconds = 0; seconds < 60; ++seconds) {
            const got = await driver.evaluate(() => window.romtoolsSerialTake());
            if (got.some(([kind, data]) => kind === 'write' && data.includes(wanted))) {
                return;
            }
        }
        throw new Error(`the page never wrote 0x${byte.toString(16)}`);
    };
    const send = (bytes) =>
        driver.evaluate((text) => window.romtoolsSerialIn(text), String.fromCharCode(...bytes));
    return {take, send};
}

// Captures of whole blocks that a join takes a while to read: five names of one 66 MB file.
function longJoin(folder) {
    const count = 500000;
    const bytes = Buffer.alloc(132 * count);
    for (let i = 0; i < count; ++i) {
        const number = (i + 1) & 0xff;
        bytes.set([0x01, number, 0xff - number], 132 * i);
        let sum = 0;
        for (let j = 0; j < 128; ++j) {
            bytes[132 * i + 3 + j] = (i + j) & 0xff;
            sum += (i + j) & 0xff;
        }
        bytes[132 * i + 131] = sum & 0xff;
    }
    const first = path.join(folder, 'long-1.cap');
    fs.writeFileSync(first, bytes);
    const names = [first];
    for (let i = 2; i <= 5; ++i) {
        names.push(path.join(folder, `long-${i}.cap`));
        fs.linkSync(first, names[names.length - 1]);
    }
    return names;
}

// A recording that ends while a join runs waits to be listed until the join ends: leaving the
// page meanwhile is asked about, with the storage and in memory only (where it would be lost).
async function askedWhileListingWaits(url) {
    const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'romtools-long-'));
    try {
        const captures = longJoin(folder);
        for (const inMemory of [false, true]) {
            const driver = await engine.start();
            try {
                await driver.preload(STANDIN);
                if (inMemory) {
                    await driver.preload('window.romtoolsRecordInMemory = true;');
                }
                await openRestored(driver, url);
                await driver.pick('#capture-picker', captures);
                await waitFor(driver, () => document.querySelectorAll('#captures li').length === 5);
                const line = playedLine(driver);
                await driver.evaluate(() => {
                    document.querySelector('#record-speed').value = '115200';
                });
                await click(driver, '#record');
                await line.take(0x15);
                await line.send(captureOf(four, 1));
                await line.take(0x06);
                await click(driver, '#join');
                await waitFor(driver, () => document.querySelector('#join').disabled);
                await line.send([0x04]);
                await line.take(0x06);
                await waitFor(driver, () => document.body.dataset.recording === 'no');
                const waiting = await driver.evaluate(
                    () => document.querySelector('#join').disabled,
                );
                assert.ok(waiting, 'the join still runs: the recording waits to be listed');
                assert.strictEqual(await asksBeforeLeaving(driver), true, `${inMemory}`);
            } finally {
                await driver.close();
            }
        }
    } finally {
        fs.rmSync(folder, {recursive: true, force: true});
    }
}

// A tab opened while another records waits for that recording's lock; a recording that ends
// whole meanwhile is listed whole, with every block, in both tabs and at the next visit.
async function endedWhileAnotherTabWaits(url) {
    const driver = await engine.start();
    try {
        await driver.preload(STANDIN);
        await openRestored(driver, url);
        const line = playedLine(driver);
        await click(driver, '#record');
        await line.take(0x15);
        await line.send(captureOf(four, 1));
        await line.take(0x06);
        const other = await driver.newTab();
        await other.preload(STANDIN);
        await prepare(other);
        const opened = other.open(url);
        // The other tab asks for the running recording's lock as it lists the recordings.
        await waitFor(driver, async () => {
            const {pending} = await navigator.locks.query();
            return pending.some(({name}) => name.startsWith('romtools-recording-'));
        });
        await line.send(captureOf(four, 2).subarray(132));
        await line.take(0x06);
        await line.send([0x04]);
        await line.take(0x06);
        await opened;
        await waitFor(other, () => document.body.dataset.restored === 'yes');
        assert.deepStrictEqual((await shown(driver)).listed, [whole('capture-1.cap')]);
        assert.deepStrictEqual((await shown(other)).listed, [whole('capture-1.cap')]);
        assertBytes((await download(other, 0)).bytes, captureOf(four, 2), 'capture-1.cap');
        await openRestored(other, url);
        assert.deepStrictEqual((await shown(other)).listed, [whole('capture-1.cap')]);
    } finally {
        await driver.close();
    }
}

const PLACES = [
    ['served from 127.0.0.1', true],
    ['opened from the file system', false],
];

test.describe(`recording in ${engine.label}`, () => {
    let driver;
    let server;
    let bridge;

    test.before(async () => {
        server = await serve(PAGE);
        driver = await engine.start();
        console.log(`# ${engine.label} ${await engine.version(driver)}`);
        bridge = new SerialBridge(driver, LINE_BRIDGE);
        await bridge.attach();
    });

    test.after(async () => {
        if (bridge) {
            bridge.close();
        }
        if (driver) {
            await driver.close();
        }
        await server.close();
    });

    for (const [where, served] of PLACES) {
        test.describe(where, () => {
            test.before(async () => {
                await prepare(driver);
                await driver.open(served ? `${server.url}index.html` : `file://${PAGE}/index.html`);
                await watch(driver);
            });
            for (const row of ROWS) {
                test(row.name, () => recordRow(driver, bridge, row));
            }
            const url = () => (served ? `${server.url}index.html` : `file://${PAGE}/index.html`);
            test('a port whose close never ended is said to be still held by this page', () =>
                stillClosing(driver, bridge));
            test('recordings are listed again after a reload: names, order, partial, removed, downloaded, the same image', () =>
                keptOverReload(driver, bridge, url()));
            test('a second tab leaves a running recording alone; a closed tab leaves a partial', () =>
                keptOverClosedTab(url()));
            test('the browser killed mid-transfer leaves a partial of the acknowledged blocks', () =>
                keptOverCrash(url()));
            test('a storage that fills mid-transfer leaves a partial of the blocks stored, under its partial name', () =>
                keptWhenStorageFills(url()));
            test('recordings named alike in two tabs are listed under two names at the next visit', () =>
                namedOnceOverTwoTabs(url()));
            test('a recording that waits for a join to be listed is asked about before leaving', () =>
                askedWhileListingWaits(url()));
            test('a recording that ends while another tab waits for its lock is listed whole there', () =>
                endedWhileAnotherTabWaits(url()));
        });
    }
});
