// The page's recorder under Node: blokrec's core as the page builds it to WebAssembly, driven
// by the page's own session on a simulated clock, answers the same byte streams with the same
// events, the same bytes sent and the same capture as the native core in its table test. Its
// timers are the page's setTimeout, here a list of the times asked for.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');

const page = process.env.ROMTOOLS_PAGE;
const recorder = require('../src/record/recorder.js');
const rules = require('../src/record/record-rules.js');
const store = require('../src/record/record-store.js');
// The core as the page's script holds it: its compiled code in base64.
const code = page
    ? fs.readFileSync(path.join(page, 'programs', 'xmodem-core.wasm')).toString('base64')
    : null;

const SOH = 0x01;
const EOT = [0x04];
const CAN = [0x18];

// A block as a sender makes it: data byte i is seed + 7i, the checksum their sum.
function blockOf(number, seed) {
    const block = [SOH, number, 0xff - number];
    let sum = 0;
    for (let i = 0; i < 128; ++i) {
        const data = (seed + 7 * i) & 0xff;
        block.push(data);
        sum = (sum + data) & 0xff;
    }
    block.push(sum);
    return block;
}
const B1 = blockOf(1, 0x10);
const B2 = blockOf(2, 0x20);
const changed = (bytes, at, value) => bytes.map((byte, i) => (i === at ? value : byte));

const at = (time, bytes) => ({kind: 'bytes', time, bytes});
const tick = (time) => ({kind: 'tick', time});
const damaged = (time) => ({kind: 'damaged', time});
const cancel = (time) => ({kind: 'cancel', time});

const EVENT = {
    none: '-',
    started: 'STARTED',
    'start-nak': 'START_NAK',
    kept: 'KEPT',
    repeat: 'REPEAT',
    resend: 'RESEND',
    end: 'END',
};
const hex2 = (byte) => byte.toString(16).toUpperCase().padStart(2, '0');

// One step as the native table writes it (without its "took" part, which is how the native
// test hands bytes in, one call at a time: the session hands them in the same way, and the
// bytes each call took show in the capture and the answers).
function describe(now, step) {
    let line = `${now} ${EVENT[step.event]}`;
    if (step.fault !== 'none') {
        line += ` ${step.fault.toUpperCase().replace(/-/g, '_')}`;
    }
    if (step.tries !== 0) {
        line += ` try ${step.tries}`;
    }
    if (!['none', 'started', 'start-nak'].includes(step.event)) {
        line += ` @${step.address.toString(16).toUpperCase().padStart(5, '0')}`;
    }
    if (step.send.length === 8 && step.send.every((byte) => byte === 0x18)) {
        line += ' send 18x8';
    } else if (step.send.length) {
        line += ` send ${[...step.send].map(hex2).join(' ')}`;
    }
    if (step.end !== 'going') {
        line += ` end ${step.end.toUpperCase().replace(/-/g, '_')}`;
    } else {
        line += ` next ${step.deadline}`;
    }
    return line;
}

// Plays a row: the session starts at 0, then each act comes at its time. A tick is the
// session's timer firing then. Gives the steps, the bytes written, the capture, and the times
// the session's timer was set for.
async function play(acts) {
    let now = 0;
    let timer = null;
    const steps = [];
    const written = [];
    const timers = [];
    const session = recorder.session(await recorder.core(code), {
        now: () => now,
        write: (bytes) => written.push(...bytes),
        setTimer: (callback, ms) => {
            timer = callback;
            timers.push(now + ms);
            return timers.length;
        },
        clearTimer: () => {
            timer = null;
        },
        onStep: (step, time) => steps.push(describe(time, step)),
    });
    session.start(now);
    for (const act of acts) {
        now = act.time;
        if (act.kind === 'bytes') {
            session.take(Uint8Array.from(act.bytes), now);
        } else if (act.kind === 'tick') {
            assert.ok(timer, `a timer waits at ${now}`);
            const fire = timer;
            timer = null;
            fire();
        } else if (act.kind === 'damaged') {
            session.damagedByte(now);
        } else {
            session.cancel(now);
        }
    }
    const capture = Buffer.concat(session.capture.parts());
    const pending = timer !== null;
    return {steps, written: written.map(hex2).join(' '), capture, timers, session, pending};
}

// Rows of the native core's table (xmodem/xmodem_receiver_test.cpp): the same acts, the same
// events; with the bytes written in all and the capture. Every row begins with the start
// request "0 STARTED try 1 send 15 next 10000".
const ROWS = [
    {
        name: 'two blocks then the end: a whole transfer',
        acts: [at(100, B1), at(200, B2), at(300, EOT), tick(500)],
        steps: [
            '100 KEPT @00000 send 06 next 10100',
            '200 KEPT @00080 send 06 next 10200',
            '300 - next 500',
            '500 END @00100 send 06 end DONE',
        ],
        written: '15 06 06 06',
        capture: [...B1, ...B2],
    },
    {
        name: 'the NAK for a bad checksum waits for a quiet line, then the block comes again',
        acts: [
            at(100, changed(B1, 131, 0)),
            at(900, [1, 2, 3]),
            tick(1100),
            tick(1900),
            at(2000, B1),
        ],
        steps: [
            '100 - next 1100',
            '900 - next 1900',
            '1100 - next 1900',
            '1900 RESEND CHECKSUM try 2 @00000 send 15 next 11900',
            '2000 KEPT @00000 send 06 next 12000',
        ],
        written: '15 15 06',
        capture: B1,
    },
    {
        name: 'a repeat of the last block (its ACK was lost) is acknowledged, not kept',
        acts: [at(100, B1), at(200, B1), at(300, B2)],
        steps: [
            '100 KEPT @00000 send 06 next 10100',
            '200 REPEAT @00000 send 06 next 10200',
            '300 KEPT @00080 send 06 next 10300',
        ],
        written: '15 06 06 06',
        capture: [...B1, ...B2],
    },
    {
        name: 'a damaged byte in a block asks for it again',
        acts: [
            at(100, B1.slice(0, 50)),
            damaged(120),
            at(130, B1.slice(51)),
            tick(1130),
            at(1200, B1),
        ],
        steps: [
            '100 - next 1100',
            '120 - next 1120',
            '130 - next 1130',
            '1130 RESEND DAMAGED_BYTE try 2 @00000 send 15 next 11130',
            '1200 KEPT @00000 send 06 next 11200',
        ],
        written: '15 15 06',
        capture: B1,
    },
    {
        name: 'a cancel inside a block sends the CAN bytes and keeps the blocks before it',
        acts: [at(100, B1), at(200, B2.slice(0, 40)), cancel(250)],
        steps: [
            '100 KEPT @00000 send 06 next 10100',
            '200 - next 1200',
            '250 END @00080 send 18x8 end CANCELLED',
        ],
        written: '15 06 18 18 18 18 18 18 18 18',
        capture: B1,
    },
    {
        name: 'two CAN bytes from the sender end the transfer',
        acts: [at(100, B1), at(200, [...CAN, ...CAN, ...CAN])],
        steps: [
            '100 KEPT @00000 send 06 next 10100',
            '200 END @00080 send 18x8 end SENDER_CANCELLED',
        ],
        written: '15 06 18 18 18 18 18 18 18 18',
        capture: B1,
    },
    {
        name: 'an end of transmission before any block is a whole transfer of nothing',
        acts: [at(1000, EOT), tick(1199), tick(1200)],
        steps: ['1000 - next 1200', '1199 - next 1200', '1200 END @00000 send 06 end DONE'],
        written: '15 06',
        capture: [],
    },
    {
        name: 'no sender after ten start requests, 100 s in all',
        acts: [1, 2, 3, 4, 5, 6, 7, 8, 9, 10].map((i) => tick(10000 * i)),
        steps: [
            '10000 START_NAK try 2 send 15 next 20000',
            '20000 START_NAK try 3 send 15 next 30000',
            '30000 START_NAK try 4 send 15 next 40000',
            '40000 START_NAK try 5 send 15 next 50000',
            '50000 START_NAK try 6 send 15 next 60000',
            '60000 START_NAK try 7 send 15 next 70000',
            '70000 START_NAK try 8 send 15 next 80000',
            '80000 START_NAK try 9 send 15 next 90000',
            '90000 START_NAK try 10 send 15 next 100000',
            '100000 END @00000 send 18x8 end NO_SENDER',
        ],
        written: '15 15 15 15 15 15 15 15 15 15 18 18 18 18 18 18 18 18',
        capture: [],
    },
];

test(
    'the recorder answers each stream as blokrec does',
    {skip: !code && 'no ROMTOOLS_PAGE'},
    async (t) => {
        for (const row of ROWS) {
            await t.test(row.name, async () => {
                const run = await play(row.acts);
                assert.deepStrictEqual(run.steps, [
                    '0 STARTED try 1 send 15 next 10000',
                    ...row.steps,
                ]);
                assert.strictEqual(run.written, row.written);
                assert.deepStrictEqual([...run.capture], row.capture);
                assert.strictEqual(run.session.capture.blocks, row.capture.length / 132);
            });
        }
    },
);

test(
    'one timer follows the deadline, and none is left once the transfer ends',
    {skip: !code && 'no ROMTOOLS_PAGE'},
    async () => {
        // The start waits 10 s (10000). Block 1 at 100 waits for block 2 until 10100, later: the
        // timer stays. 40 bytes of block 2 at 200 wait 1 s (1200), sooner: it is set again. The
        // rest at 300 waits for block 3 until 10300, later: the timer stays, finds the core early
        // when it fires at 1200, and is set for 10300.
        const run = await play([
            at(100, B1),
            at(200, B2.slice(0, 40)),
            at(300, B2.slice(40)),
            tick(1200),
        ]);
        assert.deepStrictEqual(run.timers, [10000, 1200, 10300]);
        assert.strictEqual(run.steps[run.steps.length - 1], '1200 - next 10300');
        assert.strictEqual(run.pending, true);
        const ended = await play([at(100, B1), at(200, EOT), tick(400)]);
        assert.strictEqual(ended.session.going, false);
        assert.deepStrictEqual(ended.timers, [10000, 400]);
        assert.strictEqual(ended.pending, false);
    },
);

test(
    'bytes after the end are not handed in, and Stop after the end sends nothing',
    {skip: !code && 'no ROMTOOLS_PAGE'},
    async () => {
        const run = await play([at(100, B1), at(200, [...CAN, ...CAN, ...B2]), cancel(300)]);
        assert.strictEqual(run.steps.length, 3);
        assert.strictEqual(run.written, '15 06 18 18 18 18 18 18 18 18');
        assert.strictEqual(run.session.last.end, 'sender-cancelled');
    },
);

test(
    'a read larger than the core takes at a time is handed in by pieces',
    {skip: !code && 'no ROMTOOLS_PAGE'},
    async () => {
        // 600 blocks (79,200 bytes) in one read, more than the 65,536 the core reads at a time,
        // and more than a piece of the capture holds (512 blocks).
        const blocks = [];
        for (let n = 1; n <= 600; ++n) {
            blocks.push(...blockOf(n & 0xff, n));
        }
        const run = await play([at(100, blocks), at(200, EOT), tick(400)]);
        assert.strictEqual(run.session.capture.blocks, 600);
        assert.deepStrictEqual(
            run.session.capture.parts().map((part) => part.length),
            [67584, 11616],
        );
        assert.ok(Buffer.from(blocks).equals(run.capture));
        assert.strictEqual(run.steps[run.steps.length - 1], '400 END @12C00 send 06 end DONE');
    },
);

// A port as the page is given it, on a simulated clock. The test pushes the bytes the sender
// sends; each write is taken, refused or never taken as the row says; close() likewise. Tasks
// of the event loop are run by the test, one at a time.
function portWorld({write = () => 'take', close = 'take'} = {}) {
    let now = 0;
    let id = 0;
    let timers = [];
    const tasks = [];
    const offered = [];
    const log = [];
    let feed = null;
    const never = new Promise(() => {});
    const port = {
        readable: new ReadableStream({
            start(controller) {
                feed = controller;
            },
        }),
        writable: new WritableStream({
            write(chunk) {
                offered.push(...chunk);
                const does = write(offered.length);
                if (does === 'refuse') {
                    return Promise.reject(new Error('refused'));
                }
                return does === 'hang' ? never : undefined;
            },
            close() {
                log.push('writable closed');
                return close === 'hang' ? never : undefined;
            },
            abort() {
                log.push('writable aborted');
            },
        }),
        close() {
            log.push('port closed');
            return close === 'hang' ? never : Promise.resolve();
        },
    };
    const steps = [];
    const io = {
        now: () => now,
        setTimer(callback, ms) {
            timers.push({at: now + ms, callback, id: ++id});
            return id;
        },
        clearTimer(handle) {
            timers = timers.filter((timer) => timer.id !== handle);
        },
        nextTask: (callback) => tasks.push(callback),
        onStep: (step) => steps.push(step),
        readError: rules.readError,
    };
    const settle = async () => {
        for (let i = 0; i < 20; ++i) {
            await new Promise((resolve) => setImmediate(resolve));
        }
    };
    return {
        port,
        io,
        steps,
        log,
        tasks,
        written: () => offered.map(hex2).join(' '),
        settle,
        push: async (bytes) => {
            feed.enqueue(Uint8Array.from(bytes));
            await settle();
        },
        // The clock runs to `time`, the timers firing in their order.
        async until(time) {
            for (;;) {
                const due = timers
                    .filter((timer) => timer.at <= time)
                    .sort((a, b) => a.at - b.at || a.id - b.id)[0];
                if (!due) {
                    break;
                }
                timers = timers.filter((timer) => timer !== due);
                now = due.at;
                due.callback();
                await settle();
            }
            now = time;
        },
        async runTask() {
            tasks.shift()();
            await settle();
        },
    };
}

// Follows the promise: its value once settled, 'pending' before.
function watch(promise) {
    const seen = {value: 'pending'};
    promise.then((value) => {
        seen.value = value;
    });
    return seen;
}

test(
    'a port that stops taking bytes never holds the page: the line counts as lost',
    {skip: !code && 'no ROMTOOLS_PAGE'},
    async (t) => {
        for (const row of [
            {
                name: 'a write never taken: lost after 10 s, the writer dropped 2 s later',
                write: (count) => (count >= 7 ? 'hang' : 'take'),
                close: 'hang',
                lostAt: 10000,
                endedAt: 16000,
                // The writable's own close and abort wait behind the write that hangs.
                log: ['port closed'],
            },
            {
                name: 'a write refused: lost at once',
                write: (count) => (count >= 7 ? 'refuse' : 'take'),
                close: 'take',
                lostAt: 0,
                endedAt: 0,
                // The writable is errored by the refusal: there is nothing to close.
                log: ['port closed'],
            },
        ]) {
            await t.test(row.name, async () => {
                const world = portWorld(row);
                const line = recorder.line(world.port, await recorder.core(code), world.io);
                const ended = watch(line.ended);
                // Six blocks; the ACK of the sixth is the seventh byte written.
                for (let n = 1; n <= 6; ++n) {
                    await world.push(blockOf(n, n));
                }
                assert.strictEqual(world.written(), '15 06 06 06 06 06 06');
                if (row.lostAt > 0) {
                    await world.until(row.lostAt - 1);
                    assert.strictEqual(ended.value, 'pending');
                }
                await world.until(row.lostAt);
                // Stop does nothing more: the line is gone.
                assert.strictEqual(line.stop(row.lostAt), false);
                if (row.endedAt > 0) {
                    await world.until(row.endedAt - 1);
                    assert.strictEqual(ended.value, 'pending');
                }
                await world.until(row.endedAt);
                assert.strictEqual(ended.value, 'lost');
                assert.deepStrictEqual(world.log, row.log);
                assert.strictEqual(line.session.capture.blocks, 6);
                assert.strictEqual(world.written(), '15 06 06 06 06 06 06');
            });
        }
    },
);

test(
    'the last answer and the close are given 2 s each, then the port is let go',
    {skip: !code && 'no ROMTOOLS_PAGE'},
    async () => {
        // Stop after 3 blocks: the CAN bytes are never taken, nor the close of the port.
        const world = portWorld({write: (count) => (count > 4 ? 'hang' : 'take'), close: 'hang'});
        const line = recorder.line(world.port, await recorder.core(code), world.io);
        const ended = watch(line.ended);
        for (let n = 1; n <= 3; ++n) {
            await world.push(blockOf(n, n));
        }
        await world.until(500);
        assert.strictEqual(line.stop(500), true);
        assert.strictEqual(line.stop(600), false);
        await world.settle();
        assert.strictEqual(world.written(), '15 06 06 06 18 18 18 18 18 18 18 18');
        await world.until(6499);
        assert.strictEqual(ended.value, 'pending');
        await world.until(6500);
        assert.strictEqual(ended.value, 'stopped');
        assert.deepStrictEqual(world.log, ['port closed']);
        assert.strictEqual(line.session.capture.blocks, 3);
    },
);

test(
    'Stop once the core has ended does nothing: a whole transfer stays whole',
    {skip: !code && 'no ROMTOOLS_PAGE'},
    async () => {
        // The ACK of the end is slow to leave; Stop comes while the page waits for it.
        const world = portWorld({write: (count) => (count === 4 ? 'hang' : 'take')});
        const line = recorder.line(world.port, await recorder.core(code), world.io);
        const ended = watch(line.ended);
        await world.push(B1);
        await world.push(B2);
        await world.push(EOT);
        await world.until(200);
        assert.strictEqual(line.session.last.end, 'done');
        assert.strictEqual(line.stop(300), false);
        await world.until(4200);
        assert.strictEqual(ended.value, 'done');
        assert.strictEqual(world.written(), '15 06 06 06');
        assert.strictEqual(line.session.capture.blocks, 2);
    },
);

test(
    'reads that come faster than they are answered are handed in over several tasks',
    {skip: !code && 'no ROMTOOLS_PAGE'},
    async (t) => {
        const sent = [];
        for (let n = 1; n <= 1500; ++n) {
            sent.push(...blockOf(n & 0xff, n));
        }
        for (const [name, reads] of [
            // A sender that does not wait for its ACKs, read by the port's full buffer.
            ['reads of 64 KiB already waiting', [0, 65536, 131072, sent.length]],
            ['one read of 198,000 bytes', [0, sent.length]],
        ]) {
            await t.test(name, async () => {
                const world = portWorld();
                const line = recorder.line(world.port, await recorder.core(code), world.io);
                const kept = () => line.session.capture.blocks;
                for (let i = 1; i < reads.length; ++i) {
                    world.port.readable; // the same stream: all reads wait in it at once
                    await world.push(sent.slice(reads[i - 1], reads[i]));
                }
                // No task hands in more than 4 KiB: 31 blocks and a piece of the next.
                const perTask = [kept()];
                while (world.tasks.length && line.session.going) {
                    const before = kept();
                    await world.runTask();
                    perTask.push(kept() - before);
                }
                assert.ok(Math.max(...perTask) <= 32, perTask.join(' '));
                assert.strictEqual(kept(), 1500);
                assert.ok(Buffer.from(sent).equals(Buffer.concat(line.session.capture.parts())));
                assert.strictEqual(world.written(), ['15', ...Array(1500).fill('06')].join(' '));
            });
        }
    },
);

test(
    'a lock-step block is answered in the task its read came in',
    {skip: !code && 'no ROMTOOLS_PAGE'},
    async () => {
        const world = portWorld();
        const line = recorder.line(world.port, await recorder.core(code), world.io);
        for (let n = 1; n <= 100; ++n) {
            await world.push(blockOf(n, n));
            assert.strictEqual(line.session.capture.blocks, n);
            // The task that marks a new task's budget: each read begins one afresh.
            await world.runTask();
        }
        assert.strictEqual(world.written(), ['15', ...Array(100).fill('06')].join(' '));
    },
);

test(
    'a deadline that passes while a read is handed in over several tasks waits for its rest',
    {skip: !code && 'no ROMTOOLS_PAGE'},
    async () => {
        const world = portWorld();
        const line = recorder.line(world.port, await recorder.core(code), world.io);
        const sent = [];
        for (let n = 1; n <= 100; ++n) {
            sent.push(...blockOf(n, n));
        }
        await world.until(100);
        await world.push(sent);
        // The first 4 KiB end inside block 32, whose rest is due within 1 s; the page is busy
        // for 1.5 s before its next task.
        assert.strictEqual(line.session.capture.blocks, 31);
        await world.until(1600);
        while (world.tasks.length) {
            await world.runTask();
        }
        assert.strictEqual(line.session.capture.blocks, 100);
        assert.deepStrictEqual(
            world.steps.filter((step) => step.event === 'resend'),
            [],
        );
    },
);

test(
    "a task's 4 KiB counts what that task handed in already",
    {skip: !code && 'no ROMTOOLS_PAGE'},
    async () => {
        const world = portWorld();
        const line = recorder.line(world.port, await recorder.core(code), world.io);
        const sent = [];
        for (let n = 1; n <= 60; ++n) {
            sent.push(...blockOf(n, n));
        }
        // Two reads in one task: 2,000 bytes, then 4,096. The core takes 4,096 bytes in all
        // (31 whole blocks) before the next task, not 6,096 (46).
        await world.push(sent.slice(0, 2000));
        assert.strictEqual(line.session.capture.blocks, 15);
        await world.push(sent.slice(2000, 6096));
        assert.strictEqual(line.session.capture.blocks, 31);
        await world.push(sent.slice(6096));
        while (world.tasks.length) {
            await world.runTask();
        }
        assert.strictEqual(line.session.capture.blocks, 60);
        assert.strictEqual(world.written(), ['15', ...Array(60).fill('06')].join(' '));
    },
);

test(
    'a damaged byte (a parity or framing error) reaches the core, and the line goes on',
    {skip: !code && 'no ROMTOOLS_PAGE'},
    async (t) => {
        for (const name of ['ParityError', 'FramingError']) {
            await t.test(name, async () => {
                const world = portWorld();
                // The port gives a fresh stream after a read error, as a serial port does.
                let feed = null;
                const fresh = () =>
                    new ReadableStream({
                        start(controller) {
                            feed = controller;
                        },
                    });
                world.port.readable = fresh();
                const line = recorder.line(world.port, await recorder.core(code), world.io);
                const ended = watch(line.ended);
                const push = async (bytes) => {
                    feed.enqueue(Uint8Array.from(bytes));
                    await world.settle();
                };
                await push(B1);
                await push(B2.slice(0, 50));
                const broken = feed;
                world.port.readable = fresh();
                broken.error(Object.assign(new Error('a byte came damaged'), {name}));
                await world.settle();
                await world.until(3000);
                const resent = world.steps.filter((step) => step.event === 'resend');
                assert.deepStrictEqual(
                    resent.map((step) => [step.fault, step.address]),
                    [['damaged-byte', 0x80]],
                );
                assert.strictEqual(ended.value, 'pending', 'the line goes on');
                await push(B2);
                await push(EOT);
                await world.until(6000);
                assert.strictEqual(ended.value, 'done');
                assert.strictEqual(line.session.capture.blocks, 2);
                assert.ok(
                    Buffer.from([...B1, ...B2]).equals(Buffer.concat(line.session.capture.parts())),
                );
            });
        }
    },
);

// The browser's storage as the recorder sees it, under Node: each block is stored a moment
// later (in a later turn of the event loop), and the row's count-th write fails as a full
// storage does.
function storageStandIn(failAt = Infinity) {
    const blocks = new Map();
    let writes = 0;
    const write = (index, block) =>
        new Promise((resolve, reject) => {
            setImmediate(() => {
                if (++writes >= failAt) {
                    reject(new DOMException('The quota has been exceeded.', 'QuotaExceededError'));
                    return;
                }
                blocks.set(index, Buffer.from(block));
                resolve();
            });
        });
    return {blocks, write};
}

test(
    'each block is on the storage before its ACK is written; a storage that fails is said once and the transfer goes on in memory',
    {skip: !code && 'no ROMTOOLS_PAGE'},
    async (t) => {
        const B3 = blockOf(3, 0x30);
        for (const row of [
            {name: 'storage that takes every block', failAt: Infinity, stored: 3, failures: []},
            {
                name: 'storage full at the second block',
                failAt: 2,
                stored: 1,
                failures: ['QuotaExceededError'],
            },
        ]) {
            await t.test(row.name, async () => {
                const storage = storageStandIn(row.failAt);
                const failures = [];
                const keeper = store.keeper(storage.write, (error) => failures.push(error.name));
                let now = 0;
                const written = [];
                // At each ACK: the blocks in the capture and those on the storage.
                const atAck = [];
                const acked = [];
                let timer = null;
                const session = recorder.session(await recorder.core(code), {
                    now: () => now,
                    write(bytes) {
                        written.push(...bytes);
                        if (bytes[0] === 0x06) {
                            atAck.push([session.capture.blocks, storage.blocks.size]);
                        }
                    },
                    setTimer: (callback) => {
                        timer = callback;
                        return 1;
                    },
                    clearTimer: () => {
                        timer = null;
                    },
                    onStep: () => {},
                    keep: keeper.put,
                    acked: (count) => acked.push(count),
                });
                // After the storage's turn (its setImmediate, queued before this one), however
                // late the loop comes round: a timer alone may fire first on a loaded machine.
                const settle = () =>
                    new Promise((resolve) => setImmediate(() => setTimeout(resolve, 5)));
                session.start(now);
                for (const [time, block] of [
                    [100, B1],
                    [200, B2],
                    [300, B3],
                ]) {
                    now = time;
                    session.take(Uint8Array.from(block), now);
                    await settle();
                }
                now = 400;
                session.take(Uint8Array.from(EOT), now);
                now = 600;
                timer();
                await session.answered;
                assert.strictEqual(written.map(hex2).join(' '), '15 06 06 06 06');
                assert.strictEqual(session.capture.blocks, 3);
                assert.ok(
                    Buffer.from([...B1, ...B2, ...B3]).equals(
                        Buffer.concat(session.capture.parts()),
                    ),
                );
                assert.deepStrictEqual(failures, row.failures);
                assert.strictEqual(storage.blocks.size, row.stored);
                assert.ok(Buffer.from(B1).equals(storage.blocks.get(0)));
                // Until the storage fails, a block is there when its ACK goes out; then the
                // blocks come in memory only.
                const expected = [
                    [1, 1],
                    [2, 2],
                    [3, 3],
                ].map(([kept, stored]) => [kept, Math.min(stored, row.stored)]);
                assert.deepStrictEqual(atAck.slice(0, 3), expected);
                assert.deepStrictEqual(acked, [1, 2, 3]);
            });
        }
    },
);

test('no storage where the browser offers none or refuses it', async (t) => {
    const failing = (how) => ({
        open() {
            if (how === 'throws') {
                throw new DOMException('The operation is insecure.', 'SecurityError');
            }
            const request = {};
            setImmediate(() => {
                request.error = new DOMException(
                    'A mutation operation failed.',
                    'InvalidStateError',
                );
                request.onerror();
            });
            return request;
        },
    });
    for (const [name, factory] of [
        ['no indexedDB at all', null],
        ['an open that fails, as in a private window', failing('fails')],
        ['an open refused at once, as where site data is blocked', failing('throws')],
    ]) {
        await t.test(name, async () => {
            assert.strictEqual(await store.open(factory), null);
        });
    }
});

test('a recording left unended is cut short only when no tab records it', () => {
    const at = 1000000;
    const record = {at: at - 5000, acked: {count: 4, at: at - 2000}};
    // With Web Locks: whether its lock is held elsewhere.
    assert.strictEqual(store.cutShort(record, true, at), false);
    assert.strictEqual(store.cutShort(record, false, at), true);
    // Without: whether it has been quiet longer than any wait of the transfer.
    assert.strictEqual(store.cutShort(record, null, at), false);
    assert.strictEqual(store.cutShort(record, null, at - 2000 + store.QUIET_MS), true);
    assert.strictEqual(store.cutShort({at: at - 5000, acked: null}, null, at), false);
});
