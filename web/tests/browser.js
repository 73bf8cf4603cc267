// Debian's Chromium, started headless through puppeteer-core for the tests and the benchmark.
'use strict';

let puppeteer;
try {
    puppeteer = require('puppeteer-core');
} catch (missing) {
    // Ends a test file with CTest's skip status: web.browser-packages has said why.
    console.log('puppeteer-core is not installed (npm ci in web/): the browser tests skip');
    process.exit(77);
}

function launch() {
    return puppeteer.launch({
        executablePath: process.env.ROMTOOLS_CHROMIUM || '/usr/bin/chromium',
        headless: true,
        // Without these, Chromium reaches for its vendor's services at every start; on a
        // machine with no network each attempt fails, many at a time. Root needs --no-sandbox.
        args: [
            '--no-sandbox',
            '--disable-gpu',
            '--disable-quic',
            '--no-first-run',
            '--disable-background-networking',
            '--disable-component-update',
            '--disable-sync',
            '--disable-default-apps',
        ],
    });
}

module.exports = {launch};
