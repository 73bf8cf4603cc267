// bench/web-compare --recorder: the page's recorder against blokrec on the same line, two ways.
//
// Paced: a 64 KiB file (512 blocks) goes from `sx -X` through the recorder's line
// (tests/line_bridge.cpp --baud 115200, no fault), which lets the bytes reach the receiver no
// faster than a real line at 115200 baud carries them (10 bits a byte, in bursts of what a
// millisecond carries; about 5.9 s on the wire). Receivers: the page and blokrec, in shuffled
// order within each round. This is the question a user asks: does the page keep up with the line?
//
// Unpaced: a 512 KiB file (4096 blocks) through the same line with no pacing, to three receivers,
// in shuffled order within each round:
//
// - the page, served from 127.0.0.1, through its stand-in serial port (web/tests/serial-standin.js
//   and serial-bridge.js: the bytes go by the browser driver's calls in the page);
// - the native blokrec on a pseudo-terminal behind the same line (line_bridge --native);
// - a receiver in Node that answers every block at once, on the line's standard streams as the
//   page's bytes are: what the line and the pipes cost without any browser.
// Every block waits for its ACK, so this measures the round trip, and the page's round trip is
// nearly all the driver's way into and out of the page.
//
// Each time is the line's own, from the receiver's first byte down the line to its last, so
// that the receivers are measured alike; the ratio page / blokrec is taken within the round. The
// page's own share is what the stand-in port measures in the page: from the last bytes handed
// to the page to the answer the page wrote, summed over the transfer. The rest of the page's
// time is the way there and back through the driver. Beside them, the driver's bare round trip:
// a 132-byte string handed to the page and back by one evaluation, the floor under every block
// the bridge carries.
//
// While the page records, a timer in the page notes its longest gap between ticks, and in
// Chromium the long-task observer notes every task of the page's over 50 ms.
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const {spawn} = require('child_process');

const ROOT = path.dirname(__dirname);
const BIN = path.join(ROOT, 'build', 'release', 'bin');
const LINE_BRIDGE = path.join(BIN, 'line_bridge');
const BLOKREC = path.join(BIN, 'blokrec');
const SPEED = '115200';
// The two runs: how many blocks, and line_bridge's words for the line.
const PACED = {name: 'paced', blocks: 512, words: ['--baud', SPEED]};
const UNPACED = {name: 'unpaced', blocks: 4096, words: []};
const DRIVER_CALLS = 200;

const {ENGINES} = require(path.join(ROOT, 'web', 'tests', 'engines.js'));
const {serve} = require(path.join(ROOT, 'web', 'tests', 'server.js'));
const {SerialBridge, recordNatively} = require(path.join(ROOT, 'web', 'tests', 'serial-bridge.js'));
const {waitFor} = require(path.join(ROOT, 'web', 'tests', 'in-page.js'));

const {sorted, percentile, median, shuffled} = require(
    path.join(__dirname, 'web-compare-rounds.js'),
);

// The native recorder on the same line.
async function native(line) {
    const run = await recordNatively(LINE_BRIDGE, BLOKREC, line, 'cap');
    if (run.status !== 0 || !run.capture || run.capture.length !== line.blocks * 132) {
        throw new Error(`blokrec ended with ${run.status}: ${run.stdout.toString().slice(-200)}`);
    }
    fs.rmSync(path.join(line.directory, 'cap'));
    return run.answeringUs / 1000;
}

// A receiver in Node on the line's standard streams: it asks for the transfer, acknowledges
// every 132 bytes at once and the end of transmission, and checks nothing.
function nodeAlone(line) {
    return new Promise((resolve, reject) => {
        const child = spawn(
            LINE_BRIDGE,
            ['--directory', line.directory, ...line.fault, '--', ...line.sender],
            {
                stdio: ['pipe', 'pipe', 'pipe'],
            },
        );
        let stderr = '';
        let held = 0;
        let blocks = 0;
        child.stderr.on('data', (bytes) => {
            stderr += bytes.toString();
        });
        child.stdout.on('data', (bytes) => {
            for (const byte of bytes) {
                if (held === 0 && byte === 0x04) {
                    child.stdin.end(Buffer.from([0x06]));
                    return;
                }
                if (++held === 132) {
                    held = 0;
                    ++blocks;
                    child.stdin.write(Buffer.from([0x06]));
                }
            }
        });
        child.on('error', reject);
        child.on('close', () => {
            const answering = /^answering (\d+)$/m.exec(stderr);
            if (blocks !== line.blocks || !answering) {
                reject(new Error(`the Node receiver took ${blocks} blocks: ${stderr.slice(-300)}`));
                return;
            }
            resolve(Number(answering[1]) / 1000);
        });
        child.stdin.write(Buffer.from([0x15]));
    });
}

// Notes, in every document of the page, the long tasks where the engine has the observer
// (Chromium), and the longest gap between the ticks of a timer.
const WATCH = `
window.benchLongTasks = null;
if ((PerformanceObserver.supportedEntryTypes || []).includes('longtask')) {
    window.benchLongTasks = [];
    new PerformanceObserver((list) => {
        window.benchLongTasks.push(...list.getEntries().map((entry) => entry.duration));
    }).observe({type: 'longtask'});
}
window.benchLongestGap = 0;
let benchLast = performance.now();
const benchTick = () => {
    const now = performance.now();
    window.benchLongestGap = Math.max(window.benchLongestGap, now - benchLast);
    benchLast = now;
    setTimeout(benchTick, 0);
};
setTimeout(benchTick, 0);
`;

async function page(driver, bridge, line) {
    await driver.evaluate(() => {
        let button;
        while ((button = document.querySelector('#captures button[data-action="remove"]'))) {
            button.click();
        }
        window.benchLongestGap = 0;
        if (window.benchLongTasks) {
            window.benchLongTasks = [];
        }
        Object.assign(window.romtoolsSerialTimes, {
            lastIn: null,
            answering: 0,
            answers: 0,
        });
    });
    bridge.plug(line);
    const callsBefore = driver.calls;
    const ended = await driver.evaluate((speed) => {
        document.querySelector('#record-speed').value = speed;
        document.querySelector('#record').click();
        return Number(document.body.dataset.recordings || 0);
    }, SPEED);
    await waitFor(
        driver,
        (n) => Number(document.body.dataset.recordings || 0) > n,
        [ended],
        600000,
    );
    const report = await bridge.ended(600000);
    const calls = driver.calls - callsBefore;
    const shown = await driver.evaluate(() => ({
        status: document.querySelector('#record-status').textContent,
        own: window.romtoolsSerialTimes.answering,
        answers: window.romtoolsSerialTimes.answers,
        longestGap: window.benchLongestGap,
        tasks: window.benchLongTasks,
    }));
    if (
        !shown.status.startsWith(`Saved capture-`) ||
        !shown.status.includes(`: ${line.blocks} blocks = `)
    ) {
        throw new Error(`the page's transfer: ${shown.status}`);
    }
    return {ms: report.answeringUs / 1000, calls, ...shown};
}

// The driver's bare round trip: a 132-byte string handed to the page and back, one call at a
// time, in microseconds.
async function driverRoundTrips(driver) {
    const text = 'x'.repeat(132);
    const times = [];
    for (let i = 0; i < DRIVER_CALLS; ++i) {
        const start = process.hrtime.bigint();
        await driver.evaluate((t) => t, text);
        times.push(Number(process.hrtime.bigint() - start) / 1000);
    }
    return times;
}

const loadNow = () =>
    os
        .loadavg()
        .map((l) => l.toFixed(1))
        .join(' ');

// Rounds of one run in one engine: the page, blokrec and (unpaced) the receiver in Node, in
// shuffled order within each round.
async function rounds(count, driver, bridge, line, run) {
    const runs = {page: [], native: [], node: [], ratio: [], own: [], calls: [], load: []};
    let tasks = [];
    let longestGap = 0;
    const receivers = run === UNPACED ? ['page', 'native', 'node'] : ['page', 'native'];
    for (let round = 0; round < count; ++round) {
        const times = {};
        for (const which of shuffled(receivers)) {
            if (which === 'page') {
                const ran = await page(driver, bridge, line);
                times.page = ran.ms;
                runs.own.push(ran.own);
                runs.calls.push(ran.calls);
                tasks = ran.tasks === null ? null : [...tasks, ...ran.tasks];
                longestGap = Math.max(longestGap, ran.longestGap);
            } else if (which === 'native') {
                times.native = await native(line);
            } else {
                times.node = await nodeAlone(line);
            }
        }
        runs.page.push(times.page);
        runs.native.push(times.native);
        if (times.node !== undefined) {
            runs.node.push(times.node);
        }
        runs.ratio.push(times.page / times.native);
        runs.load.push(os.loadavg()[0]);
    }
    return {runs, tasks, longestGap};
}

async function bench(count, engines) {
    const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'romtools-record-bench-'));
    const lines = {};
    for (const run of [PACED, UNPACED]) {
        const name = `${run.name}.bin`;
        const data = new Uint8Array(run.blocks * 128).map((_, i) => (i * 31 + (i >> 7)) & 0xff);
        fs.writeFileSync(path.join(scratch, name), data);
        lines[run.name] = {
            sender: ['sx', '-X', name],
            directory: scratch,
            // line_bridge's words before the sender: here the pacing, never a fault.
            fault: run.words,
            blocks: run.blocks,
        };
    }
    const server = await serve(fs.realpathSync(path.join(ROOT, 'build', 'web', 'page')));
    console.log(`Machine: ${os.cpus().length} cores, ${os.cpus()[0].model}`);
    console.log(`Load average at the start: ${loadNow()}`);
    const wireMs = (PACED.blocks * 132 * 10 * 1000) / Number(SPEED);
    console.log(
        `Rounds: ${count} of each run. Paced: ${(PACED.blocks * 128) >> 10} KiB from sx -X at ` +
            `${SPEED} baud (${wireMs.toFixed(0)} ms of blocks on the wire). Unpaced: ` +
            `${(UNPACED.blocks * 128) >> 10} KiB, no pacing.\n`,
    );
    const rows = {paced: [], unpaced: []};
    const shares = [];
    const pacedShares = [];
    const floors = [];
    const taskText = (tasks) =>
        tasks === null
            ? 'not noted'
            : `${tasks.length}${
                  tasks.length
                      ? ` (${sorted(tasks)
                            .map((t) => t.toFixed(0))
                            .join(', ')} ms)`
                      : ''
              }`;
    const loadText = (loads) => `${Math.min(...loads).toFixed(1)}-${Math.max(...loads).toFixed(1)}`;
    try {
        for (const name of engines) {
            const engine = ENGINES[name];
            const driver = await engine.start();
            // Every call of the driver's into the page is counted: the bridge's, the benchmark's.
            const evaluate = driver.evaluate;
            driver.calls = 0;
            driver.evaluate = (...args) => {
                driver.calls += 1;
                return evaluate(...args);
            };
            const bridge = new SerialBridge(driver, LINE_BRIDGE);
            try {
                const label = `${engine.label} ${await engine.version(driver)}`;
                await bridge.attach();
                await driver.preload(WATCH);
                await driver.open(`${server.url}index.html`);
                // A first transfer warms the page's code and the system's caches.
                await page(driver, bridge, lines.paced);
                const trips = await driverRoundTrips(driver);
                floors.push(
                    `| ${label} | ${median(trips).toFixed(0)} µs | ` +
                        `${percentile(trips, 0.1).toFixed(0)}-${percentile(trips, 0.9).toFixed(0)} µs | ` +
                        `${loadNow()} |`,
                );
                for (const run of [PACED, UNPACED]) {
                    const line = lines[run.name];
                    const {runs, tasks, longestGap} = await rounds(
                        count,
                        driver,
                        bridge,
                        line,
                        run,
                    );
                    rows[run.name].push(
                        `| ${label} | ${median(runs.page).toFixed(0)} ms | ${median(runs.native).toFixed(0)} ms | ` +
                            `**${median(runs.ratio).toFixed(2)}** | ${percentile(runs.ratio, 0.1).toFixed(2)}-${percentile(runs.ratio, 0.9).toFixed(2)} | ` +
                            `${taskText(tasks)} | ${longestGap.toFixed(0)} ms | ${loadText(runs.load)} |`,
                    );
                    const perCall = (ms) => `${((ms / run.blocks) * 1000).toFixed(0)} µs`;
                    pacedShares.push(
                        `| ${label} ${run.name} | ${perCall(median(runs.page))} | ` +
                            `${perCall(median(runs.native))} | ${perCall(median(runs.own))} | ` +
                            `${(median(runs.calls) / run.blocks).toFixed(1)} |`,
                    );
                    if (run === UNPACED) {
                        const perBlock = (ms) => `${((ms / run.blocks) * 1000).toFixed(0)} µs`;
                        const pageMs = median(runs.page);
                        const nodeMs = median(runs.node);
                        const ownMs = median(runs.own);
                        shares.push(
                            `| ${label} | ${perBlock(pageMs)} | ${perBlock(median(runs.native))} | ${perBlock(nodeMs)} | ` +
                                `${perBlock(ownMs)} | ${perBlock(pageMs - nodeMs - ownMs)} |`,
                        );
                    }
                }
            } finally {
                bridge.close();
                await driver.close();
            }
        }
    } finally {
        await server.close();
        fs.rmSync(scratch, {recursive: true, force: true});
    }
    console.log(`Load average at the end: ${loadNow()}\n`);
    const header =
        '| Engine | page median | blokrec median | ratio (median) | p10-p90 | long tasks over 50 ms | longest timer gap | load average |';
    console.log(`Paced, ${(PACED.blocks * 128) >> 10} KiB at ${SPEED} baud:\n`);
    console.log(header);
    console.log('|---|---|---|---|---|---|---|---|');
    rows.paced.forEach((row) => console.log(row));
    console.log(`\nUnpaced, ${(UNPACED.blocks * 128) >> 10} KiB:\n`);
    console.log(header);
    console.log('|---|---|---|---|---|---|---|---|');
    rows.unpaced.forEach((row) => console.log(row));
    console.log('\nUnpaced, per block (medians over the rounds):\n');
    console.log(
        '| Engine | page | blokrec | the line and Node alone | the page itself | the driver, there and back |',
    );
    console.log('|---|---|---|---|---|---|');
    shares.forEach((row) => console.log(row));
    console.log('\nBoth runs, per block (medians over the rounds):\n');
    console.log('| Engine, run | page | blokrec | the page itself | driver calls into the page |');
    console.log('|---|---|---|---|---|');
    pacedShares.forEach((row) => console.log(row));
    console.log(
        `\nThe driver's bare round trip (${DRIVER_CALLS} evaluations, 132 bytes there and back):\n`,
    );
    console.log('| Engine | median | p10-p90 | load average |');
    console.log('|---|---|---|---|');
    floors.forEach((row) => console.log(row));
}

module.exports = {bench};
