// Installs the browser tests' packages (puppeteer-core, as web/package-lock.json pins it) with
// `npm ci`, unless they are in place already. Where the npm registry cannot be reached and they
// are missing, says so and ends with 77, which CTest shows as a skipped test; the browser
// tests then skip as well.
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
    return Object.entries(wanted).every(([name, entry]) =>
        name === '' || (have[name] && have[name].version === entry.version));
}

if (inPlace()) {
    console.log('puppeteer-core is installed as web/package-lock.json pins it');
    process.exit(0);
}
// A registry behind a firewall that drops packets would keep npm waiting for minutes.
const npm = spawnSync('npm', ['ci', '--no-audit', '--no-fund', '--fetch-timeout=60000',
    '--fetch-retries=1'], {cwd: web, stdio: 'inherit', timeout: 240000});
if (npm.status === 0) {
    process.exit(0);
}
console.log('npm ci failed: the browser tests cannot run without puppeteer-core. ' +
    'Run "npm ci" in web/ where the npm registry can be reached.');
process.exit(77);
