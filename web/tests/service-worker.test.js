// The service worker's rules under Node, each with its table of cases: how the build stamps the
// kept files into it, which request is answered from a kept version, and which versions and
// tabs' notes a worker may delete.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const vm = require('vm');
const {stamp} = require('../tools/stamp-worker');

const SOURCE = path.join(__dirname, '..', 'src', 'offline', 'service-worker.js');

// A page of these files, its worker stamped as the build stamps it, and the worker's script
// run with the browser's part stood in for: its top-level functions and constants, as the
// worker at `location` has them.
// `browser` stands in for what the browser gives it (caches, fetch, clients), as
// browserOf makes it.
function stampedWorker(
    pageFiles,
    names,
    location = 'http://127.0.0.1/romtools/service-worker.js',
    browser = {},
) {
    const page = fs.mkdtempSync(path.join(os.tmpdir(), 'romtools-stamp-'));
    try {
        for (const [name, text] of Object.entries(pageFiles)) {
            fs.mkdirSync(path.dirname(path.join(page, name)), {recursive: true});
            fs.writeFileSync(path.join(page, name), text);
        }
        stamp(SOURCE, page, names);
        const source = fs.readFileSync(path.join(page, 'service-worker.js'), 'utf8');
        const context = vm.createContext({
            self: {
                location: new URL(location),
                registration: {scope: new URL('./', location).href},
                clients: {matchAll: async () => []},
                addEventListener() {},
            },
            URL,
            Response,
            crypto: globalThis.crypto,
            ...browser,
        });
        vm.runInContext(
            `${source}\nthis.made = {VERSION, KEPT, keptName, staleOnes, newestOf, ` +
                'keepVersion, tidy, keptVersions};',
            context,
        );
        return {...context.made, source};
    } finally {
        fs.rmSync(page, {recursive: true, force: true});
    }
}

const PAGE = {'index.html': 'a', 'style.css': 'b', 'programs/blokjoin.wasm': 'c'};

test('the kept files are stamped with their SHA-256, and the version with them', () => {
    const made = stampedWorker(PAGE, ['style.css', 'index.html']);
    assert.deepStrictEqual(
        {...made.KEPT},
        {
            'index.html': 'ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb',
            'style.css': '3e23e8160039594a33894f6564e1b1348bbd7a0088d42c4acb73eeaed59c009d',
        },
    );
    assert.match(made.VERSION, /^[0-9a-f]{64}$/);
    assert.ok(!made.source.includes('unstamped'));
    const versions = new Set(
        [
            ['the same files', PAGE],
            ['a changed file', {...PAGE, 'style.css': 'B'}],
            ['another changed file', {...PAGE, 'index.html': 'A'}],
            ['a file kept under another name', {...PAGE, 'style.css': 'a', 'index.html': 'b'}],
        ].map(([, files]) => stampedWorker(files, ['style.css', 'index.html']).VERSION),
    );
    assert.strictEqual(versions.size, 4);
    assert.strictEqual(
        stampedWorker(PAGE, ['index.html', 'style.css']).source,
        made.source,
        'the order the files are named in changes nothing',
    );
    assert.throws(() => stampedWorker(PAGE, ['missing.js']), /ENOENT/);
});

test("the worker's bundle is stamped as its source is, its lines as esbuild writes them", () => {
    const page = fs.mkdtempSync(path.join(os.tmpdir(), 'romtools-stamp-'));
    try {
        const write = (name, text) => fs.writeFileSync(path.join(page, name), text);
        write('index.html', 'a');
        write('style.css', 'b');
        const bundled = path.join(page, 'bundle.js');
        // What each declares its lines with, or null where there is nothing to stamp.
        for (const [what, code, kind] of [
            [
                'the bundle',
                '"use strict";\n(() => {\n  var VERSION = "unstamped";\n  var KEPT = {};\n})();\n',
                'var',
            ],
            ['the source', "const VERSION = 'unstamped';\nconst KEPT = {};\n", 'const'],
            ['no version', 'var VERSION = "stamped";\nvar KEPT = {};\n', null],
            ['no files', 'var VERSION = "unstamped";\nvar KEPT = [];\n', null],
        ]) {
            fs.writeFileSync(bundled, code);
            if (!kind) {
                assert.throws(() => stamp(bundled, page, ['style.css']), /has no line/, what);
                continue;
            }
            const version = stamp(bundled, page, ['style.css', 'index.html']);
            const made = fs.readFileSync(path.join(page, 'service-worker.js'), 'utf8');
            assert.ok(made.includes(`${kind} VERSION = '${version}';`), what);
            assert.deepStrictEqual(
                JSON.parse(made.match(new RegExp(`${kind} KEPT = (\\{[^}]*\\});`))[1]),
                {
                    'index.html':
                        'ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb',
                    'style.css': '3e23e8160039594a33894f6564e1b1348bbd7a0088d42c4acb73eeaed59c009d',
                },
                what,
            );
        }
    } finally {
        fs.rmSync(page, {recursive: true, force: true});
    }
});

test('a request is answered from the kept version when it asks for a kept file', () => {
    const {keptName} = stampedWorker(PAGE, ['index.html', 'style.css']);
    for (const [what, url, method, expected] of [
        ['the folder', 'http://127.0.0.1/romtools/', 'GET', 'index.html'],
        ['the page', 'http://127.0.0.1/romtools/index.html', 'GET', 'index.html'],
        ['a query', 'http://127.0.0.1/romtools/style.css?later', 'GET', 'style.css'],
        ['a file not kept', 'http://127.0.0.1/romtools/programs/blokjoin.wasm', 'GET', null],
        ['another folder', 'http://127.0.0.1/index.html', 'GET', null],
        ['another site', 'http://127.0.0.2/romtools/index.html', 'GET', null],
        ['not a GET', 'http://127.0.0.1/romtools/index.html', 'POST', null],
        ['a name not in the folder', 'http://127.0.0.1/romtools/toString', 'GET', null],
    ]) {
        assert.strictEqual(keptName({url, method}), expected, what);
    }
});

test('a worker deletes the older versions that no open tab uses, never a newer one', () => {
    const {staleOnes} = stampedWorker(PAGE, ['index.html']);
    const own = {version: 'v2', born: 200};
    for (const [what, kept, notes, open, opening, expected] of [
        [
            'an older version whose tab is closed, and its note',
            [{version: 'v1', born: 100}, own],
            [{id: 'a', version: 'v1'}],
            [],
            [],
            {versions: ['v1'], tabIds: ['a']},
        ],
        [
            'an older version that an open tab uses is kept, and its note',
            [{version: 'v1', born: 100}, own],
            [{id: 'a', version: 'v1'}],
            ['a'],
            [],
            {versions: [], tabIds: []},
        ],
        [
            'an older version that no tab was opened with',
            [{version: 'v1', born: 100}, own],
            [],
            [],
            [],
            {versions: ['v1'], tabIds: []},
        ],
        [
            'a newer version, kept by a newer worker meanwhile, is never deleted',
            [own, {version: 'v3', born: 300}],
            [],
            [],
            [],
            {versions: [], tabIds: []},
        ],
        [
            'a version that the worker does not know the age of is kept',
            [{version: 'v1', born: NaN}, own],
            [],
            [],
            [],
            {versions: [], tabIds: []},
        ],
        [
            "the worker's own version with no tab open, and the closed tab's note forgotten",
            [own],
            [{id: 'b', version: 'v2'}],
            [],
            [],
            {versions: [], tabIds: ['b']},
        ],
        [
            'the note of a tab that this worker gave its page, not open yet, is kept',
            [own],
            [{id: 'c', version: 'v2'}],
            [],
            ['c'],
            {versions: [], tabIds: []},
        ],
    ]) {
        const decided = staleOnes(own, kept, notes, new Set(open), new Set(opening));
        assert.deepStrictEqual(
            {versions: [...decided.versions], tabIds: [...decided.tabIds]},
            expected,
            what,
        );
    }
    const unknown = {version: 'v2', born: NaN};
    const decided = staleOnes(unknown, [{version: 'v1', born: 100}], [], new Set(), new Set());
    assert.deepStrictEqual([...decided.versions], [], 'a worker that does not know its own age');
});

test('a page opened gets the newest version kept whole, whichever worker kept it', () => {
    const {newestOf} = stampedWorker(PAGE, ['index.html']);
    for (const [what, kept, expected] of [
        ['none kept', [], null],
        ['one', [{version: 'v1', born: 100}], 'v1'],
        [
            'a newer one kept by the waiting worker',
            [
                {version: 'v1', born: 100},
                {version: 'v2', born: 200},
            ],
            'v2',
        ],
        [
            'the host gone back to an older version, kept again since',
            [
                {version: 'v2', born: 200},
                {version: 'v1', born: 300},
            ],
            'v1',
        ],
        [
            'one still being kept is not whole',
            [
                {version: 'v1', born: 100},
                {version: 'v2', born: NaN},
            ],
            'v1',
        ],
        ['only one being kept', [{version: 'v2', born: NaN}], null],
    ]) {
        const newest = newestOf(kept);
        assert.strictEqual(newest && newest.version, expected, what);
    }
});

// The cache storage of one origin, shared by every worker on it, and the host's files by path:
// what a worker at `location` is given of them (names of kept files resolve against it).
function browserOf(storage, host, location) {
    const url = (name) => new URL(typeof name === 'string' ? name : name.url, location).href;
    const cacheOf = (entries) => ({
        put: async (name, response) => {
            entries.set(url(name), await response.text());
        },
        match: async (name) =>
            entries.has(url(name)) ? new Response(entries.get(url(name))) : undefined,
        delete: async (name) => entries.delete(url(name)),
        keys: async () => [...entries.keys()].map((key) => ({url: key})),
    });
    return {
        caches: {
            keys: async () => [...storage.keys()],
            has: async (name) => storage.has(name),
            open: async (name) => {
                if (!storage.has(name)) {
                    storage.set(name, new Map());
                }
                return cacheOf(storage.get(name));
            },
            delete: async (name) => storage.delete(name),
            match: async (name, {cacheName}) =>
                storage.has(cacheName) ? cacheOf(storage.get(cacheName)).match(name) : undefined,
        },
        fetch: async (name) => {
            const path = new URL(url(name)).pathname;
            return host.has(path) ? new Response(host.get(path)) : new Response('', {status: 404});
        },
    };
}

test('two copies of the page in two folders of a host keep and tidy their own versions', async () => {
    const storage = new Map();
    const host = new Map();
    const at = (folder) => `http://127.0.0.1/${folder}/service-worker.js`;
    const copy = (folder, files) => {
        for (const [name, text] of Object.entries(files)) {
            host.set(`/${folder}/${name}`, text);
        }
        return stampedWorker(
            files,
            ['index.html'],
            at(folder),
            browserOf(storage, host, at(folder)),
        );
    };
    // Both folders hold the same build, then /a/ is given a new one.
    const [a1, b1] = [copy('a', PAGE), copy('b', PAGE)];
    await a1.keepVersion();
    await b1.keepVersion();
    assert.strictEqual(a1.VERSION, b1.VERSION);
    const a2 = copy('a', {...PAGE, 'index.html': 'new'});
    await a2.keepVersion();
    await a2.tidy();
    const versions = async (made) =>
        Array.from(await made.keptVersions(), ({version, born}) => [
            version,
            Number.isFinite(born),
        ]);
    assert.deepStrictEqual(await versions(b1), [[b1.VERSION, true]], '/b/ keeps its version');
    assert.deepStrictEqual(await versions(a2), [[a2.VERSION, true]], '/a/ only its new one');
    // A folder inside another is a scope of its own too.
    const inner = copy('a/inner', PAGE);
    await inner.keepVersion();
    await inner.tidy();
    assert.deepStrictEqual(await versions(a2), [[a2.VERSION, true]]);
    assert.deepStrictEqual(await versions(inner), [[inner.VERSION, true]]);
    await a2.tidy();
    assert.deepStrictEqual(await versions(inner), [[inner.VERSION, true]]);
});
