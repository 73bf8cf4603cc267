// Helpers that the browser tests and the page's benchmark share: each runs a function in the
// page through the engine's driver (web/tests/engines.js), or compares what came out of it.
'use strict';
const assert = require('node:assert');

function lines(bytes) {
    const text = Buffer.from(bytes).toString('utf8');
    return (text.endsWith('\n') ? text.slice(0, -1) : text).split('\n');
}

function assertBytes(actual, expected, what) {
    assert.ok(Buffer.from(actual).equals(Buffer.from(expected)), `${what}: bytes differ`);
}

// What `fn` returns in the page once it is truthy, asked every 50 ms.
async function waitFor(driver, fn, args = [], timeout = 60000) {
    const deadline = Date.now() + timeout;
    for (;;) {
        const value = await driver.evaluate(fn, ...args);
        if (value) {
            return value;
        }
        if (Date.now() > deadline) {
            throw new Error(`waited ${timeout} ms for ${fn.toString().slice(0, 200)}`);
        }
        await new Promise((resolve) => setTimeout(resolve, 50));
    }
}

// Notes every error of the page, and every file it would save (the Blob behind a download
// link) instead of saving it: each engine saves downloads its own way.
async function watch(driver) {
    await driver.evaluate(() => {
        window.testErrors = [];
        window.addEventListener('error', (event) => window.testErrors.push(String(event.message)));
        window.addEventListener('unhandledrejection', (event) =>
            window.testErrors.push(String(event.reason)),
        );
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
            window.testSaved.push({name: this.download, blob: blobs.get(this.href)});
            return undefined;
        };
    });
}

const click = (driver, selector) =>
    driver.evaluate((s) => document.querySelector(s).click(), selector);

// The file the page saves when the selector's element (the index-th of them) is clicked: its
// name and bytes. `watch` must have run in the page.
async function savedFile(driver, selector, index = 0) {
    const before = await driver.evaluate(() => window.testSaved.length);
    await driver.evaluate((s, i) => document.querySelectorAll(s)[i].click(), selector, index);
    await waitFor(driver, (n) => window.testSaved.length > n, [before]);
    const base64 = await driver.evaluate(async (n) => {
        const {name, blob} = window.testSaved[n];
        if (!blob) {
            return null;
        }
        const bytes = new Uint8Array(await blob.arrayBuffer());
        let binary = '';
        for (let i = 0; i < bytes.length; i += 0x8000) {
            binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
        }
        return [name, btoa(binary)];
    }, before);
    assert.notStrictEqual(base64, null, `${selector}: a download of a file that does not exist`);
    return {name: base64[0], bytes: new Uint8Array(Buffer.from(base64[1], 'base64'))};
}

module.exports = {lines, assertBytes, waitFor, watch, click, savedFile};
