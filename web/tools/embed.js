// Writes PAGE/worker-source.js: the whole source of the page's worker (the three programs with
// their compiled code, the runner, the page's rules and the worker's own script) as one
// string, from which the page starts its worker through a blob. Usage: node embed.js PAGE
'use strict';
const fs = require('fs');
const path = require('path');

const page = path.resolve(process.argv[2]);
// Each program and the name of the factory its script defines, as the runner knows them.
const programs = require(path.join(page, 'romtools.js')).factories;
const parts = [];
const embedded = [];
for (const [program, factory] of Object.entries(programs)) {
    const file = path.join(page, 'programs', program);
    parts.push(fs.readFileSync(`${file}.js`, 'utf8'));
    const wasm = fs.readFileSync(`${file}.wasm`).toString('base64');
    embedded.push(
        `  ${JSON.stringify(program)}: {factory: ${factory}, wasm: ${JSON.stringify(wasm)}},`,
    );
}
parts.push(fs.readFileSync(path.join(page, 'romtools.js'), 'utf8'));
parts.push(fs.readFileSync(path.join(page, 'rules.js'), 'utf8'));
parts.push(`romtools.embedded = {\n${embedded.join('\n')}\n};\n`);
parts.push(fs.readFileSync(path.join(page, 'worker.js'), 'utf8'));
const source = parts.join('\n');
fs.writeFileSync(
    path.join(page, 'worker-source.js'),
    '// Made by tools/embed.js from the programs, romtools.js, rules.js and worker.js.\n' +
        `var ROMTOOLS_WORKER_SOURCE = ${JSON.stringify(source)};\n`,
);
