// Writes PAGE/record-core.js: the recorder's protocol core (programs/xmodem-core.wasm) as a
// script that the page loads like its others, since a page opened from the file system cannot
// fetch it; Node's tests require it. Usage: node embed-core.js PAGE
'use strict';
const fs = require('fs');
const path = require('path');

const page = path.resolve(process.argv[2]);
const wasm = fs.readFileSync(path.join(page, 'programs', 'xmodem-core.wasm')).toString('base64');
fs.writeFileSync(
    path.join(page, 'record-core.js'),
    '// Made by tools/embed-core.js from programs/xmodem-core.wasm.\n' +
        '/* exported ROMTOOLS_RECORD_CORE */\n' +
        `var ROMTOOLS_RECORD_CORE = ${JSON.stringify(wasm)};\n` +
        "if (typeof module === 'object' && module.exports) {\n" +
        '    module.exports = ROMTOOLS_RECORD_CORE;\n' +
        '}\n',
);
