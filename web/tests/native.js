// Runs the native programs the way the web runner runs its own: in a fresh folder holding the
// given files, with the program's bare name as argv[0]; resolves to the same {stdout, status,
// files} record, files being those the run created or changed.
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const {spawnSync} = require('child_process');

function nativeBin() {
    const bin = process.env.ROMTOOLS_NATIVE_BIN;
    if (!bin || !fs.existsSync(path.join(bin, 'blokjoin'))) {
        throw new Error('ROMTOOLS_NATIVE_BIN must name the folder of the native programs');
    }
    return bin;
}

function runNative(program, args, files) {
    const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'romtools-native-'));
    try {
        for (const [name, bytes] of Object.entries(files)) {
            fs.writeFileSync(path.join(folder, name), bytes);
        }
        const run = spawnSync(path.join(nativeBin(), program), args, {
            cwd: folder,
            argv0: program,
            maxBuffer: 1 << 30,
        });
        if (run.error) {
            throw run.error;
        }
        const written = Object.create(null);
        for (const name of fs.readdirSync(folder)) {
            const bytes = new Uint8Array(fs.readFileSync(path.join(folder, name)));
            if (
                !Object.hasOwn(files, name) ||
                Buffer.compare(Buffer.from(files[name]), Buffer.from(bytes)) !== 0
            ) {
                written[name] = bytes;
            }
        }
        return {stdout: new Uint8Array(run.stdout), status: run.status, files: written};
    } finally {
        fs.rmSync(folder, {recursive: true, force: true});
    }
}

module.exports = {nativeBin, runNative};
