// bench/web-compare --storage: the page's recorder with its recordings kept on the browser's
// durable storage against the same page keeping them in memory only (its test switch,
// window.romtoolsRecordInMemory), over the same line, interleaved.
//
// Two tabs of one browser, one each way, each with its own stand-in serial port (as the page's
// tests give it); in each round both record the same file from `sx -X` through the recorder's
// line (tests/line_bridge.cpp --baud), in shuffled order: 64 KiB at 115200 baud, then, fewer
// rounds since each takes half a minute, 16 KiB at 9600 baud. Each time is the line's own, from
// the page's first byte down the line to its last; the ratio durable / memory is taken within the
// round. Beside it, the storage's own time per block: in the durable tab, each transaction of
// strict durability is timed from its start to its commit.
"use strict";
const fs = require("fs");
const os = require("os");
const path = require("path");

const ROOT = path.dirname(__dirname);
const LINE_BRIDGE = path.join(ROOT, "build", "release", "bin", "line_bridge");
const RUNS = [
  { name: "64 KiB at 115200 baud", blocks: 512, speed: "115200" },
  { name: "16 KiB at 9600 baud", blocks: 128, speed: "9600", fewer: true },
];

const { ENGINES } = require(path.join(ROOT, "web", "tests", "engines.js"));
const { serve } = require(path.join(ROOT, "web", "tests", "server.js"));
const { SerialBridge } = require(
  path.join(ROOT, "web", "tests", "serial-bridge.js"),
);
const { waitFor } = require(path.join(ROOT, "web", "tests", "in-page.js"));

const sorted = (values) => [...values].sort((a, b) => a - b);
const percentile = (values, p) =>
  sorted(values)[Math.min(values.length - 1, Math.floor(p * values.length))];
const median = (values) => percentile(values, 0.5);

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

async function tab(driver, preload, url) {
  const bridge = new SerialBridge(driver, LINE_BRIDGE);
  await bridge.attach();
  await driver.preload(preload);
  await driver.open(url);
  await waitFor(driver, () => document.body.dataset.restored === "yes");
  return { driver, bridge };
}

// One transfer in one tab: the line's time in ms, and the strict transactions' times.
async function record({ driver, bridge }, line, run) {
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
  });
  bridge.plug(line);
  const ended = await driver.evaluate((speed) => {
    document.querySelector("#record-speed").value = speed;
    document.querySelector("#record").click();
    return Number(document.body.dataset.recordings || 0);
  }, run.speed);
  await waitFor(
    driver,
    (n) => Number(document.body.dataset.recordings || 0) > n,
    [ended],
    600000,
  );
  const report = await bridge.ended(600000);
  const shown = await driver.evaluate(() => ({
    status: document.querySelector("#record-status").textContent,
    strict: window.benchStrict || [],
  }));
  if (!shown.status.includes(`: ${run.blocks} blocks = `)) {
    throw new Error(`the page's transfer: ${shown.status}`);
  }
  return { ms: report.answeringUs / 1000, strict: shown.strict };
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
    for (const name of engines) {
      const engine = ENGINES[name];
      const driver = await engine.start();
      try {
        const label = `${engine.label} ${await engine.version(driver)}`;
        const url = `${server.url}index.html`;
        const durable = await tab(driver, TIME_STRICT, url);
        const memory = await tab(await driver.newTab(), IN_MEMORY, url);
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
          const rounds = run.fewer ? Math.max(2, Math.ceil(count / 4)) : count;
          const ratios = [];
          const times = { durable: [], memory: [] };
          const strict = [];
          const loads = [];
          for (let round = 0; round < rounds; ++round) {
            const order =
              Math.random() < 0.5
                ? ["durable", "memory"]
                : ["memory", "durable"];
            const took = {};
            for (const which of order) {
              const ran = await record(
                which === "durable" ? durable : memory,
                line,
                run,
              );
              took[which] = ran.ms;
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
              `${Math.min(...ratios).toFixed(3)}-${Math.max(...ratios).toFixed(3)} | ` +
              `${median(strict).toFixed(1)} ms (${percentile(strict, 0.1).toFixed(1)}-${percentile(strict, 0.9).toFixed(1)}) | ` +
              `${Math.min(...loads).toFixed(1)}-${Math.max(...loads).toFixed(1)} |`,
          );
          console.log(rows[rows.length - 1]);
        }
        durable.bridge.close();
        memory.bridge.close();
      } finally {
        await driver.close();
      }
    }
  } finally {
    await server.close();
    fs.rmSync(scratch, { recursive: true, force: true });
  }
  console.log(
    "\n| Engine | run | rounds | durable median | memory median | ratio (median) | ratio min-max | a block's strict write: median (p10-p90) | load average |",
  );
  console.log("|---|---|---|---|---|---|---|---|---|");
  rows.forEach((row) => console.log(row));
}

module.exports = { bench };
