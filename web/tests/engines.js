// The three browser engines the page is tested in, each behind one small driver: open an
// address, run a function in the page, pick files in a file input, press a key, close. Chromium
// and Firefox are driven by puppeteer-core (Firefox through WebDriver BiDi); WebKitGTK by
// selenium-webdriver through WebKitWebDriver, with MiniBrowser as the browser, under an X
// server that xvfb-run gives.
'use strict';
const fs = require('fs');
const {spawn, spawnSync} = require('child_process');
const net = require('net');

// A browser test that cannot run fails under CI, and is skipped (CTest's 77) elsewhere.
function cannotRun(why) {
    if (process.env.CI === 'true') {
        console.error(`${why}\nUnder CI every browser test must run.`);
        process.exit(1);
    }
    console.log(`${why}: the browser tests skip`);
    process.exit(77);
}

function needModule(name) {
    try {
        return require(name);
    } catch (missing) {
        return cannotRun(`${name} is not installed (npm ci in web/)`);
    }
}

function needProgram(file, debianPackage) {
    if (!fs.existsSync(file)) {
        cannotRun(`${file} is missing (apt-get install ${debianPackage})`);
    }
    return file;
}

// Without these, Chromium reaches for its vendor's services at every start; on a machine with
// no network each attempt fails, many at a time. Root needs --no-sandbox.
const CHROMIUM_ARGS = [
    '--no-sandbox',
    '--disable-gpu',
    '--disable-quic',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
    '--disable-default-apps',
];

// The same for Firefox: no updates, telemetry or remote settings asked for.
const FIREFOX_PREFERENCES = {
    'app.update.enabled': false,
    'browser.shell.checkDefaultBrowser': false,
    'datareporting.policy.dataSubmissionEnabled': false,
    'toolkit.telemetry.enabled': false,
    'network.captive-portal-service.enabled': false,
    'browser.safebrowsing.malware.enabled': false,
    'browser.safebrowsing.phishing.enabled': false,
    'extensions.update.enabled': false,
};

function puppeteerDriver(browser, page) {
    return {
        page,
        open: (url) => page.goto(url, {waitUntil: 'load'}),
        evaluate: (fn, ...args) => page.evaluate(fn, ...args),
        async pick(selector, files) {
            const input = await page.$(selector);
            await input.uploadFile(...files);
        },
        press: (key) => page.keyboard.press(key),
        // A script's source run in every document the page opens from now on, before the
        // document's own scripts.
        preload: (source) => page.evaluateOnNewDocument(source),
        close: () => browser.close(),
        // Another tab of the same browser, and this tab closed as the user closes it.
        newTab: async () => puppeteerDriver(browser, await browser.newPage()),
        closeTab: () => page.close(),
        // The browser's main process killed, as a crash ends it.
        kill: () => browser.process().kill('SIGKILL'),
    };
}

// A browser that puppeteer-core drives, with one page: options as puppeteer.launch takes them
// (a test may add its own: a profile folder, userDataDir, that outlives the browser); the
// program comes from the environment variable, or else from the Debian package.
async function launchPuppeteer(variable, program, debianPackage, options) {
    const puppeteer = needModule('puppeteer-core');
    const executablePath = needProgram(process.env[variable] || program, debianPackage);
    const browser = await puppeteer.launch({executablePath, headless: true, ...options});
    const page = await browser.newPage();
    await page.setViewport({width: 1280, height: 900});
    return puppeteerDriver(browser, page);
}

function freePort() {
    return new Promise((resolve, reject) => {
        const server = net.createServer();
        server.on('error', reject);
        server.listen(0, '127.0.0.1', () => {
            const {port} = server.address();
            server.close(() => resolve(port));
        });
    });
}

async function waitForPort(port, deadline) {
    while (Date.now() < deadline) {
        const open = await new Promise((resolve) => {
            const socket = net.connect(port, '127.0.0.1', () => {
                socket.end();
                resolve(true);
            });
            socket.on('error', () => resolve(false));
        });
        if (open) {
            return;
        }
        await new Promise((resolve) => setTimeout(resolve, 100));
    }
    throw new Error(`WebKitWebDriver did not listen on port ${port}`);
}

const MINIBROWSER = '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser';

async function launchWebKit() {
    const webdriver = needModule('selenium-webdriver');
    const driverProgram = needProgram(
        process.env.ROMTOOLS_WEBKIT_DRIVER || '/usr/bin/WebKitWebDriver',
        'webkit2gtk-driver',
    );
    const minibrowser = needProgram(
        process.env.ROMTOOLS_MINIBROWSER || MINIBROWSER,
        'libwebkit2gtk-4.1-0',
    );
    if (!process.env.DISPLAY) {
        cannotRun(
            'WebKitGTK needs an X display (run the test under xvfb-run, from the xvfb package)',
        );
    }
    const port = await freePort();
    const server = spawn(driverProgram, [`--port=${port}`, '--host=127.0.0.1'], {stdio: 'ignore'});
    await waitForPort(port, Date.now() + 20000);
    const capabilities = new webdriver.Capabilities();
    capabilities.set('browserName', 'MiniBrowser');
    capabilities.set('webkitgtk:browserOptions', {binary: minibrowser, args: ['--automation']});
    let driver;
    try {
        driver = await new webdriver.Builder()
            .usingServer(`http://127.0.0.1:${port}`)
            .withCapabilities(capabilities)
            .build();
    } catch (error) {
        server.kill();
        throw error;
    }
    await driver.manage().setTimeouts({script: 120000, pageLoad: 60000});
    await driver.manage().window().setRect({width: 1280, height: 900});
    return {driver, server, webdriver};
}

function seleniumDriver({driver, server, webdriver}) {
    return {
        open: (url) => driver.get(url),
        // The function's source is run with its arguments; a promise it returns is awaited.
        evaluate: (fn, ...args) =>
            driver.executeScript(`return (${fn.toString()}).apply(null, arguments);`, ...args),
        async pick(selector, files) {
            const input = await driver.findElement(webdriver.By.css(selector));
            await input.sendKeys(files.join('\n'));
        },
        press: (key) => driver.actions().sendKeys(webdriver.Key[key.toUpperCase()]).perform(),
        async close() {
            try {
                await driver.quit();
            } finally {
                server.kill();
            }
        },
    };
}

function versionOf(program, ...args) {
    const run = spawnSync(program, args.length ? args : ['--version'], {encoding: 'utf8'});
    return (run.stdout || '').trim().split('\n')[0];
}

const ENGINES = {
    chromium: {
        label: 'Chromium',
        start: (extra = {}) =>
            launchPuppeteer('ROMTOOLS_CHROMIUM', '/usr/bin/chromium', 'chromium', {
                args: CHROMIUM_ARGS,
                ...extra,
            }),
        version: async (driver) => driver.page.browser().version(),
    },
    firefox: {
        label: 'Firefox ESR',
        start: (extra = {}) =>
            launchPuppeteer('ROMTOOLS_FIREFOX', '/usr/bin/firefox-esr', 'firefox-esr', {
                browser: 'firefox',
                protocol: 'webDriverBiDi',
                extraPrefsFirefox: FIREFOX_PREFERENCES,
                ...extra,
            }),
        version: async (driver) => driver.page.browser().version(),
    },
    webkit: {
        label: 'WebKitGTK',
        start: async () => seleniumDriver(await launchWebKit()),
        version: async () =>
            versionOf('dpkg-query', '-W', '-f', '${Version}', 'libwebkit2gtk-4.1-0'),
    },
};

module.exports = {ENGINES, cannotRun};
