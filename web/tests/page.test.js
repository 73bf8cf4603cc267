// The page in Debian's Chromium, served from 127.0.0.1 and opened from the file system: each
// scenario drops files as a user would, and every line, status and downloaded byte must be the
// native program's on the same files.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const crypto = require('crypto');
const fs = require('fs');
const os = require('os');
const path = require('path');
const {makeFiles, concat} = require('./cases');
const {runNative} = require('./native');
const {serve} = require('./server');
const {launch} = require('./browser');

const PAGE = fs.realpathSync(process.env.ROMTOOLS_PAGE);
const SHOTS = process.env.ROMTOOLS_SCREENSHOTS;
const files = makeFiles();
const inputs = fs.mkdtempSync(path.join(os.tmpdir(), 'romtools-page-inputs-'));
for (const [name, bytes] of Object.entries(files)) {
    fs.writeFileSync(path.join(inputs, name), bytes);
}
const input = (name) => path.join(inputs, name);

function lines(bytes) {
    const text = Buffer.from(bytes).toString('utf8');
    return (text.endsWith('\n') ? text.slice(0, -1) : text).split('\n');
}

// The lines and status of each program's output shown in the container, the folded lines
// opened first.
async function shownRuns(page, container) {
    await page.$$eval(`${container} details.folded:not([open]) > summary`, (all) => all.forEach((s) => s.click()));
    return page.$$eval(`${container} .output`, (outputs) => outputs.map((output) => {
        const shown = [];
        for (const child of output.children) {
            if (child.matches('ol.lines')) {
                shown.push(...[...child.querySelectorAll(':scope > li > code')].map((c) => c.textContent));
            } else if (child.matches('details.folded')) {
                shown.push(...child.querySelector('pre').textContent.split('\n'));
            }
        }
        const status = output.nextElementSibling;
        return {program: output.dataset.program, lines: shown, status: Number(status.dataset.status)};
    }));
}

async function download(page, folder, name) {
    const target = path.join(folder, name);
    fs.rmSync(target, {force: true});
    await page.click(`button.download[data-file="${name}"]`);
    for (let waited = 0; waited < 200 && !fs.existsSync(target); ++waited) {
        await new Promise((resolve) => setTimeout(resolve, 50));
    }
    // Chromium writes a partial file under another name and renames it when done.
    return new Uint8Array(fs.readFileSync(target));
}

function filesOfNames(names) {
    return Object.fromEntries(names.map((name) => [name, files[name]]));
}

function assertBytes(actual, expected, what) {
    assert.ok(Buffer.from(actual).equals(Buffer.from(expected)), `${what}: bytes differ`);
}

function assertSameRun(shown, native, program) {
    assert.strictEqual(shown.program, program);
    assert.deepStrictEqual(shown.lines, lines(native.stdout));
    assert.strictEqual(shown.status, native.status);
}

async function setCaptures(page, names) {
    while (await page.$('#captures button[data-action="remove"]')) {
        await page.click('#captures button[data-action="remove"]');
    }
    if (names.length) {
        const picker = await page.$('#capture-picker');
        await picker.uploadFile(...names.map(input));
    }
    await page.waitForFunction((n) => document.querySelectorAll('#captures li').length === n, {}, names.length);
}

// Drops files on a drop zone as a file manager would: a drag over it, then the drop.
async function drop(page, zone, names) {
    const dropped = names.map((name) => [name, [...files[name]]]);
    await page.$eval(zone, (target, given) => {
        const transfer = new DataTransfer();
        for (const [name, bytes] of given) {
            transfer.items.add(new File([new Uint8Array(bytes)], name));
        }
        target.dispatchEvent(new DragEvent('dragover', {dataTransfer: transfer, bubbles: true, cancelable: true}));
        target.dispatchEvent(new DragEvent('drop', {dataTransfer: transfer, bubbles: true, cancelable: true}));
    }, dropped);
}

async function join(page) {
    const before = await page.evaluate(() => Number(document.body.dataset.joined || 0));
    await page.click('#join');
    await page.waitForFunction((n) => Number(document.body.dataset.joined || 0) > n, {timeout: 60000}, before);
}

async function check(page) {
    const before = await page.evaluate(() => Number(document.body.dataset.checked || 0));
    await page.click('#check');
    await page.waitForFunction((n) => Number(document.body.dataset.checked || 0) > n, {timeout: 60000}, before);
}

async function pickImage(page, name) {
    const picker = await page.$('#image-picker');
    await picker.uploadFile(input(name));
    await page.waitForFunction((n) => {
        const shown = document.querySelector('#image-info .file-name');
        return shown && shown.textContent.endsWith(` ${n}`);
    }, {}, name);
}

function scenarios(where, address) {
    test.describe(`the page ${where}`, () => {
        let browser;
        let page;
        let server;
        const requests = [];
        const downloads = fs.mkdtempSync(path.join(os.tmpdir(), 'romtools-downloads-'));

        test.before(async () => {
            server = await serve(PAGE);
            browser = await launch();
            page = await browser.newPage();
            page.on('request', (request) => requests.push(request.url()));
            const errors = [];
            page.on('pageerror', (error) => errors.push(error.message));
            page.errors = errors;
            const session = await page.createCDPSession();
            await session.send('Browser.setDownloadBehavior', {behavior: 'allow', downloadPath: downloads});
            await page.setViewport({width: 1280, height: 900});
            await page.goto(address(server.url), {waitUntil: 'load'});
        });

        test.after(async () => {
            await browser.close();
            await server.close();
            fs.rmSync(downloads, {recursive: true, force: true});
        });

        test('joins two captures, one wrapped, and checks the image as the native programs do', async () => {
            await setCaptures(page, ['quendrell-1.cap', 'quendrell-2.cap']);
            await page.$eval('#image-name', (field) => { field.value = 'quendrell.bin'; });
            await join(page);
            const given = {'quendrell-1.cap': files['quendrell-1.cap'], 'quendrell-2.cap': files['quendrell-2.cap']};
            const native = runNative('blokjoin', ['quendrell-1.cap', 'quendrell-2.cap', 'quendrell.bin'], given);
            const [shown] = await shownRuns(page, '#join-result');
            assertSameRun(shown, native, 'blokjoin');
            assertBytes(await download(page, downloads, 'quendrell.bin'), native.files['quendrell.bin'], 'image');
            const sha256 = crypto.createHash('sha256').update(native.files['quendrell.bin']).digest('hex');
            const sha1 = crypto.createHash('sha1').update(native.files['quendrell.bin']).digest('hex');
            await page.waitForFunction(() => !document.querySelector('#image-info dd').textContent.includes('…'));
            assert.deepStrictEqual(await page.$$eval('#image-info dd', (all) => all.map((d) => d.textContent)), [sha256, sha1]);

            await check(page);
            const tester = runNative('quendrell-romtest', ['quendrell.bin', 'quendrell-unpacked.bin'],
                {'quendrell.bin': native.files['quendrell.bin']});
            const runs = await shownRuns(page, '#check-result');
            assert.strictEqual(runs.length, 1);
            assertSameRun(runs[0], tester, 'quendrell-romtest');
            assertBytes(await download(page, downloads, 'quendrell-unpacked.bin'),
                tester.files['quendrell-unpacked.bin'], 'unpacked image');
            if (SHOTS && where === 'served from 127.0.0.1') {
                fs.mkdirSync(SHOTS, {recursive: true});
                await page.screenshot({path: path.join(SHOTS, 'page-1280.png'), fullPage: true});
                // The README's picture: the join's end and the check, in one window.
                await page.setViewport({width: 1000, height: 1300});
                await page.$$eval('details.folded', (all) => all.forEach((d) => { d.open = false; }));
                await page.$eval('#join-result details.folded', (folded) => folded.scrollIntoView());
                await page.screenshot({path: path.join(SHOTS, 'page-readme.png')});
                await page.setViewport({width: 360, height: 740});
                await page.screenshot({path: path.join(SHOTS, 'page-360.png'), fullPage: true});
                assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= 360),
                    'nothing is wider than a 360 px screen');
                await page.setViewport({width: 1280, height: 900});
            }
        });

        test('a bad checksum stops the join where blokjoin stops, with the same image', async () => {
            await setCaptures(page, ['bad-checksum.cap', 'quendrell-2.cap']);
            await page.$eval('#image-name', (field) => { field.value = 'partial.bin'; });
            await join(page);
            const native = runNative('blokjoin', ['bad-checksum.cap', 'quendrell-2.cap', 'partial.bin'],
                {'bad-checksum.cap': files['bad-checksum.cap'], 'quendrell-2.cap': files['quendrell-2.cap']});
            assert.strictEqual(native.status, 3);
            assertSameRun((await shownRuns(page, '#join-result'))[0], native, 'blokjoin');
            assertBytes(await download(page, downloads, 'partial.bin'), native.files['partial.bin'], 'partial image');
            assert.strictEqual(await page.$('#rejoin'), null, 'no offer after a faulty block');
        });

        test('a trailing end of transmission is offered away, and the join again is blokjoin\'s on the trimmed capture', async () => {
            await setCaptures(page, ['eot.cap', 'quendrell-2.cap']);
            await page.$eval('#image-name', (field) => { field.value = 'rom.bin'; });
            await join(page);
            const given = {'eot.cap': files['eot.cap'], 'quendrell-2.cap': files['quendrell-2.cap']};
            const native = runNative('blokjoin', ['eot.cap', 'quendrell-2.cap', 'rom.bin'], given);
            assert.strictEqual(native.status, 3);
            assertSameRun((await shownRuns(page, '#join-result'))[0], native, 'blokjoin');
            await page.click('#rejoin');
            await page.waitForFunction(() => document.querySelector('#join-result .note'));
            await page.waitForFunction(() => !document.querySelector('#rejoin'));
            const trimmed = {...given, 'eot.cap': files['eot.cap'].subarray(0, files['eot.cap'].length - 4)};
            const again = runNative('blokjoin', ['eot.cap', 'quendrell-2.cap', 'rom.bin'], trimmed);
            assert.strictEqual(again.status, 0);
            assertSameRun((await shownRuns(page, '#join-result'))[0], again, 'blokjoin');
            assertBytes(await download(page, downloads, 'rom.bin'), again.files['rom.bin'], 'image');
            assertBytes(fs.readFileSync(input('eot.cap')), files['eot.cap'], 'the file on disk');
        });

        test('an image named as a capture is refused as blokjoin refuses it, and a name with a folder is asked again', async () => {
            await setCaptures(page, ['quendrell-1.cap', 'quendrell-2.cap']);
            await page.$eval('#image-name', (field) => { field.value = 'quendrell-2.cap'; });
            await join(page);
            const given = filesOfNames(['quendrell-1.cap', 'quendrell-2.cap']);
            const native = runNative('blokjoin', ['quendrell-1.cap', 'quendrell-2.cap', 'quendrell-2.cap'], given);
            assert.strictEqual(native.status, 2);
            assertSameRun((await shownRuns(page, '#join-result'))[0], native, 'blokjoin');
            await page.$eval('#image-name', (field) => { field.value = 'images/rom.bin'; });
            await page.click('#join');
            await page.waitForFunction(() => document.querySelector('#join-result .problem'));
            assert.strictEqual(await page.evaluate(() => document.activeElement.id), 'image-name');
            await page.$eval('#image-name', (field) => { field.value = 'rom.bin'; });
        });

        test('an image dropped on its zone is the one checked', async () => {
            await drop(page, '#image-drop', ['bad-crc.bin']);
            await page.waitForFunction(() => document.querySelector('#image-info .file-name').textContent.endsWith(' bad-crc.bin'));
            await check(page);
            const native = runNative('quendrell-romtest', ['bad-crc.bin', 'bad-crc-unpacked.bin'], filesOfNames(['bad-crc.bin']));
            assertSameRun((await shownRuns(page, '#check-result'))[0], native, 'quendrell-romtest');
        });

        for (const [name, testers] of [
            ['brontal.bin', ['brontal-romtest', 'quendrell-romtest']],
            ['short.bin', ['brontal-romtest', 'quendrell-romtest']],
            ['bad-crc.bin', ['quendrell-romtest']],
            ['brontal-bad.bin', ['brontal-romtest', 'quendrell-romtest']],
            ['quendrell-unpacked.bin', ['quendrell-romtest']],
        ]) {
            test(`checks ${name} with ${testers.join(' and ')}`, async () => {
                await pickImage(page, name);
                await check(page);
                const runs = await shownRuns(page, '#check-result');
                assert.deepStrictEqual(runs.map((run) => run.program), testers);
                const unpacked = `${name.replace(/\.bin$/, '')}-unpacked.bin`;
                for (const [i, tester] of testers.entries()) {
                    const native = runNative(tester, [name, unpacked], {[name]: files[name]});
                    assertSameRun(runs[i], native, tester);
                    const shownFile = await page.$(`#check-result section[data-tester="${tester}"] button.download`);
                    assert.strictEqual(shownFile !== null, unpacked in native.files);
                    if (i === 0 && unpacked in native.files) {
                        assertBytes(await download(page, downloads, unpacked), native.files[unpacked], 'unpacked image');
                    }
                }
            });
        }

        test('captures are dropped, moved, sorted and removed, and join in the order shown', async () => {
            await setCaptures(page, []);
            await drop(page, '#capture-drop', ['quendrell-2.cap', 'quendrell-1.cap', 'eot.cap']);
            await page.waitForFunction(() => document.querySelectorAll('#captures li').length === 3);
            const order = () => page.$$eval('#captures .capture-name', (all) => all.map((n) => n.textContent));
            await page.click('#captures li:nth-child(3) button[data-action="remove"]');
            assert.deepStrictEqual(await order(), ['quendrell-2.cap', 'quendrell-1.cap']);
            await page.click('#captures li:nth-child(2) button[data-action="move"]');
            assert.deepStrictEqual(await order(), ['quendrell-1.cap', 'quendrell-2.cap']);
            await page.click('#captures li:nth-child(1) button[aria-label^="Move down"]');
            assert.deepStrictEqual(await order(), ['quendrell-2.cap', 'quendrell-1.cap']);
            await page.click('#sort-captures');
            assert.deepStrictEqual(await order(), ['quendrell-1.cap', 'quendrell-2.cap']);
            await join(page);
            assert.strictEqual((await shownRuns(page, '#join-result'))[0].status, 0);
        });

        test('every control has a name a screen reader can say, and the keyboard reaches them', async () => {
            const unnamed = await page.$$eval('button, input', (all) => all.filter((control) => {
                const label = control.getAttribute('aria-label') || control.textContent.trim() ||
                    (control.id && document.querySelector(`label[for="${control.id}"]`));
                return !label;
            }).map((control) => control.outerHTML));
            assert.deepStrictEqual(unnamed, []);
            await page.focus('#capture-picker');
            assert.strictEqual(await page.evaluate(() => document.activeElement.id), 'capture-picker');
            await page.keyboard.press('Tab');
            assert.ok(await page.evaluate(() => document.activeElement.closest('#captures') !== null));
        });

        test('asks for nothing but its own files, and shows no error', async () => {
            const own = where === 'served from 127.0.0.1' ? server.url : `file://${PAGE}/`;
            const foreign = requests.filter((url) => !url.startsWith(own) && !url.startsWith('blob:') && !url.startsWith('data:'));
            assert.deepStrictEqual(foreign, []);
            const pageFiles = new Set(fs.readdirSync(PAGE).map((name) => `/${name}`));
            assert.ok(server.requests.every((asked) => pageFiles.has(asked)), server.requests.join(' '));
            assert.deepStrictEqual(page.errors, []);
        });
    });
}

test('another site\'s worker runs the programs through romtools.js from the page\'s folder', async () => {
    const server = await serve(PAGE);
    const browser = await launch();
    try {
        const tab = await browser.newPage();
        // Any page of that origin without the page's own policy: the embedding site's.
        await tab.goto(`${server.url}icon.svg`);
        const given = {'quendrell.bin': files['quendrell.bin']};
        const run = await tab.evaluate(async (url, bytes) => {
            const source = `importScripts('${url}romtools.js');
                romtools.base = '${url}';
                onmessage = async (event) => postMessage(await romtools.run(...event.data));`;
            const worker = new Worker(URL.createObjectURL(new Blob([source], {type: 'text/javascript'})));
            const answer = new Promise((resolve) => { worker.onmessage = (event) => resolve(event.data); });
            worker.postMessage(['quendrell-romtest', ['quendrell.bin', 'unpacked.bin'],
                {'quendrell.bin': new Uint8Array(bytes)}]);
            const result = await answer;
            return {stdout: [...result.stdout], status: result.status,
                files: Object.fromEntries(Object.entries(result.files).map(([n, b]) => [n, [...b]]))};
        }, server.url, [...given['quendrell.bin']]);
        const native = runNative('quendrell-romtest', ['quendrell.bin', 'unpacked.bin'], given);
        assert.deepStrictEqual(run.stdout, [...native.stdout]);
        assert.strictEqual(run.status, native.status);
        assert.deepStrictEqual(run.files, {'unpacked.bin': [...native.files['unpacked.bin']]});
        assert.ok(server.requests.includes('/programs/quendrell-romtest.wasm'));
    } finally {
        await browser.close();
        await server.close();
    }
});

scenarios('served from 127.0.0.1', (url) => `${url}index.html`);
scenarios('opened from the file system', () => `file://${PAGE}/index.html`);
