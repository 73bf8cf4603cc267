// What the page's benches share: the order of a round's runs, and the figures over rounds.
'use strict';

const sorted = (values) => [...values].sort((a, b) => a - b);
// The value below which a share p of the values lie; 0 where there are none (a run that
// measured nothing of that kind).
const percentile = (values, p) =>
    sorted(values)[Math.min(values.length - 1, Math.floor(p * values.length))] ?? 0;
const median = (values) => percentile(values, 0.5);

// A copy in random order (Fisher-Yates), so that neither way of a round always goes first.
function shuffled(values) {
    const copy = [...values];
    for (let i = copy.length - 1; i > 0; --i) {
        const j = Math.floor(Math.random() * (i + 1));
        [copy[i], copy[j]] = [copy[j], copy[i]];
    }
    return copy;
}

module.exports = {sorted, percentile, median, shuffled};
