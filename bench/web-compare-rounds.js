// What the page's benches share: each browser in turn, the order of a round's runs, and the
// figures over rounds.
'use strict';
const path = require('path');

const {ENGINES} = require(path.join(__dirname, '..', 'web', 'tests', 'engines.js'));

const sorted = (values) => [...values].sort((a, b) => a - b);
// The value below which a share p of the values lie; 0 where there are none (a run that
// measured nothing of that kind).
const percentile = (values, p) =>
    sorted(values)[Math.min(values.length - 1, Math.floor(p * values.length))] ?? 0;
const median = (values) => percentile(values, 0.5);
// The least and the greatest, as a table shows a spread: "0.95-1.03".
const span = (values, digits) =>
    `${Math.min(...values).toFixed(digits)}-${Math.max(...values).toFixed(digits)}`;

// A copy in random order (Fisher-Yates), so that neither way of a round always goes first.
function shuffled(values) {
    const copy = [...values];
    for (let i = copy.length - 1; i > 0; --i) {
        const j = Math.floor(Math.random() * (i + 1));
        [copy[i], copy[j]] = [copy[j], copy[i]];
    }
    return copy;
}

// work(driver, label) in each browser named, one after the other, each started for it and
// closed after it; label names the browser and its version, as the tables do.
async function eachEngine(names, work) {
    for (const name of names) {
        const engine = ENGINES[name];
        const driver = await engine.start();
        try {
            await work(driver, `${engine.label} ${await engine.version(driver)}`);
        } finally {
            await driver.close();
        }
    }
}

module.exports = {sorted, percentile, median, span, shuffled, eachEngine};
