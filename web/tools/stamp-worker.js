// Writes PAGE/service-worker.js: the service worker's source with the files it keeps, each with
// its SHA-256, and the version they make: the SHA-256 of the worker's own source and of every
// kept file's name and hash. Any change to one of them changes the worker's bytes, so the
// browser installs it as a new version. Before that, PAGE/index.html names each kept file it
// loads with that file's version, `style.css?v=…`: a browser that keeps a file by its address
// (in its memory, or as a host's max-age lets it) then never pairs an older file with a newer
// HTML, and a page opened from the file system loads the file as before, the query ignored.
// Usage: node stamp-worker.js SOURCE PAGE FILE...
'use strict';
const fs = require('fs');
const path = require('path');
const {createHash} = require('crypto');

const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

// The address of each kept file that index.html loads, with a query made of its SHA-256; a
// query written before is replaced, so that stamping again changes nothing.
function nameVersions(page, names) {
    if (!names.includes('index.html')) {
        return;
    }
    const file = path.join(page, 'index.html');
    const html = fs.readFileSync(file, 'utf8');
    const named = html.replace(
        /(<(?:script|link)\b[^>]*?\b(?:src|href)=")([^"?#]+)(?:\?v=[0-9a-f]*)?"/g,
        (all, head, name) =>
            name !== 'index.html' && names.includes(name)
                ? `${head}${name}?v=${sha256(fs.readFileSync(path.join(page, name))).slice(0, 16)}"`
                : all,
    );
    fs.writeFileSync(file, named);
}

function stamp(source, page, names) {
    nameVersions(page, names);
    const code = fs.readFileSync(source, 'utf8');
    const kept = {};
    for (const name of [...names].sort()) {
        kept[name] = sha256(fs.readFileSync(path.join(page, name)));
    }
    const version = sha256(
        [sha256(code), ...Object.entries(kept).map(([name, hash]) => `${hash}  ${name}`)].join(
            '\n',
        ),
    );
    // Each line as the source writes it, or as the bundle does (var, and double quotes).
    let stamped = code;
    for (const [line, value] of [
        [/\b(const|var) VERSION = (['"])unstamped\2;/, `VERSION = '${version}';`],
        [/\b(const|var) KEPT = \{\};/, `KEPT = ${JSON.stringify(kept, null, 4)};`],
    ]) {
        if (!line.test(stamped)) {
            throw new Error(`${source} has no line "${line.source}" to stamp`);
        }
        stamped = stamped.replace(line, (all, kind) => `${kind} ${value}`);
    }
    fs.writeFileSync(path.join(page, 'service-worker.js'), stamped);
    return version;
}

if (require.main === module) {
    const [source, page, ...names] = process.argv.slice(2);
    stamp(source, page, names);
}

module.exports = {stamp};
