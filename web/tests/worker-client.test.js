// The client of the page's worker under Node, with a stand-in for the worker: what it keeps of
// the files the worker told it about, and what it lets go when a file is forgotten.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const {workerClient} = require('../src/page/worker-client.js');

// A worker that answers each request in a later task, after what `before(request)` gives it
// to send first; sent: the requests, in order.
function standIn(before = () => []) {
    const worker = {sent: []};
    worker.postMessage = (request) => {
        worker.sent.push(request);
        setTimeout(() => {
            for (const data of [...before(request), {id: request.id, type: 'done'}]) {
                worker.onmessage({data});
            }
        });
    };
    return worker;
}
const tasks = (count = 3) =>
    new Promise((resolve) => {
        const next = (left) => (left ? setTimeout(() => next(left - 1)) : resolve());
        next(count);
    });

test("a forgotten file's hashes and line count are not kept, even when they come late", async () => {
    // [what, whether the hashes come with the answer to forget, before it]
    for (const [what, late] of [
        ['hashes come before the file is forgotten', false],
        ['hashes come on their way as the file is forgotten', true],
    ]) {
        const worker = standIn((request) =>
            (request.kind === 'hash' && !late) || (request.kind === 'forget' && late)
                ? [{type: 'hashes', store: 1, hashes: {'SHA-256': 'ab'}}]
                : [],
        );
        const client = workerClient(worker, () => {});
        const hashed = [];
        client.hash({store: 1});
        client.whenHashed({store: 1}, (hashes) => hashed.push(hashes));
        client.whenCounted({store: 2}, () => {});
        await tasks();
        assert.deepStrictEqual(hashed, late ? [] : [{'SHA-256': 'ab'}], what);
        assert.strictEqual(client.arrivalsKept, 2, what);
        client.forget({store: 1}, {store: 2}, null);
        assert.strictEqual(client.arrivalsKept, 0, what);
        await tasks();
        assert.strictEqual(client.arrivalsKept, 0, what);
        assert.deepStrictEqual(
            worker.sent.map(({kind, store, stores}) => ({kind, store, stores})),
            [
                {kind: 'hash', store: 1, stores: undefined},
                {kind: 'forget', store: undefined, stores: [1, 2]},
            ],
            what,
        );
    }
});
