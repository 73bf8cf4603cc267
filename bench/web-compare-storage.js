// bench/web-compare --storage: the page's recorder with its recordings kept on the browser's
// durable storage against the same page keeping them in memory only (its test switch,
// window.romtoolsRecordInMemory), over the same line, interleaved.
//
// Tabs of one browser, one each way, each with its own stand-in serial port (as the page's
// tests give it), each brought to the front for its transfer (a tab behind another has its
// tasks put after the visible one's). In each round both record the same blocks in shuffled
// order, over two lines:
// - a sender in the page itself (IN_PAGE_LINE), which answers each ACK with the next block after
//   the time it takes on the wire: what the page and its storage cost, and nothing else;
// - `sx -X` through the recorder's line (tests/line_bridge.cpp --baud), whose bytes go to and
//   from the page by the driver's calls: 64 KiB at 115200 baud, then, fewer rounds since each
//   takes half a minute, 16 KiB at 9600 baud. Firefox's driver hands over an answer written in
//   a later task than the bytes it answers some 20 to 40 ms late (an ACK delayed by one task,
//   with no storage at all, made this line 1.3 to 1.7 times as slow there, and Chromium's no
//   slower), so in Firefox this line measures its driver more than the page.
// Each time is the line's own, from the page's first byte down the line to its last; the ratio
// durable / memory is taken within the round. Beside it, the storage's own time per block (in
// the durable tab, each transaction of strict durability timed from its start to its commit)
// and the page's own time per answer, from the last bytes handed to it to the answer written.
"use strict";
const fs = require("fs");
const os = require("os");
const path = require("path");

const ROOT = path.dirname(__dirname);
const LINE_BRIDGE = path.join(ROOT, "build", "release", "bin", "line_bridge");
const RUNS = [
  {
    name: "64 KiB at 115200 baud, the sender in the page",
    blocks: 512,
    speed: "115200",
    inPage: true,
  },
  { name: "64 KiB at 115200 baud", blocks: 512, speed: "115200" },
  { name: "16 KiB at 9600 baud", blocks: 128, speed: "9600", fewer: true },
];

const { serve } = require(path.join(ROOT, "web", "tests", "server.js"));
const { SerialBridge, STANDIN } = require(
  path.join(ROOT, "web", "tests", "serial-bridge.js"),
);
const { waitFor } = require(path.join(ROOT, "web", "tests", "in-page.js"));

const { percentile, median, span, shuffled, eachEngine } = require(
  path.join(__dirname, "web-compare-rounds.js"),
);

// In the durable tab: the time of every transaction of strict durability, start to commit.
const TIME_STRICT = `
window.benchStrict = [];
const benchTransaction = IDBDatabase.prototype.transaction;
IDBDatabase.prototype.transaction = function (...args) {
    const made = benchTransaction.apply(this, args);
    if (args[2] && args[2].durability === 'strict') {
        const start = performance.now();
        made.addEventListener('complete', () => window.benchStrict.push(performance.now() - start));
    }
    return made;
};
`;
const IN_MEMORY = "window.romtoolsRecordInMemory = true;";

// The line without the driver between it and the page: a sender in the page itself, on the
// stand-in port, that answers each ACK (or the first NAK) with the next 132-byte block after the
// time the block takes on a line at that speed, and ends with an EOT. What the page writes
// reaches it as the stand-in hands it over, in the same task. window.benchLine(blocks, baud)
// resolves to the time from the page's first request to the ACK of the EOT, in ms.
const IN_PAGE_LINE = `
window.benchLine = async (blocks, baud) => {
    const wire = (bytes) => (bytes * 10 * 1000) / baud;
    const block = (n) => {
        let text = String.fromCharCode(0x01, n & 0xff, 0xff - (n & 0xff));
        let sum = 0;
        for (let i = 0; i < 128; ++i) {
            const byte = ((n - 1) * 128 + i) * 31 & 0xff;
            text += String.fromCharCode(byte);
            sum += byte;
        }
        return text + String.fromCharCode(sum & 0xff);
    };
    let sent = 0;
    let start = null;
    for (;;) {
        for (const [kind, data] of await window.romtoolsSerialTake()) {
            if (kind !== 'write') {
                continue;
            }
            const now = performance.now();
            start = start === null ? now : start;
            const last = data.charCodeAt(data.length - 1);
            if (sent > blocks && last === 0x06) {
                return now - start;
            }
            if (last === 0x06 || (sent === 0 && last === 0x15)) {
                ++sent;
                const next = sent <= blocks ? block(sent) : String.fromCharCode(0x04);
                setTimeout(() => window.romtoolsSerialIn(next), wire(next.length));
            } else if (last === 0x15) {
                const again = block(sent);
                setTimeout(() => window.romtoolsSerialIn(again), wire(again.length));
            }
        }
    }
};
`;

async function tab(driver, preload, url) {
  const bridge = new SerialBridge(driver, LINE_BRIDGE);
  await bridge.attach();
  await driver.preload(preload);
  await driver.open(url);
  await waitFor(driver, () => document.body.dataset.restored === "yes");
  return { driver, bridge };
}

// A tab whose stand-in port is left to the sender in the page.
async function inPageTab(driver, preload, url) {
  await driver.preload(STANDIN);
  await driver.preload(preload + IN_PAGE_LINE);
  await driver.open(url);
  await waitFor(driver, () => document.body.dataset.restored === "yes");
  return { driver, bridge: null };
}

// One transfer in one tab: the line's time in ms, and the strict transactions' times.
async function record({ driver, bridge }, line, run) {
  // A tab in the background has its tasks put after the visible tab's, and Firefox throttles
  // it further: each tab records from the front, as the user sees it.
  await driver.page.bringToFront();
  await driver.evaluate(() => {
    let button;
    while (
      (button = document.querySelector(
        '#captures button[data-action="remove"]',
      ))
    ) {
      button.click();
    }
    if (window.benchStrict) {
      window.benchStrict = [];
    }
    Object.assign(window.romtoolsSerialTimes, { answering: 0, answers: 0 });
  });
  if (bridge) {
    bridge.plug(line);
  }
  const ended = await driver.evaluate(
    (speed, blocks, inPage) => {
      if (inPage) {
        window.benchLineTook = window.benchLine(blocks, Number(speed));
      }
      document.querySelector("#record-speed").value = speed;
      document.querySelector("#record").click();
      return Number(document.body.dataset.recordings || 0);
    },
    run.speed,
    run.blocks,
    Boolean(run.inPage),
  );
  await waitFor(
    driver,
    (n) => Number(document.body.dataset.recordings || 0) > n,
    [ended],
    600000,
  );
  const took = bridge
    ? (await bridge.ended(600000)).answeringUs / 1000
    : await driver.evaluate(() => window.benchLineTook);
  const shown = await driver.evaluate(() => ({
    status: document.querySelector("#record-status").textContent,
    strict: window.benchStrict || [],
    visible: document.visibilityState,
    page:
      window.romtoolsSerialTimes.answering /
      Math.max(1, window.romtoolsSerialTimes.answers),
  }));
  if (shown.visible !== "visible") {
    throw new Error(`the tab recorded while ${shown.visible}`);
  }
  if (!shown.status.includes(`: ${run.blocks} blocks = `)) {
    throw new Error(`the page's transfer: ${shown.status}`);
  }
  return {
    ms: took,
    strict: shown.strict,
    page: shown.page,
  };
}

async function bench(count, engines) {
  const scratch = fs.mkdtempSync(
    path.join(os.tmpdir(), "romtools-storage-bench-"),
  );
  const server = await serve(
    fs.realpathSync(path.join(ROOT, "build", "web", "page")),
  );
  const rows = [];
  console.log(`Machine: ${os.cpus().length} cores, ${os.cpus()[0].model}`);
  try {
    await eachEngine(engines, async (driver, label) => {
      const url = `${server.url}index.html`;
      const durable = await tab(driver, TIME_STRICT, url);
      const memory = await tab(await driver.newTab(), IN_MEMORY, url);
      const inPage = {
        durable: await inPageTab(await driver.newTab(), TIME_STRICT, url),
        memory: await inPageTab(await driver.newTab(), IN_MEMORY, url),
      };
      for (const run of RUNS) {
        const file = `${run.blocks}.bin`;
        const data = new Uint8Array(run.blocks * 128).map(
          (_, i) => (i * 31 + (i >> 7)) & 0xff,
        );
        fs.writeFileSync(path.join(scratch, file), data);
        const line = {
          sender: ["sx", "-X", file],
          directory: scratch,
          fault: ["--baud", run.speed],
        };
        const tabs = run.inPage ? inPage : { durable, memory };
        const rounds = run.fewer ? Math.max(2, Math.ceil(count / 4)) : count;
        const ratios = [];
        const times = { durable: [], memory: [] };
        const strict = [];
        const page = { durable: [], memory: [] };
        const loads = [];
        for (let round = 0; round < rounds; ++round) {
          const took = {};
          for (const which of shuffled(["durable", "memory"])) {
            const ran = await record(tabs[which], line, run);
            took[which] = ran.ms;
            page[which].push(ran.page);
            strict.push(...ran.strict);
          }
          times.durable.push(took.durable);
          times.memory.push(took.memory);
          ratios.push(took.durable / took.memory);
          loads.push(os.loadavg()[0]);
        }
        rows.push(
          `| ${label} | ${run.name} | ${rounds} | ${median(times.durable).toFixed(0)} ms | ` +
            `${median(times.memory).toFixed(0)} ms | **${median(ratios).toFixed(3)}** | ` +
            `${span(ratios, 3)} | ` +
            `${median(strict).toFixed(1)} ms (${percentile(strict, 0.1).toFixed(1)}-${percentile(strict, 0.9).toFixed(1)}) | ` +
            `${median(page.durable).toFixed(1)} ms | ${median(page.memory).toFixed(1)} ms | ` +
            `${span(loads, 1)} |`,
        );
        console.log(rows[rows.length - 1]);
      }
      durable.bridge.close();
      memory.bridge.close();
    });
  } finally {
    await server.close();
    fs.rmSync(scratch, { recursive: true, force: true });
  }
  console.log(
    "\n| Engine | run | rounds | durable median | memory median | ratio (median) | ratio min-max | a block's strict write: median (p10-p90) | the page's own time per answer, durable | and in memory | load average |",
  );
  console.log("|---|---|---|---|---|---|---|---|---|---|---|");
  rows.forEach((row) => console.log(row));
}

module.exports = { bench };
