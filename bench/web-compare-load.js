// bench/web-compare --load: how long the page takes to start, one build of it (OLD) against
// another (NEW), each a built page folder such as build/web/page.
//
// The time runs from the navigation's start to the moment the page sets data-restored="yes" on
// its body, both read in the page on its own clock: performance.now() counts from
// performance.timeOrigin, which for a document opened by navigation is the navigation's start
// (Navigation Timing's zero), and a mutation observer, put in every document before the page's
// own scripts, reads it as the attribute appears. The observer is all that is added: nothing the
// page uses is replaced or wrapped, and the driver's round trips are no part of the time. Firefox's
// clock gives whole milliseconds.
//
// Why that marker: it is the last step of the page's start. Every script has run by then, and
// page.js wires the join, the check and the pickers as its script ends, before it; then the
// recorder opens the browser's durable storage and lists the recordings kept there, which a
// user sees before recording or joining; and the marker is set in every engine and either mode,
// the storage missing or failing included (it says so first). The page's tests and the storage
// benchmark wait on it already, so any build of the page that passes them sets it.
//
// Every load is a first visit: it runs in a browser context of its own, made for it and closed
// after it (Chromium's off-the-record context, Firefox's user context), so its HTTP cache, its
// compiled code, its storage and its service worker are cold and empty, alike for OLD and NEW.
// Served, the page registers its service worker in that visit, and the worker fetches the
// page's files again to keep them: a first visit does that in both builds, so it stays in.
// (A context of its own shares nothing that speeds a load: one address loaded again and again
// took as long as a fresh copy of the folder at a new address each time, in both engines.)
//
// Two modes: served from 127.0.0.1 by web/tests/server.js (a server for each build, so that
// the two are two origins), and opened from the file system. Each round loads OLD and NEW once in
// each mode, in shuffled order; the ratio NEW / OLD is taken within the round, and its median is
// reported with its least and greatest. A round before the first, not counted, starts the
// browser's own processes and warms the files in the system's cache for both builds.
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');

const ROOT = path.dirname(__dirname);
const MODES = ['served', 'file'];

const {serve} = require(path.join(ROOT, 'web', 'tests', 'server.js'));
const {waitFor} = require(path.join(ROOT, 'web', 'tests', 'in-page.js'));

const {median, span, shuffled, eachEngine} = require(path.join(__dirname, 'web-compare-rounds.js'));

// In every document, before its scripts: the page's clock when data-restored first reads 'yes'.
const MARK = `
window.benchLoadMs = null;
new MutationObserver((changes, observer) => {
    if (document.body && document.body.dataset.restored === 'yes') {
        window.benchLoadMs = performance.now();
        observer.disconnect();
    }
}).observe(document, {subtree: true, attributes: true, attributeFilter: ['data-restored']});
`;

// One first visit to `url` in a fresh browser context: the page's time to its marker, in ms.
async function load(browser, url) {
    const context = await browser.createBrowserContext();
    try {
        const page = await context.newPage();
        await page.setViewport({width: 1280, height: 900});
        await page.evaluateOnNewDocument(MARK);
        await page.goto(url, {waitUntil: 'load'});
        const driver = {evaluate: (fn, ...args) => page.evaluate(fn, ...args)};
        const ms = await waitFor(driver, () => window.benchLoadMs, [], 120000);
        const problem = await page.evaluate(() => {
            const shown = document.querySelector('#page-problem');
            return shown && !shown.hidden ? shown.textContent : null;
        });
        if (problem !== null) {
            throw new Error(`${url}: the page says ${problem}`);
        }
        return ms;
    } finally {
        await context.close();
    }
}

// The addresses of a page folder in each mode.
async function addresses(folder) {
    const server = await serve(folder);
    const file = `file://${folder}/index.html`;
    return {server, url: {served: `${server.url}index.html`, file}};
}

async function bench(count, oldPage, newPage, engines) {
    const folders = {OLD: fs.realpathSync(oldPage), NEW: fs.realpathSync(newPage)};
    for (const folder of Object.values(folders)) {
        if (!fs.existsSync(path.join(folder, 'index.html'))) {
            throw new Error(`${folder} holds no index.html: not a built page`);
        }
    }
    const pages = {OLD: await addresses(folders.OLD), NEW: await addresses(folders.NEW)};
    const rows = [];
    console.log(`Machine: ${os.cpus().length} cores, ${os.cpus()[0].model}`);
    console.log(`OLD: ${folders.OLD}\nNEW: ${folders.NEW}\n`);
    try {
        await eachEngine(engines, async (driver, label) => {
            const browser = driver.page.browser();
            const times = {};
            for (const mode of MODES) {
                times[mode] = {OLD: [], NEW: [], ratios: [], loads: []};
            }
            for (let round = -1; round < count; ++round) {
                for (const mode of MODES) {
                    const took = {};
                    for (const which of shuffled(['OLD', 'NEW'])) {
                        took[which] = await load(browser, pages[which].url[mode]);
                    }
                    if (round < 0) {
                        continue;
                    }
                    const kept = times[mode];
                    kept.OLD.push(took.OLD);
                    kept.NEW.push(took.NEW);
                    kept.ratios.push(took.NEW / took.OLD);
                    kept.loads.push(os.loadavg()[0]);
                }
            }
            for (const mode of MODES) {
                const {OLD, NEW, ratios, loads} = times[mode];
                rows.push(
                    `| ${label} | ${mode} | ${count} | ${median(OLD).toFixed(1)} ms | ` +
                        `${median(NEW).toFixed(1)} ms | **${median(ratios).toFixed(3)}** | ` +
                        `${span(ratios, 3)} | ${span(loads, 1)} |`,
                );
                console.log(rows[rows.length - 1]);
            }
        });
    } finally {
        await pages.OLD.server.close();
        await pages.NEW.server.close();
    }
    console.log(
        '\n| Engine | mode | rounds | OLD median | NEW median | ratio NEW / OLD (median) | ratio min-max | load average |',
    );
    console.log('|---|---|---|---|---|---|---|---|');
    rows.forEach((row) => console.log(row));
}

module.exports = {bench};
