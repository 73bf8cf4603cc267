// The page's JavaScript as ESLint, Prettier and the type check (TypeScript's tsc on the
// scripts' JSDoc types) want it, at the versions web/package-lock.json pins: each reports what
// it finds and the test fails on anything.
'use strict';
const path = require('path');
const {spawnSync} = require('child_process');
const {cannotRun} = require('./engines');

const web = path.join(__dirname, '..');
const bin = (name) => path.join(web, 'node_modules', '.bin', name);
let failed = false;
for (const [name, args] of [
    ['eslint', ['--max-warnings=0', '.']],
    ['prettier', ['--check', '.']],
    // The page's modules and its worker's, from their entries, each with the globals of where
    // it runs, and the requests and answers between them (worker-protocol.js).
    ['tsc', ['-p', 'tsconfig.json']],
    ['tsc', ['-p', 'tsconfig.worker.json']],
]) {
    const run = spawnSync(bin(name), args, {cwd: web, stdio: 'inherit'});
    if (run.error) {
        cannotRun(`${name} cannot start (npm ci in web/): ${run.error.message}`);
    }
    failed = failed || run.status !== 0;
}
process.exit(failed ? 1 : 0);
