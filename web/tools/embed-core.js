// Writes GENERATED/record-core.js: the recorder's protocol core (PAGE/programs/xmodem-core.wasm)
// as a module whose default export is its compiled code in base64, which the page's script
// holds (esbuild bundles it in), since a page opened from the file system cannot fetch it.
// Usage: node embed-core.js PAGE GENERATED
'use strict';
const fs = require('fs');
const path = require('path');

const [page, generated] = process.argv.slice(2).map((folder) => path.resolve(folder));
const wasm = fs.readFileSync(path.join(page, 'programs', 'xmodem-core.wasm')).toString('base64');
fs.mkdirSync(generated, {recursive: true});
fs.writeFileSync(
    path.join(generated, 'record-core.js'),
    '// Made by tools/embed-core.js from programs/xmodem-core.wasm.\n' +
        `export default ${JSON.stringify(wasm)};\n`,
);
