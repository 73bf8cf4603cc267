// The rules of a recording under Node: the names its capture takes, what a transfer leaves in
// the list, what Stop does at each moment, which read errors the line survives, how often the
// progress is drawn, and the sentences the page says.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const rules = require('../src/record/record-rules.js');
const messages = require('../src/page/messages.js');

test('a capture is named capture-N.cap, N counting the recordings listed', () => {
    for (const [recorded, listed, partial, name] of [
        [0, [], false, 'capture-1.cap'],
        [0, [], true, 'capture-1.cap.partial'],
        [2, ['capture-1.cap', 'capture-2.cap.partial'], false, 'capture-3.cap'],
        // A name in the list, picked or given by the user, whole or partial, is never given
        // again: its number is passed over.
        [0, ['capture-1.cap'], false, 'capture-2.cap'],
        [0, ['capture-1.cap.partial'], false, 'capture-2.cap'],
        [1, ['capture-2.cap', 'capture-3.cap.partial', 'part1.cap'], true, 'capture-4.cap.partial'],
        // A recorded capture renamed frees nothing: its number is counted all the same.
        [1, ['rom-part1.cap'], false, 'capture-2.cap'],
    ]) {
        assert.strictEqual(
            rules.captureName(recorded, listed, partial).name,
            name,
            `${recorded} ${listed.join(' ')} ${partial}`,
        );
    }
});

test('what a transfer leaves in the list', () => {
    for (const [how, kept, left] of [
        ['done', 128, 'whole'],
        // An end of transmission before any block: a whole transfer of nothing.
        ['done', 0, 'whole'],
        ['lost', 37, 'partial'],
        ['stopped', 1, 'partial'],
        ['sender-cancelled', 5, 'partial'],
        ['too-many-errors', 2, 'partial'],
        ['no-sender', 0, 'nothing'],
        ['stopped', 0, 'nothing'],
        ['sender-cancelled', 0, 'nothing'],
        ['lost', 0, 'nothing'],
    ]) {
        assert.strictEqual(rules.outcome(how, kept), left, `${how} ${kept}`);
    }
});

test('what Stop does before the first block, mid-transfer and after the end', () => {
    for (const [phase, kept, does] of [
        ['choosing', 0, 'nothing'],
        // An opening may never end: Stop leaves it, and the page is idle at once.
        ['opening', 0, 'leave the opening'],
        ['waiting', 0, 'cancel, keep nothing'],
        ['receiving', 12, 'cancel, keep partial'],
        // From the core's end on (the ACK of the end or the CAN bytes still leaving, the port
        // closing), what came is kept as it ended.
        ['ending', 12, 'nothing'],
        ['ending', 0, 'nothing'],
        ['ended', 12, 'nothing'],
    ]) {
        assert.strictEqual(rules.stopDoes(phase, kept), does, phase);
    }
});

test('read errors that leave the line going, and those that end it', () => {
    for (const [name, is] of [
        ['ParityError', 'damaged'],
        ['FramingError', 'damaged'],
        ['BufferOverrunError', 'damaged'],
        ['BreakError', 'damaged'],
        ['NetworkError', 'lost'],
        ['UnknownError', 'lost'],
        ['TypeError', 'lost'],
    ]) {
        assert.strictEqual(rules.readError({name}), is, name);
    }
    assert.strictEqual(rules.readError(undefined), 'lost');
});

test('the port is asked for 8 data bits, no parity, no flow control and 4 KiB or more', () => {
    assert.deepStrictEqual(rules.PORT_OPTIONS, {
        dataBits: 8,
        stopBits: 1,
        parity: 'none',
        flowControl: 'none',
        bufferSize: 65536,
    });
});

test('progress is drawn at most ten times a second, the last request always drawn', () => {
    let now = 0;
    const timers = [];
    const draws = [];
    const redraw = rules.throttle(() => draws.push(now), {
        now: () => now,
        setTimer: (callback, ms) => timers.push({at: now + ms, callback}),
    });
    const runTimers = () => {
        for (const timer of timers.splice(0)) {
            now = timer.at;
            timer.callback();
        }
    };
    // A block every 11.6 ms (115200 baud) for half a second: drawn at once, then once per
    // 100 ms, never more.
    for (let i = 0; i < 44; ++i) {
        now = Math.round(i * 11.6);
        if (timers.length && timers[0].at <= now) {
            const [timer] = timers.splice(0, 1);
            const came = now;
            now = timer.at;
            timer.callback();
            now = came;
        }
        redraw.request();
    }
    runTimers();
    assert.deepStrictEqual(draws, [0, 100, 200, 300, 400, 500]);
    // After a quiet time the next request is drawn at once; flush draws now, whatever waits.
    now = 2000;
    redraw.request();
    now = 2010;
    redraw.request();
    redraw.flush();
    runTimers();
    assert.deepStrictEqual(draws.slice(6), [2000, 2010]);
});

test("the sender's wait is counted down in whole seconds, from 90 to 0", () => {
    for (const [since, now, left, nextIn] of [
        [0, 0, 90, 1000],
        [0, 1, 90, 999],
        [0, 999, 90, 1],
        [0, 1000, 89, 1000],
        [5000, 8500, 87, 500],
        [0, 89001, 1, 999],
        [0, 90000, 0, 1000],
        [0, 100000, 0, 1000],
    ]) {
        assert.deepStrictEqual(
            [rules.senderWaitLeft(since, now), rules.nextCountIn(since, now)],
            [left, nextIn],
            `${since} ${now}`,
        );
    }
    assert.strictEqual(rules.SENDER_WAIT_MS, 90000);
});

test('the sentences of a recording', () => {
    const said = messages.record;
    for (const [text, expected] of [
        [said.received(0x1a00, 53), 'Received Address 01A00: 53 blocks kept'],
        [said.received(0, 1), 'Received Address 00000: 1 block kept'],
        [said.saved('capture-1.cap', 128), 'Saved capture-1.cap: 128 blocks = 04000h = 16KB'],
        [said.saved('capture-2.cap', 0), 'Saved capture-2.cap: 0 blocks = 00000h = 0KB'],
        [said.saved('capture-3.cap', 1), 'Saved capture-3.cap: 1 block = 00080h = 0KB'],
        [said.waiting(90), 'Waiting 90 s for the sender: start it on the calculator.'],
        [said.waiting(87), 'Waiting 87 s for the sender: start it on the calculator.'],
        [said.waiting(1), 'Waiting 1 s for the sender: start it on the calculator.'],
        [said.waiting(0), 'The last request for the sender went: waiting for its first block.'],
        [
            messages.explainRecordProblem('broken', {message: 'no memory', recordings: false}),
            'The recording could not run: no memory. Reload the page and try again.',
        ],
        [
            messages.explainRecordProblem('broken', {message: 'no memory', recordings: true}),
            'The recording could not run: no memory. Save each recording listed with its ' +
                'Download link first (a reload loses them), then reload the page and try again.',
        ],
        [
            messages.explainMissing('worker', true),
            'The page could not start its worker, in which the programs run. Save each ' +
                'recording listed with its Download link first (a reload loses them), then ' +
                'reload the page and try again.',
        ],
        [messages.reloadAdvice(false), 'Reload the page and try again.'],
        [said.keptPartial('capture-1.cap.partial', 37), 'Kept 37 blocks in capture-1.cap.partial'],
        [said.keptPartial('capture-1.cap.partial', 1), 'Kept 1 block in capture-1.cap.partial'],
        [said.nothingKept, 'No block received: nothing kept'],
        [said.notOpened, 'Stopped while the port was opening: nothing was recorded.'],
        [
            said.resend(0x1a00, 'checksum', 2),
            'Address 01A00: bad checksum, asked again (try 2 of 10)',
        ],
        [
            said.resend(0x80, 'damaged-byte', 3),
            'Address 00080: damaged byte, asked again (try 3 of 10)',
        ],
        [said.resend(0, 'timeout', 10), 'Address 00000: timeout, asked again (try 10 of 10)'],
        [said.resend(0, 'no-soh', 2), 'Address 00000: no SOH, asked again (try 2 of 10)'],
        [
            said.resend(0x100, 'complement', 4),
            'Address 00100: bad block number, asked again (try 4 of 10)',
        ],
        [said.repeat(0x80), 'Address 00080: sent again, its ACK was lost'],
        [
            messages.explainRecordProblem('too-many-errors', {address: 0x80}),
            'Too many errors at Address 00080: the transfer was cancelled; check the cable and ' +
                'the speed, then record again.',
        ],
        [
            messages.explainRecordProblem('out-of-step', {address: 0x80, block: 3}),
            'Block 3 is out of step at Address 00080: the transfer was cancelled; record it again.',
        ],
        [
            messages.explainRecordProblem('sender-cancelled'),
            'The transfer was cancelled by the sender.',
        ],
    ]) {
        assert.strictEqual(text, expected);
    }
});
