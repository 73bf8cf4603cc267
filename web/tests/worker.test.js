// The page's worker under Node, serving a stand-in for its scope, without the programs:
// every request is answered, one of a kind it does not know with `failed`.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const {serve} = require('../src/worker/worker.js');

// A stand-in for the worker's scope that notes what it sends, served by the worker as its
// script serves its own scope; ask() resolves to the answers.
function startWorker(crypto = undefined) {
    const sent = [];
    // The runner's run, as it fails a join that reads a capture past the bytes given of it.
    const run = async () => {
        throw Object.assign(new Error('read past'), {pastGiven: 'four.cap'});
    };
    const scope = {crypto, postMessage: (message) => sent.push(message)};
    serve(scope, run);
    let nextId = 1;
    const ask = async (request) => {
        const id = nextId++;
        await scope.onmessage({data: {...request, id}});
        return sent.filter((message) => message.id === id);
    };
    return {ask};
}

test('each request is answered once, with done or failed in words for the user', async () => {
    const {ask} = startWorker();
    const [{store}] = await ask({kind: 'reserve', size: 4});
    const bytes = new Uint8Array([1, 0x10, 2, 3]).buffer;
    for (const [request, answer] of [
        [{kind: 'fill', store, at: 0, bytes}, {type: 'done'}],
        [
            {kind: 'whole', store},
            {type: 'done', file: {store, size: 4, packed: true}},
        ],
        [
            {kind: 'equal', stores: [store, store]},
            {type: 'done', equal: true},
        ],
        [
            {kind: 'trailer', store},
            {type: 'done', length: -1},
        ],
        [
            {
                kind: 'run',
                program: 'blokjoin',
                args: ['four.cap', 'o.bin'],
                files: new Map([['four.cap', {store, size: 2 ** 32}]]),
                prewritten: false,
            },
            {
                type: 'failed',
                message:
                    'four.cap is 4 GiB or larger, and blokjoin read on past the first 64 MiB of it, ' +
                    'which is all the page reads of such a capture: join it with blokjoin on your computer',
                lasting: true,
            },
        ],
        [{kind: 'forget', stores: [store]}, {type: 'done'}],
        [
            {kind: 'whole', store},
            {type: 'failed', message: 'a file it needs is no longer kept by the page'},
        ],
        [
            {kind: 'reserve', size: 2 ** 53},
            {type: 'failed', message: 'the browser could not give it the memory it needs'},
        ],
        [
            {kind: 'record'},
            {
                type: 'failed',
                message: 'the page asked its worker for something it does not do (record)',
            },
        ],
        [
            {kind: 'toString'},
            {
                type: 'failed',
                message: 'the page asked its worker for something it does not do (toString)',
            },
        ],
    ]) {
        const answers = await ask(request);
        assert.strictEqual(answers.length, 1, request.kind);
        // Compared as plain data.
        const {type, ...rest} = JSON.parse(JSON.stringify(answers[0]));
        delete rest.id;
        assert.deepStrictEqual({type, ...rest}, answer, request.kind);
    }
});

test('a file forgotten while it is hashed sends no hashes; one kept sends them', async () => {
    // Web Crypto whose digests end when the test lets them.
    const digests = [];
    const crypto = {
        subtle: {
            digest: () => new Promise((resolve) => digests.push(() => resolve(new ArrayBuffer(2)))),
        },
    };
    for (const [what, forgotten] of [
        ['kept', false],
        ['forgotten', true],
    ]) {
        const {ask} = startWorker(crypto);
        const [{store}] = await ask({kind: 'reserve', size: 1});
        await ask({kind: 'whole', store});
        const hashing = ask({kind: 'hash', store});
        while (digests.length === 0) {
            await new Promise((resolve) => setTimeout(resolve));
        }
        if (forgotten) {
            await ask({kind: 'forget', stores: [store]});
        }
        while (digests.length) {
            digests.shift()();
            await new Promise((resolve) => setTimeout(resolve));
        }
        const sent = (await hashing).map(({type, store: about}) => ({type, about}));
        assert.deepStrictEqual(
            sent,
            forgotten
                ? [{type: 'done', about: undefined}]
                : [
                      {type: 'hashes', about: store},
                      {type: 'done', about: undefined},
                  ],
            what,
        );
    }
});
