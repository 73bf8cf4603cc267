// Installs the web tests' packages (puppeteer-core, selenium-webdriver, ESLint, Prettier and
// TypeScript, as web/package-lock.json pins them) with `npm ci`, unless they are in place already. Where the
// npm registry cannot be reached and they are missing, says so and ends with 77, which CTest
// shows as a skipped test, and the tests that need them skip as well; under CI=true it fails.
'use strict';
const fs = require('fs');
const path = require('path');
const {spawnSync} = require('child_process');

const web = path.join(__dirname, '..');
const lock = path.join(web, 'package-lock.json');
const installed = path.join(web, 'node_modules', '.package-lock.json');
const wanted = JSON.parse(fs.readFileSync(lock, 'utf8')).packages;

function inPlace() {
    if (!fs.existsSync(installed)) {
        return false;
    }
    const have = JSON.parse(fs.readFileSync(installed, 'utf8')).packages;
    // An optional package for another system (the type check's program for each) is not
    // installed here.
    const elsewhere = (entry) =>
        entry.optional &&
        ((entry.os && !entry.os.includes(process.platform)) ||
            (entry.cpu && !entry.cpu.includes(process.arch)));
    return Object.entries(wanted).every(
        ([name, entry]) =>
            name === '' || elsewhere(entry) || (have[name] && have[name].version === entry.version),
    );
}

if (inPlace()) {
    console.log('the packages are installed as web/package-lock.json pins them');
    process.exit(0);
}
// A registry behind a firewall that drops packets would keep npm waiting for minutes.
const npm = spawnSync(
    'npm',
    ['ci', '--no-audit', '--no-fund', '--fetch-timeout=60000', '--fetch-retries=1'],
    {cwd: web, stdio: 'inherit', timeout: 240000},
);
if (npm.status === 0) {
    process.exit(0);
}
console.log(
    'npm ci failed: the browser tests and the lint cannot run without their packages. ' +
        'Run "npm ci" in web/ where the npm registry can be reached.',
);
process.exit(process.env.CI === 'true' ? 1 : 77);
