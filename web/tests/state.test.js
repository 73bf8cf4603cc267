// The state of the page under Node: what changes the captures and the image, and what waits
// while a run lasts.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const {pageState} = require('../src/page/state.js');
const {SORTED_NAMES} = require('./cases');
const {captureName} = require('../src/record/record-rules.js');

// A state whose files are kept as their names; notes each change and each file forgotten.
function made() {
    const changes = [];
    const forgotten = [];
    const state = pageState(
        {
            keep: async (file) => ({store: file.name}),
            keepImage: async (file) => ({store: `image ${file.name}`}),
            forget: (...kept) => forgotten.push(...kept.map((file) => file.store)),
        },
        (what) => changes.push(what),
    );
    return {state, changes, forgotten};
}

const file = (name, size = 132) => ({name, size});
const names = (state) => state.captures.map((capture) => capture.name);
const settled = () => new Promise((resolve) => setTimeout(resolve, 0));

test('captures are added, moved, sorted and removed, each change told', async () => {
    const {state, changes, forgotten} = made();
    assert.strictEqual(state.canJoin(), false);
    state.addCaptures([file('b.cap'), file('a.cap'), file('constructor')]);
    assert.deepStrictEqual(names(state), ['b.cap', 'a.cap', 'constructor']);
    for (const [index, step, order] of [
        [0, 1, ['a.cap', 'b.cap', 'constructor']],
        [0, -1, ['a.cap', 'b.cap', 'constructor']],
        [2, 1, ['a.cap', 'b.cap', 'constructor']],
        [2, -1, ['a.cap', 'constructor', 'b.cap']],
    ]) {
        state.move(index, step);
        assert.deepStrictEqual(names(state), order, `move ${index} by ${step}`);
    }
    state.sortByName();
    assert.deepStrictEqual(names(state), ['a.cap', 'b.cap', 'constructor']);
    state.remove(1);
    await settled();
    assert.deepStrictEqual(names(state), ['a.cap', 'constructor']);
    assert.deepStrictEqual(forgotten, ['b.cap']);
    assert.strictEqual(state.canJoin(), true);
    assert.ok(changes.every((what) => what === 'captures'));
});

test('sorted by name as people count: numbers by their value', () => {
    for (const [given, sorted] of [
        [
            ['part10.cap', 'part2.cap', 'part1.cap'],
            ['part1.cap', 'part2.cap', 'part10.cap'],
        ],
        [
            ['b.cap', 'a2.cap', 'a10.cap', 'a1.cap'],
            ['a1.cap', 'a2.cap', 'a10.cap', 'b.cap'],
        ],
        // One order in every engine, whatever the system's locale: small letters before
        // capitals, accents after the plain letter, other scripts after Latin.
        [SORTED_NAMES.given, SORTED_NAMES.sorted],
    ]) {
        const {state} = made();
        state.addCaptures(given.map((name) => file(name)));
        state.sortByName();
        assert.deepStrictEqual(names(state), sorted, given.join(' '));
    }
});

test('during a run nothing changes; what is given meanwhile is taken when it ends', async () => {
    const {state, forgotten} = made();
    state.addCaptures([file('a.cap'), file('b.cap')]);
    state.pickImage(file('old.bin'));
    const taken = state.startRun('check');
    assert.deepStrictEqual(
        taken.captures.map((c) => c.name),
        ['a.cap', 'b.cap'],
    );
    assert.strictEqual(taken.image.name, 'old.bin');
    assert.strictEqual(state.startRun('join'), null, 'one run at a time');
    assert.deepStrictEqual(
        [state.canChange(), state.canJoin(), state.canCheck()],
        [false, false, false],
    );
    state.addCaptures([file('c.cap')]);
    state.pickImage(file('new.bin'));
    state.move(0, 1);
    state.remove(0);
    state.sortByName();
    assert.deepStrictEqual(names(state), ['a.cap', 'b.cap']);
    assert.strictEqual(state.image.name, 'old.bin');
    assert.strictEqual(state.waiting, 2);
    state.takeImage('joined.bin', {store: 'x', size: 1}, 'Joined image');
    assert.strictEqual(state.image.name, 'old.bin', 'only a join gives an image');
    state.endRun();
    await settled();
    assert.deepStrictEqual(names(state), ['a.cap', 'b.cap', 'c.cap']);
    assert.strictEqual(state.image.name, 'new.bin');
    assert.deepStrictEqual(forgotten, ['image old.bin']);
    assert.deepStrictEqual(
        [state.canChange(), state.canJoin(), state.canCheck()],
        [true, true, true],
    );
});

test('a join takes its image while it runs, and the captures it started with', async () => {
    const {state} = made();
    state.addCaptures([file('a.cap')]);
    const taken = state.startRun('join');
    state.addCaptures([file('late.cap')]);
    state.takeImage('rom.bin', {store: 'rom', size: 128}, 'Joined image');
    assert.deepStrictEqual(
        taken.captures.map((c) => c.name),
        ['a.cap'],
    );
    assert.strictEqual(state.image.name, 'rom.bin');
    assert.deepStrictEqual(await state.image.keeping, {store: 'rom', size: 128});
    state.endRun();
    assert.deepStrictEqual(names(state), ['a.cap', 'late.cap']);
});

test('an image given during a join that gives one waits for no one: the joined image stays', async () => {
    const {state} = made();
    state.addCaptures([file('a.cap')]);
    state.pickImage(file('old.bin'));
    state.startRun('join');
    state.pickImage(file('dropped.bin'));
    state.takeImage('rom.bin', {store: 'rom', size: 128}, 'Joined image');
    const leftOut = state.endRun();
    assert.strictEqual(state.image.name, 'rom.bin');
    assert.deepStrictEqual(
        leftOut.map((given) => given.name),
        ['dropped.bin'],
    );
    // A join that gives no image leaves the image given meanwhile to be taken.
    state.startRun('join');
    state.pickImage(file('next.bin'));
    assert.deepStrictEqual(state.endRun(), []);
    assert.strictEqual(state.image.name, 'next.bin');
});

test('a result replaced lets the worker forget what only it showed; the offer goes with its captures', async () => {
    const {state, forgotten} = made();
    const output = (store) => ({store});
    const joined = {run: {output: output('join 1')}, trimmed: []};
    state.setResult('join', joined);
    state.setResult('join', joined);
    assert.deepStrictEqual(forgotten, [], 'the same result again');
    state.setResult('join', {working: 'Joining…'});
    assert.deepStrictEqual(forgotten, ['join 1']);
    const unpacked = {store: 'unpacked'};
    state.setResult('check', {
        note: null,
        image: 'rom.bin',
        runs: [
            {tester: 'a', run: {output: output('a')}, unpacked},
            {tester: 'b', run: {output: output('b')}, unpacked: null},
        ],
    });
    state.pickImage(file('new.bin'));
    await settled();
    assert.deepStrictEqual(forgotten, ['join 1', 'a', 'unpacked', 'b']);
    assert.strictEqual(state.results.check, null, "a new image's check is not the last one's");
    state.addCaptures([file('eot.cap')]);
    state.setOffer({name: 'eot.cap', store: 'eot.cap', length: 132, trimmed: new Map()});
    assert.strictEqual(state.offer.name, 'eot.cap');
    state.addCaptures([file('more.cap')]);
    assert.strictEqual(state.offer, null);
});

test('the offer goes with the join result it was made for: any new join result takes it away', () => {
    for (const next of [
        {working: 'Joining…'},
        {problem: 'Give the image a file name, without folders.'},
        {run: {output: {store: 'join 2'}}, trimmed: ['eot.cap']},
    ]) {
        const {state} = made();
        state.addCaptures([file('eot.cap')]);
        state.setResult('join', {run: {output: {store: 'join 1'}}, trimmed: []});
        state.setOffer({name: 'eot.cap', store: 'eot.cap', length: 132, trimmed: new Map()});
        state.setResult('check', {working: 'Checking…'});
        assert.strictEqual(state.offer.name, 'eot.cap', 'a check leaves it');
        state.setResult('join', next);
        assert.strictEqual(state.offer, null, JSON.stringify(next));
    }
});

test('a recorded capture joins the list; a partial one is joined only once ticked', async () => {
    const {state} = made();
    assert.strictEqual(state.recorded, 0);
    state.addRecorded(file('capture-1.cap.partial', 264), true);
    assert.strictEqual(state.recorded, 1);
    const [partial] = state.captures;
    assert.deepStrictEqual(
        [partial.name, partial.recorded, partial.partial, partial.ticked],
        ['capture-1.cap.partial', true, true, false],
    );
    assert.strictEqual(state.canJoin(), false, 'a partial capture alone is not joined');
    state.addCaptures([file('part2.cap')]);
    state.addRecorded(file('capture-2.cap'), false);
    assert.deepStrictEqual(
        state.startRun('join').captures.map((c) => c.name),
        ['part2.cap', 'capture-2.cap'],
    );
    state.endRun();
    state.tick(0, true);
    assert.deepStrictEqual(
        state.startRun('join').captures.map((c) => c.name),
        ['capture-1.cap.partial', 'part2.cap', 'capture-2.cap'],
    );
    state.tick(0, false);
    assert.strictEqual(state.captures[0].ticked, true, 'nothing changes during a run');
    state.endRun();
    state.tick(0, false);
    state.tick(1, true);
    assert.deepStrictEqual(
        state.captures.map((c) => c.ticked),
        [false, undefined, false],
        'only a partial capture is ticked',
    );
});

test('a recorded capture is renamed, never to a name another capture has', () => {
    const {state, changes} = made();
    state.addCaptures([file('part1.cap')]);
    state.addRecorded(file('capture-1.cap'), false);
    changes.length = 0;
    for (const [index, name, took, listed] of [
        [1, 'part2.cap', true, ['part1.cap', 'part2.cap']],
        [1, 'part1.cap', false, ['part1.cap', 'part2.cap']],
        [0, 'picked.cap', false, ['part1.cap', 'part2.cap']],
        [1, 'part2.cap', true, ['part1.cap', 'part2.cap']],
    ]) {
        assert.strictEqual(state.rename(index, name), took, `${index} ${name}`);
        assert.deepStrictEqual(names(state), listed);
    }
    // A refusal is kept, to be said beside the field.
    assert.deepStrictEqual(changes, ['captures', 'rename', 'captures']);
    state.startRun('check');
    assert.strictEqual(state.rename(1, 'late.cap'), false, 'nothing changes during a run');
    state.endRun();
});

test('a recording that ends during a run is listed when the run ends', () => {
    const {state} = made();
    state.addCaptures([file('a.cap')]);
    state.startRun('join');
    state.addRecorded(file('capture-1.cap'), false);
    assert.strictEqual(state.recorded, 1, 'its number is taken at once');
    assert.deepStrictEqual(names(state), ['a.cap']);
    state.endRun();
    assert.deepStrictEqual(names(state), ['a.cap', 'capture-1.cap']);
    assert.strictEqual(state.recorded, 1);
    assert.strictEqual(state.captures[1].recorded, true);
});

test('a refused rename is kept with why until the next edit', () => {
    const {state, changes} = made();
    state.addCaptures([file('part1.cap')]);
    state.addRecorded(file('capture-1.cap'), false);
    const [, recorded] = state.captures;
    assert.strictEqual(state.renameRefused, null);
    for (const [name, problem, refused] of [
        ['x'.repeat(256), 'too-long', {id: recorded.id, name: 'x'.repeat(256), why: 'too-long'}],
        ['part1.cap', null, {id: recorded.id, name: 'part1.cap', why: 'taken'}],
        ['', 'empty', {id: recorded.id, name: '', why: 'empty'}],
        ['a/b', 'not-plain', {id: recorded.id, name: 'a/b', why: 'not-plain'}],
    ]) {
        changes.length = 0;
        assert.strictEqual(state.rename(1, name, problem), false, name);
        assert.deepStrictEqual(state.renameRefused, refused, name);
        assert.deepStrictEqual(names(state), ['part1.cap', 'capture-1.cap']);
        assert.deepStrictEqual(changes, ['rename'], 'the list is not made anew');
    }
    changes.length = 0;
    state.renameEdited();
    state.renameEdited();
    assert.strictEqual(state.renameRefused, null);
    assert.deepStrictEqual(changes, ['rename']);
    state.rename(1, 'part1.cap');
    assert.strictEqual(state.rename(1, 'part2.cap'), true);
    assert.strictEqual(state.renameRefused, null, 'a rename taken clears it too');
});

test('a recording that ends during a join never takes the name of a capture waiting for it', () => {
    const {state} = made();
    state.addCaptures([file('a.cap')]);
    state.startRun('join');
    state.addCaptures([file('capture-1.cap'), file('capture-2.cap.partial')]);
    assert.deepStrictEqual(state.names, ['a.cap', 'capture-1.cap', 'capture-2.cap.partial']);
    const first = captureName(state.recorded, state.names, false).name;
    assert.strictEqual(first, 'capture-3.cap');
    state.addRecorded(file(first), false);
    const second = captureName(state.recorded, state.names, true).name;
    assert.strictEqual(second, 'capture-4.cap.partial');
    state.addRecorded(file(second), true);
    assert.strictEqual(state.recordings, 2, 'recordings waiting count');
    state.endRun();
    const listed = names(state);
    assert.deepStrictEqual(listed, [
        'a.cap',
        'capture-1.cap',
        'capture-2.cap.partial',
        'capture-3.cap',
        'capture-4.cap.partial',
    ]);
    assert.deepStrictEqual(state.names, listed);
    assert.strictEqual(state.recordings, 2);
    state.remove(3);
    assert.strictEqual(state.recordings, 1, 'a recording removed is no longer counted');
});
