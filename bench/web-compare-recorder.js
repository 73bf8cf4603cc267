// bench/web-compare --recorder: the page's recorder against blokrec on the same line. A 512 KiB
// file (4096 blocks) goes from `sx -X`, with no pacing, through the recorder's line
// (tests/line_bridge.cpp, no fault) to three receivers, in shuffled order within each round:
//
// - the page, served from 127.0.0.1, through its stand-in serial port (web/tests/serial-standin.js
//   and serial-bridge.js: the bytes go by the browser driver's calls in the page);
// - the native blokrec on a pseudo-terminal behind the same line (line_bridge --native);
// - a receiver in Node that answers every block at once, on the line's standard streams as the
//   page's bytes are: what the line and the pipes cost without any browser.
//
// Each time is the line's own, from the receiver's first byte down the line to its last, so
// that the three are measured alike; the ratio page / blokrec is taken within the round. The
// page's own share is what the stand-in port measures in the page: from the last bytes handed
// to the page to the answer the page wrote, summed over the transfer. The rest of the page's
// time is the way there and back through the driver.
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
const BLOCKS = 4096;
const SPEED = '115200';

const {ENGINES} = require(path.join(ROOT, 'web', 'tests', 'engines.js'));
const {serve} = require(path.join(ROOT, 'web', 'tests', 'server.js'));
const {SerialBridge, recordNatively} = require(path.join(ROOT, 'web', 'tests', 'serial-bridge.js'));

const sorted = (values) => [...values].sort((a, b) => a - b);
const percentile = (values, p) => {
    const s = sorted(values);
    return s[Math.min(s.length - 1, Math.floor(p * s.length))];
};
const median = (values) => percentile(values, 0.5);

async function waitFor(driver, fn, args = [], timeout = 600000) {
    const deadline = Date.now() + timeout;
    for (;;) {
        const value = await driver.evaluate(fn, ...args);
        if (value) {
            return value;
        }
        if (Date.now() > deadline) {
            throw new Error(`waited ${timeout} ms for ${fn}`);
        }
        await new Promise((resolve) => setTimeout(resolve, 50));
    }
}

// The native recorder on the same line.
async function native(line) {
    const run = await recordNatively(LINE_BRIDGE, BLOKREC, line, 'cap');
    if (run.status !== 0 || !run.capture || run.capture.length !== BLOCKS * 132) {
        throw new Error(`blokrec ended with ${run.status}: ${run.stdout.toString().slice(-200)}`);
    }
    fs.rmSync(path.join(line.directory, 'cap'));
    return run.answeringUs / 1000;
}

// A receiver in Node on the line's standard streams: it asks for the transfer, acknowledges
// every 132 bytes at once and the end of transmission, and checks nothing.
function nodeAlone(line) {
    return new Promise((resolve, reject) => {
        const child = spawn(LINE_BRIDGE, ['--directory', line.directory, '--', ...line.sender], {
            stdio: ['pipe', 'pipe', 'pipe'],
        });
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
            if (blocks !== BLOCKS || !answering) {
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
    const ended = await driver.evaluate((speed) => {
        document.querySelector('#record-speed').value = speed;
        document.querySelector('#record').click();
        return Number(document.body.dataset.recordings || 0);
    }, SPEED);
    await waitFor(driver, (n) => Number(document.body.dataset.recordings || 0) > n, [ended]);
    const report = await bridge.ended(600000);
    const shown = await driver.evaluate(() => ({
        status: document.querySelector('#record-status').textContent,
        own: window.romtoolsSerialTimes.answering,
        answers: window.romtoolsSerialTimes.answers,
        longestGap: window.benchLongestGap,
        tasks: window.benchLongTasks,
    }));
    if (!/^Saved capture-\d+\.cap: 4096 blocks = 80000h = 512KB$/.test(shown.status)) {
        throw new Error(`the page's transfer: ${shown.status}`);
    }
    return {ms: report.answeringUs / 1000, ...shown};
}

function shuffled(values) {
    const copy = [...values];
    for (let i = copy.length - 1; i > 0; --i) {
        const j = Math.floor(Math.random() * (i + 1));
        [copy[i], copy[j]] = [copy[j], copy[i]];
    }
    return copy;
}

async function bench(rounds, engines) {
    const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'romtools-record-bench-'));
    const data = new Uint8Array(BLOCKS * 128).map((_, i) => (i * 31 + (i >> 7)) & 0xff);
    fs.writeFileSync(path.join(scratch, 'sent.bin'), data);
    const line = {
        sender: ['sx', '-X', 'sent.bin'],
        directory: scratch,
        fault: [],
    };
    const server = await serve(fs.realpathSync(path.join(ROOT, 'build', 'web', 'page')));
    console.log(`Machine: ${os.cpus().length} cores, ${os.cpus()[0].model}`);
    console.log(
        `Load average at the start: ${os
            .loadavg()
            .map((l) => l.toFixed(1))
            .join(' ')}`,
    );
    console.log(
        `Rounds: ${rounds}, ${(BLOCKS * 128) >> 10} KiB from sx -X through the line, no pacing\n`,
    );
    const rows = [];
    const shares = [];
    try {
        for (const name of engines) {
            const engine = ENGINES[name];
            const driver = await engine.start();
            const bridge = new SerialBridge(driver, LINE_BRIDGE);
            try {
                const label = `${engine.label} ${await engine.version(driver)}`;
                await bridge.attach();
                await driver.preload(WATCH);
                await driver.open(`${server.url}index.html`);
                // A first transfer warms the page's code and the system's caches.
                await page(driver, bridge, line);
                const runs = {page: [], native: [], node: [], ratio: [], own: []};
                let tasks = [];
                let longestGap = 0;
                for (let round = 0; round < rounds; ++round) {
                    const times = {};
                    for (const which of shuffled(['page', 'native', 'node'])) {
                        if (which === 'page') {
                            const run = await page(driver, bridge, line);
                            times.page = run.ms;
                            runs.own.push(run.own);
                            tasks = run.tasks === null ? null : [...tasks, ...run.tasks];
                            longestGap = Math.max(longestGap, run.longestGap);
                        } else if (which === 'native') {
                            times.native = await native(line);
                        } else {
                            times.node = await nodeAlone(line);
                        }
                    }
                    runs.page.push(times.page);
                    runs.native.push(times.native);
                    runs.node.push(times.node);
                    runs.ratio.push(times.page / times.native);
                }
                const perBlock = (ms) => `${((ms / BLOCKS) * 1000).toFixed(0)} µs`;
                const taskText =
                    tasks === null
                        ? 'not noted'
                        : `${tasks.length}${
                              tasks.length
                                  ? ` (${sorted(tasks)
                                        .map((t) => t.toFixed(0))
                                        .join(', ')} ms)`
                                  : ''
                          }`;
                rows.push(
                    `| ${label} | ${median(runs.page).toFixed(0)} ms | ${median(runs.native).toFixed(0)} ms | ` +
                        `**${median(runs.ratio).toFixed(2)}** | ${percentile(runs.ratio, 0.1).toFixed(2)}-${percentile(runs.ratio, 0.9).toFixed(2)} | ` +
                        `${taskText} | ${longestGap.toFixed(0)} ms |`,
                );
                const pageMs = median(runs.page);
                const nodeMs = median(runs.node);
                const ownMs = median(runs.own);
                shares.push(
                    `| ${label} | ${perBlock(pageMs)} | ${perBlock(median(runs.native))} | ${perBlock(nodeMs)} | ` +
                        `${perBlock(ownMs)} | ${perBlock(pageMs - nodeMs - ownMs)} |`,
                );
            } finally {
                bridge.close();
                await driver.close();
            }
        }
    } finally {
        await server.close();
        fs.rmSync(scratch, {recursive: true, force: true});
    }
    const load = os
        .loadavg()
        .map((l) => l.toFixed(1))
        .join(' ');
    console.log(`Load average at the end: ${load}\n`);
    console.log(
        '| Engine | page median | blokrec median | ratio (median) | p10-p90 | long tasks over 50 ms | longest timer gap |',
    );
    console.log('|---|---|---|---|---|---|---|');
    rows.forEach((row) => console.log(row));
    console.log('\nPer block (medians over the rounds):\n');
    console.log(
        '| Engine | page | blokrec | the line and Node alone | the page itself | the driver, there and back |',
    );
    console.log('|---|---|---|---|---|---|');
    shares.forEach((row) => console.log(row));
}

module.exports = {bench};
