// The page kept for use offline, in one browser engine (the argument: chromium or firefox, the
// engines that keep a service worker for a page they drive): served from 127.0.0.1, visited
// once, then opened again with the server stopped, it must join and check the samples as the
// native programs do. A new version served on the same address must then be used whole at the
// next visit (a reload of the only tab, or a new tab), while a tab opened before keeps its own
// version for whatever it loads later, and the old version is deleted once no tab uses it; a
// reload just as a new version is kept gives one version whole, and a version that fails to
// be kept leaves nothing behind. Opened from the file system, the page registers nothing, asks
// for nothing it cannot have, and works as before.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const {isDeepStrictEqual} = require('node:util');
const {createHash} = require('crypto');
const fs = require('fs');
const os = require('os');
const path = require('path');
const {makeFiles} = require('./cases');
const {runNative} = require('./native');
const {waitFor} = require('./in-page');
const {serve} = require('./server');
const {ENGINES, cannotRun} = require('./engines');
const {stamp} = require('../tools/stamp-worker');

const ENGINE_NAMES = ['chromium', 'firefox'];
if (!ENGINE_NAMES.includes(process.argv[2])) {
    cannotRun(`name an engine: ${ENGINE_NAMES.join(', ')}`);
}
const engineName = process.argv[2];
const engine = ENGINES[engineName];
const PAGE = fs.realpathSync(process.env.ROMTOOLS_PAGE);
const WORKER_SOURCE = path.join(__dirname, '..', 'src', 'offline', 'service-worker.js');
const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

// The version and the kept files that a built service worker holds, as the stamp writes them
// into its bundle (or, for the versions made here, into its source).
function stamped(folder) {
    const source = fs.readFileSync(path.join(folder, 'service-worker.js'), 'utf8');
    return {
        VERSION: source.match(/\bVERSION = '([0-9a-f]{64})';/)[1],
        KEPT: JSON.parse(source.match(/\bKEPT = (\{[^}]*\});/)[1]),
    };
}

const files = makeFiles();
const inputs = fs.mkdtempSync(path.join(os.tmpdir(), 'romtools-offline-inputs-'));
for (const name of ['quendrell-1.cap', 'quendrell-2.cap']) {
    fs.writeFileSync(path.join(inputs, name), files[name]);
}

// The scripts of the page, in the order it runs them.
const SCRIPTS = [
    ...fs
        .readFileSync(path.join(PAGE, 'index.html'), 'utf8')
        .matchAll(/<script src="([^"?]+)(?:\?[^"]*)?">/g),
].map((match) => match[1]);

// The next version: a copy of the page with a change to each file it loads that the page shows
// or the test sees, and its service worker stamped anew, as the build stamps it.
const ICON_V1 = [0x0a, 0x5c, 0xad];
const ICON_V2 = [0xad, 0x0a, 0x5c];
const v1 = stamped(PAGE);
const next = fs.mkdtempSync(path.join(os.tmpdir(), 'romtools-offline-next-'));
fs.cpSync(PAGE, next, {recursive: true});
const edit = (name, change) =>
    fs.writeFileSync(path.join(next, name), change(fs.readFileSync(path.join(next, name), 'utf8')));
edit('index.html', (html) =>
    html
        .replace('<title>romtools:', '<title>romtools 2:')
        .replace('<h1>romtools</h1>', '<h1>romtools 2</h1>'),
);
for (const script of SCRIPTS) {
    edit(
        script,
        (js) => `${js}\n;(self.testRan = self.testRan || []).push(${JSON.stringify(script)});\n`,
    );
}
edit('style.css', (css) => `${css}\n:root {\n    --test-version: 2;\n}\n`);
edit('icon.svg', (svg) => svg.replaceAll('#0a5cad', '#ad0a5c'));
edit('manifest.webmanifest', (json) =>
    json.replace('"short_name": "romtools"', '"short_name": "romtools 2"'),
);
stamp(WORKER_SOURCE, next, Object.keys(v1.KEPT));
const v2 = stamped(next);

// A host caught half-way through putting a third version up: its service worker, and the
// second version's style.
const halfway = fs.mkdtempSync(path.join(os.tmpdir(), 'romtools-offline-halfway-'));
fs.cpSync(next, halfway, {recursive: true});
fs.appendFileSync(path.join(halfway, 'style.css'), '\n/* 3 */\n');
stamp(WORKER_SOURCE, halfway, Object.keys(v1.KEPT));
fs.copyFileSync(path.join(next, 'style.css'), path.join(halfway, 'style.css'));

// --- In a tab ------------------------------------------------------------------------------

// Before the page's own scripts: every error and breach of its policy is noted, and every file
// it would save (the Blob behind a download link) is kept instead of saved.
const WATCH = `
window.testErrors = [];
window.addEventListener('error', (event) => window.testErrors.push(String(event.message)));
window.addEventListener('unhandledrejection', (event) => window.testErrors.push(String(event.reason)));
document.addEventListener('securitypolicyviolation', (event) =>
    window.testErrors.push(event.violatedDirective + ' ' + event.blockedURI));
window.testSaved = [];
const blobs = new Map();
const create = URL.createObjectURL.bind(URL);
URL.createObjectURL = (blob) => {
    const url = create(blob);
    blobs.set(url, blob);
    return url;
};
const click = HTMLAnchorElement.prototype.click;
HTMLAnchorElement.prototype.click = function () {
    if (!this.download) {
        return click.call(this);
    }
    window.testSaved.push(blobs.get(this.href));
    return undefined;
};
`;

async function openTab(browser) {
    const page = await browser.newPage();
    await page.evaluateOnNewDocument(WATCH);
    return page;
}

// The bytes the page saves when the index-th output's Save button is clicked.
async function savedOutput(page, container, index) {
    const before = await page.evaluate(() => window.testSaved.length);
    await page.evaluate(
        (c, i) => document.querySelectorAll(`${c} .save-output`)[i].click(),
        container,
        index,
    );
    await waitFor(page, (n) => window.testSaved.length > n, [before]);
    const base64 = await page.evaluate(async (n) => {
        const bytes = new Uint8Array(await window.testSaved[n].arrayBuffer());
        let binary = '';
        for (let i = 0; i < bytes.length; i += 0x8000) {
            binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
        }
        return btoa(binary);
    }, before);
    return Buffer.from(base64, 'base64');
}

async function assertSameRun(page, container, index, native) {
    const status = await page.evaluate(
        (c, i) => Number(document.querySelectorAll(`${c} .status`)[i].dataset.status),
        container,
        index,
    );
    assert.strictEqual(status, native.status);
    const stdout = await savedOutput(page, container, index);
    assert.ok(stdout.equals(Buffer.from(native.stdout)), `${container}: the output differs`);
}

// Joins the two sample captures and checks the image, as the native programs do.
async function joinAndCheck(page) {
    const picker = await page.$('#capture-picker');
    await picker.uploadFile(
        ...['quendrell-1.cap', 'quendrell-2.cap'].map((n) => path.join(inputs, n)),
    );
    await waitFor(page, () => document.querySelectorAll('#captures li').length === 2);
    await page.evaluate(() => {
        document.querySelector('#image-name').value = 'quendrell.bin';
        document.querySelector('#join').click();
    });
    await waitFor(page, () => document.body.dataset.joined === '1');
    const joined = runNative('blokjoin', ['quendrell-1.cap', 'quendrell-2.cap', 'quendrell.bin'], {
        'quendrell-1.cap': files['quendrell-1.cap'],
        'quendrell-2.cap': files['quendrell-2.cap'],
    });
    await assertSameRun(page, '#join-result', 0, joined);
    await page.evaluate(() => document.querySelector('#check').click());
    await waitFor(page, () => document.body.dataset.checked === '1');
    const checked = runNative('quendrell-romtest', ['quendrell.bin', 'quendrell-unpacked.bin'], {
        'quendrell.bin': joined.files['quendrell.bin'],
    });
    assert.strictEqual(checked.status, 0);
    await assertSameRun(page, '#check-result', 0, checked);
}

// What the tab shows of its version: its title and heading, the scripts that ran with a mark of
// the next version, the style's mark, and the colour of the icon and the style's mark as the
// tab loads them now (each asked anew, with a query that the browser's own memory does not
// hold), with every error the tab met.
async function shown(page) {
    return page.evaluate(async () => {
        const image = new Image();
        image.src = `icon.svg?${Math.random()}`;
        await image.decode();
        const canvas = document.createElement('canvas');
        canvas.width = 32;
        canvas.height = 32;
        const drawing = canvas.getContext('2d');
        drawing.drawImage(image, 0, 0, 32, 32);
        const icon = [...drawing.getImageData(8, 8, 1, 1).data.slice(0, 3)];
        const link = document.createElement('link');
        link.rel = 'stylesheet';
        link.href = `style.css?${Math.random()}`;
        link.id = 'test-style';
        const loaded = new Promise((resolve) => {
            link.onload = resolve;
        });
        document.head.append(link);
        await loaded;
        const later = [...document.styleSheets].find((sheet) => sheet.ownerNode === link);
        const mark = [...later.cssRules].some((rule) => rule.cssText.includes('--test-version'));
        link.remove();
        return {
            title: document.title.split(':')[0],
            heading: document.querySelector('h1').textContent,
            ran: window.testRan || [],
            style: getComputedStyle(document.documentElement)
                .getPropertyValue('--test-version')
                .trim(),
            later: {icon, style: mark},
            errors: window.testErrors,
            controlled: navigator.serviceWorker.controller !== null,
        };
    });
}

const VERSION_1 = {
    title: 'romtools',
    heading: 'romtools',
    ran: [],
    style: '',
    later: {icon: ICON_V1, style: false},
    errors: [],
    controlled: true,
};
const VERSION_2 = {
    title: 'romtools 2',
    heading: 'romtools 2',
    ran: SCRIPTS,
    style: '2',
    later: {icon: ICON_V2, style: true},
    errors: [],
    controlled: true,
};

const cacheNames = (page) => page.evaluate(async () => (await caches.keys()).sort());

// The address the page is served from, which its worker's caches are named by with what they
// hold (a version, or the tabs' notes); set once the server first listens.
let site = null;
const named = (what, scope = site) => `romtools-${scope} ${what}`;

// Waits until the browser has installed the version and made it the active one.
function waitForActive(page, version, scope = site) {
    return waitFor(
        page,
        async (name) => {
            const registration = await navigator.serviceWorker.getRegistration();
            return (
                (await caches.keys()).includes(name) &&
                registration &&
                !registration.installing &&
                !registration.waiting &&
                registration.active &&
                registration.active.state === 'activated'
            );
        },
        [named(version, scope)],
    );
}

// Waits until the browser has kept the version whole (its worker installed), whether it waits
// for the tabs of the old one to close or is the active one already.
function waitForKept(page, version, scope = site) {
    return waitFor(
        page,
        async (name) => {
            const registration = await navigator.serviceWorker.getRegistration();
            return (
                registration &&
                !registration.installing &&
                (registration.waiting || registration.active) &&
                (await caches.has(name)) &&
                (await caches.match('born-at', {cacheName: name})) !== undefined
            );
        },
        [named(version, scope)],
    );
}

// What Chromium itself makes of the page's manifest, and why it would not install the page as
// an app; Firefox installs no page on the desktop.
async function browserManifest(page) {
    if (engineName !== 'chromium') {
        return null;
    }
    const session = await page.createCDPSession();
    const {errors, data} = await session.send('Page.getAppManifest');
    const {installabilityErrors} = await session.send('Page.getInstallabilityErrors');
    await session.detach();
    return {errors, data: data && JSON.parse(data), installabilityErrors};
}

test.describe(`the page kept offline in ${engine.label}`, () => {
    let driver;
    let browser;
    let server;
    let first;

    test.before(async () => {
        server = await serve(PAGE);
        site = server.url;
        driver = await engine.start();
        browser = driver.page.browser();
        console.log(`# ${engine.label} ${await engine.version(driver)}`);
    });

    test.after(async () => {
        if (driver) {
            await driver.close();
        }
        await server.close();
        fs.rmSync(inputs, {recursive: true, force: true});
        fs.rmSync(next, {recursive: true, force: true});
        fs.rmSync(halfway, {recursive: true, force: true});
    });

    test('the service worker keeps each file the page loads, with its hash', () => {
        for (const [name, hash] of Object.entries(v1.KEPT)) {
            assert.strictEqual(hash, sha256(fs.readFileSync(path.join(PAGE, name))), name);
        }
        for (const file of [
            ...SCRIPTS,
            'index.html',
            'style.css',
            'icon.svg',
            'manifest.webmanifest',
        ]) {
            assert.ok(Object.hasOwn(v1.KEPT, file), `${file} is not kept`);
        }
        assert.match(v1.VERSION, /^[0-9a-f]{64}$/);
    });

    test('the page names each of its files with its version, as both versions are built', () => {
        // A browser that keeps a file by its address never pairs an older one with a newer HTML.
        for (const folder of [PAGE, next]) {
            const html = fs.readFileSync(path.join(folder, 'index.html'), 'utf8');
            const named = [...html.matchAll(/(?:src|href)="([^"]+)"/g)].map((match) => match[1]);
            const expected = [...SCRIPTS, 'style.css', 'icon.svg'].map(
                (name) =>
                    `${name}?v=${sha256(fs.readFileSync(path.join(folder, name))).slice(0, 16)}`,
            );
            assert.deepStrictEqual(named.sort(), expected.sort(), folder);
        }
    });

    test('a first visit keeps the page; every file it asked for is kept', async () => {
        first = await openTab(browser);
        await first.goto(`${server.url}index.html`, {waitUntil: 'load'});
        await waitForActive(first, v1.VERSION);
        const asked = new Set(server.requests.map((request) => request.slice(1)));
        asked.delete('service-worker.js');
        for (const name of asked) {
            assert.ok(Object.hasOwn(v1.KEPT, name), `${name} is asked for and not kept`);
        }
        assert.deepStrictEqual(await cacheNames(first), [named(v1.VERSION)]);
    });

    test('with the server stopped, a reload joins and checks as the native programs do', async () => {
        await server.close();
        await first.reload({waitUntil: 'load'});
        assert.deepStrictEqual(await shown(first), VERSION_1);
        await joinAndCheck(first);
        assert.deepStrictEqual(await first.evaluate(() => window.testErrors), []);
    });

    test('its kept copy lost from the cache storage alone, a visit online keeps it again', async () => {
        server = await serve(PAGE, server.port);
        await first.evaluate(async () => {
            for (const name of await caches.keys()) {
                await caches.delete(name);
            }
        });
        await first.reload({waitUntil: 'load'});
        try {
            await waitForKept(first, v1.VERSION);
        } finally {
            await server.close();
        }
        await first.reload({waitUntil: 'load'});
        assert.deepStrictEqual(await shown(first), VERSION_1);
        assert.deepStrictEqual(await cacheNames(first), [named(v1.VERSION), named('tabs')]);
    });

    test('the manifest is linked, read offline, names the icon, and installs the page', async () => {
        const linked = await first.evaluate(
            () => document.querySelector('link[rel="manifest"]').href,
        );
        assert.strictEqual(linked, `${server.url}manifest.webmanifest`);
        const manifest = JSON.parse(
            fs.readFileSync(path.join(PAGE, 'manifest.webmanifest'), 'utf8'),
        );
        assert.deepStrictEqual(manifest.icons, [
            {src: 'icon.svg', sizes: 'any', type: 'image/svg+xml', purpose: 'any'},
        ]);
        assert.strictEqual(manifest.start_url, './');
        const read = await browserManifest(first);
        if (read) {
            assert.deepStrictEqual(read.errors, []);
            assert.strictEqual(read.data.short_name, 'romtools');
            assert.deepStrictEqual(read.installabilityErrors, []);
        }
    });

    test('a new version served is found at a visit and used whole at the next', async () => {
        server = await serve(next, server.port);
        // The visit that finds it: the page is still the kept version, whole.
        await first.reload({waitUntil: 'load'});
        assert.deepStrictEqual(await shown(first), VERSION_1);
        await waitForKept(first, v2.VERSION);
        // The tab opened before keeps its version for what it loads later.
        assert.deepStrictEqual(await shown(first), VERSION_1);
        assert.deepStrictEqual(
            await cacheNames(first),
            [named(v1.VERSION), named(v2.VERSION), named('tabs')].sort(),
        );
        // A new tab while the old one is open.
        const second = await openTab(browser);
        await second.goto(`${server.url}index.html`, {waitUntil: 'load'});
        assert.deepStrictEqual(await shown(second), VERSION_2);
        await second.close();
        // A reload of the only tab, with the server stopped again.
        await server.close();
        await first.reload({waitUntil: 'load'});
        assert.deepStrictEqual(await shown(first), VERSION_2);
        const read = await browserManifest(first);
        if (read) {
            assert.deepStrictEqual(read.errors, []);
            assert.strictEqual(read.data.short_name, 'romtools 2');
        }
        // The old version is deleted once no tab uses it.
        await waitFor(first, async (name) => !(await caches.keys()).includes(name), [
            named(v1.VERSION),
        ]);
        assert.deepStrictEqual(await cacheNames(first), [named(v2.VERSION), named('tabs')]);
        // Of the tabs, only the open one is still noted.
        assert.strictEqual(
            await first.evaluate(
                async (tabs) => (await (await caches.open(tabs)).keys()).length,
                named('tabs'),
            ),
            1,
        );
    });

    test('a version whose files are not all of it is not taken', async () => {
        server = await serve(halfway, server.port);
        // The browser's look for a new version, as at a visit, followed to its end.
        const state = await first.evaluate(async () => {
            const registration = await navigator.serviceWorker.getRegistration();
            const found = new Promise((resolve) => {
                registration.addEventListener('updatefound', () =>
                    resolve(registration.installing),
                );
            });
            await registration.update().catch(() => {});
            const installing = await found;
            await new Promise((resolve) => {
                const ended = () => {
                    if (installing.state === 'redundant' || installing.state === 'activated') {
                        resolve();
                    }
                };
                installing.addEventListener('statechange', ended);
                ended();
            });
            return installing.state;
        });
        // Nothing of it is left in the browser's storage, once the browser has given up on it
        // (it may try the same version again meanwhile).
        const left = await waitFor(
            first,
            async (expected) => {
                const registration = await navigator.serviceWorker.getRegistration();
                const names = (await caches.keys()).sort();
                return !registration.installing && names.join() === expected.join() && names;
            },
            [[named(v2.VERSION), named('tabs')].sort()],
            20000,
        ).catch(() => cacheNames(first));
        await server.close();
        assert.strictEqual(state, 'redundant');
        assert.deepStrictEqual(left, [named(v2.VERSION), named('tabs')].sort());
        await first.reload({waitUntil: 'load'});
        assert.deepStrictEqual(await shown(first), VERSION_2);
    });

    test('a reload just as a new version is kept gives one version whole, old or new', async () => {
        // Each time the host puts up the other version and the tab looks for it; the last file
        // that the new worker keeps is held, then given, and the tab reloaded at once or up to
        // 60 ms later, when the browser is finishing the new worker.
        const versions = [
            [PAGE, v1],
            [next, v2],
        ];
        for (let trial = 0; trial < 10; trial += 1) {
            const [folder, made] = versions[trial % 2];
            server = await serve(folder, server.port, ['page.js']);
            await first.evaluate(async () => {
                const registration = await navigator.serviceWorker.getRegistration();
                registration.update().catch(() => {});
            });
            while (server.held.length === 0) {
                await new Promise((resolve) => setTimeout(resolve, 10));
            }
            server.release();
            await new Promise((resolve) => setTimeout(resolve, (trial * 7) % 60));
            await first.reload({waitUntil: 'load'});
            const seen = await shown(first);
            if (!isDeepStrictEqual(seen, VERSION_1) && !isDeepStrictEqual(seen, VERSION_2)) {
                await server.close();
            }
            assert.ok(
                isDeepStrictEqual(seen, VERSION_1) || isDeepStrictEqual(seen, VERSION_2),
                `reload ${trial + 1} mixed versions: ${JSON.stringify(seen)}`,
            );
            await waitForKept(first, made.VERSION);
            await server.close();
        }
    });

    test('two copies on one host, one given a new version, each opens offline with its own', async () => {
        // Folders a/ and b/ of one host hold the same version; then a/ is given the next.
        const two = fs.mkdtempSync(path.join(os.tmpdir(), 'romtools-offline-two-'));
        fs.symlinkSync(PAGE, path.join(two, 'a'));
        fs.symlinkSync(PAGE, path.join(two, 'b'));
        let host = await serve(two);
        const tab = await openTab(browser);
        try {
            const scope = (folder) => `${host.url}${folder}/`;
            for (const folder of ['a', 'b']) {
                await tab.goto(`${scope(folder)}index.html`, {waitUntil: 'load'});
                await waitForActive(tab, v1.VERSION, scope(folder));
            }
            fs.unlinkSync(path.join(two, 'a'));
            fs.symlinkSync(next, path.join(two, 'a'));
            await tab.goto(`${scope('a')}index.html`, {waitUntil: 'load'});
            await waitForKept(tab, v2.VERSION, scope('a'));
            await tab.reload({waitUntil: 'load'});
            assert.deepStrictEqual(await shown(tab), VERSION_2);
            // a/ deletes its old version, which no tab uses, and only its own.
            await waitFor(tab, async (name) => !(await caches.keys()).includes(name), [
                named(v1.VERSION, scope('a')),
            ]);
            const [a, b] = [scope('a'), scope('b')];
            assert.ok((await cacheNames(tab)).includes(named(v1.VERSION, b)), 'b/ kept');
            // Offline, each opens with its own version.
            await host.close();
            host = null;
            await tab.goto(`${b}index.html`, {waitUntil: 'load'});
            assert.deepStrictEqual(await shown(tab), VERSION_1);
            await tab.goto(`${a}index.html`, {waitUntil: 'load'});
            assert.deepStrictEqual(await shown(tab), VERSION_2);
        } finally {
            await tab.close();
            if (host) {
                await host.close();
            }
            fs.rmSync(two, {recursive: true, force: true});
        }
    });

    test('opened from the file system, the page registers nothing and works as before', async () => {
        const tab = await openTab(browser);
        const consoleErrors = [];
        tab.on('console', (message) => {
            if (message.type() === 'error') {
                consoleErrors.push(message.text());
            }
        });
        await tab.goto(`file://${PAGE}/index.html`, {waitUntil: 'load'});
        await joinAndCheck(tab);
        const state = await tab.evaluate(async () => ({
            controlled: Boolean(navigator.serviceWorker && navigator.serviceWorker.controller),
            registrations: navigator.serviceWorker
                ? (await navigator.serviceWorker.getRegistrations().catch(() => [])).length
                : 0,
            errors: window.testErrors,
        }));
        assert.deepStrictEqual(state, {controlled: false, registrations: 0, errors: []});
        assert.deepStrictEqual(consoleErrors, []);
        assert.strictEqual(await tab.$('link[rel="manifest"]'), null);
        await tab.close();
    });
});
