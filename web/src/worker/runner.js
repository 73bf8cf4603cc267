// The runner: starts blokjoin, brontal-romtest and quendrell-romtest, built to WebAssembly, as a
// terminal starts them. Every run is a fresh process with a file system of its own in memory:
// the given files are written into its working folder, the program runs with the given
// arguments, and the run resolves to what it printed, its exit status and the files it wrote.
//
//   romtools.run(program, args, files, options) -> Promise<{stdout, status, files}>
//     program  "blokjoin", "brontal-romtest" or "quendrell-romtest"
//     args     the arguments after the program's name, as strings
//     files    { name: Uint8Array } or a Map of the same: plain file names; in place of the
//              bytes, {folder: true} gives a folder of that name, {size} a file of that many
//              bytes, 4 GiB or more, that no program reads (each refuses one that large before
//              reading it), {size, packed} an image of 1 GiB up to 4 GiB by its form alone,
//              which is all the testers read of it, and {size, head} a file of which only the
//              first bytes are given, the run failing if it reads past them (see
//              placeWithoutBytes), so that a caller need not read what no program reads
//     options  { onOutput(stdout), handOver, fileRoom, outputRoom }: onOutput is called now and
//              then during the run with all the bytes printed so far, and once at its end; with
//              handOver true the files' bytes go into the run's file system as they are, not
//              copied (a program that writes a file gives it new bytes, so the arrays keep
//              theirs; the caller must not change them while the run lasts); fileRoom and
//              outputRoom are Uint8Arrays of zeros, written before the run, that the first file
//              to outgrow its storage and standard output take as their storage where they fit
//              (see speedUpFiles), so that the bytes are then the start of them; bytes that
//              fill less than half of their room are copied out (see givenOut)
//   stdout     Uint8Array: every byte printed, in order (nothing goes to standard error)
//   status     the exit status
//   files      { name: Uint8Array }: each file that the run created or changed, in an object
//              without a prototype (a file may be called "constructor" or "__proto__")
//   opened     the names the program opened, as it gave them, in order, once for each open
//
// Built into romtools.js (see romtools.js here), it works in a worker (importScripts) and under
// Node (require). It finds each program's code in `romtools.embedded` when the script that
// loaded it put it there (the page's worker does); otherwise under Node in programs/NAME.js and
// programs/NAME.wasm beside romtools.js, and in a worker in the programs/ folder beside the
// worker's script, or below `romtools.base`.

// The runtime's file system, as each program's script makes it: that script is generated code
// with no types of its own, so its calls are taken as they come.
/** @typedef {any} RuntimeFS */
// A file in that file system, as far as the runner reaches into it: its storage (see
// storageAsExpected), the bytes used of it, and the calls that read and write it.
/** @typedef {{contents: ArrayLike<number> | null, usedBytes: number, stream_ops: object}} MemoryNode */
/** @typedef {{FS: RuntimeFS, callMain: (args: string[]) => number}} ProgramInstance */
// What a program's script defines: it makes an instance of the program from the options given.
/** @typedef {(options: object) => Promise<ProgramInstance>} ProgramFactory */
/** @typedef {{factory: ProgramFactory, wasm: string}} EmbeddedProgram */
// The worker's scope, where each program's script defines its factory under its name.
/** @typedef {{[name: string]: unknown}} ScriptScope */
/** @typedef {{factory: ProgramFactory, module: WebAssembly.Module}} LoadedProgram */
// What a run is given under a name in place of bytes (see placeWithoutBytes).
/** @typedef {{folder?: boolean, size?: number, packed?: boolean, head?: Uint8Array}} FileWithoutBytes */
/** @typedef {Uint8Array | FileWithoutBytes} GivenFile */
/**
 * @typedef {object} RunOptions
 * @property {(stdout: Uint8Array) => void} [onOutput]
 * @property {boolean} [handOver]
 * @property {Uint8Array} [fileRoom]
 * @property {Uint8Array} [outputRoom]
 */
/** @typedef {{bytes: Uint8Array, length: number, reported: number, view: () => Uint8Array, append: (bytes: Uint8Array) => void}} Output */

// The factory name that each program's script defines.
/** @type {Record<string, string>} */
const FACTORIES = {
    blokjoin: 'Blokjoin',
    'brontal-romtest': 'BrontalRomtest',
    'quendrell-romtest': 'QuendrellRomtest',
};
const WORKING_FOLDER = '/files';
const REPORT_EVERY_MS = 50;

const onNode =
    typeof process === 'object' &&
    process.versions != null &&
    process.versions.node != null &&
    typeof importScripts === 'undefined' &&
    !('document' in globalThis);

// Where a worker finds the programs folder when the code is not embedded: beside the
// worker's script (a worker started from a blob has no folder: it sets romtools.base).
let base = '';
if (!onNode && typeof location !== 'undefined' && location.protocol !== 'blob:') {
    base = new URL('.', location.href).href;
}

/** @type {Map<string, Promise<LoadedProgram>>} */
const loaded = new Map();

/** @param {string} text */
function bytesOfBase64(text) {
    if (onNode) {
        return new Uint8Array(Buffer.from(text, 'base64'));
    }
    const binary = atob(text);
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; ++i) {
        bytes[i] = binary.charCodeAt(i);
    }
    return bytes;
}

// The program's factory and its compiled code, made once and used by every run.
/**
 * @param {string} program
 * @returns {Promise<LoadedProgram>}
 */
async function loadProgram(program) {
    const factoryName = FACTORIES[program];
    if (factoryName === undefined) {
        throw new Error(`romtools: no program called ${program}`);
    }
    /** @type {ProgramFactory} */
    let factory;
    /** @type {BufferSource} */
    let code;
    const embedded = romtools.embedded && romtools.embedded[program];
    if (embedded) {
        factory = embedded.factory;
        code = bytesOfBase64(embedded.wasm);
    } else if (onNode) {
        // Node's require, as romtools.js has it when Node loads that script: taken as a value,
        // so that the bundler leaves it to Node.
        const load = require;
        const file = load('path').join(__dirname, 'programs', program);
        factory = load(`${file}.js`);
        code = load('fs').readFileSync(`${file}.wasm`);
    } else {
        if (!romtools.base) {
            throw new Error(
                'romtools: set romtools.base to the address of the folder that holds programs/',
            );
        }
        const file = new URL(`programs/${program}`, romtools.base).href;
        // Each program's script defines its factory in the worker's scope.
        if (typeof (/** @type {ScriptScope} */ (globalThis)[factoryName]) !== 'function') {
            importScripts(`${file}.js`);
        }
        factory = /** @type {ProgramFactory} */ (
            /** @type {ScriptScope} */ (globalThis)[factoryName]
        );
        const response = await fetch(`${file}.wasm`);
        if (!response.ok) {
            throw new Error(`romtools: ${file}.wasm: ${response.status} ${response.statusText}`);
        }
        code = new Uint8Array(await response.arrayBuffer());
    }
    return {factory, module: await WebAssembly.compile(code)};
}

/** @param {string} program */
function programOf(program) {
    if (!loaded.has(program)) {
        const loading = loadProgram(program);
        loading.catch(() => loaded.delete(program));
        loaded.set(program, loading);
    }
    return /** @type {Promise<LoadedProgram>} */ (loaded.get(program));
}

// Standard output as bytes, in one buffer that grows by doubling: the room given for it,
// if any (see speedUpFiles).
/**
 * @param {((stdout: Uint8Array) => void) | undefined} onOutput
 * @param {Uint8Array | null} room
 */
function makeOutput(onOutput, room) {
    const output = /** @type {Output} */ ({
        bytes: room || new Uint8Array(1 << 16),
        length: 0,
        reported: 0,
    });
    output.view = () => output.bytes.subarray(0, output.length);
    output.append = (bytes) => {
        if (output.length + bytes.length > output.bytes.length) {
            let size = Math.max(1 << 16, output.bytes.length * 2);
            while (size < output.length + bytes.length) {
                size *= 2;
            }
            const larger = new Uint8Array(size);
            larger.set(output.view());
            output.bytes = larger;
        }
        output.bytes.set(bytes, output.length);
        output.length += bytes.length;
        if (onOutput) {
            const now = Date.now();
            if (now - output.reported >= REPORT_EVERY_MS) {
                output.reported = now;
                onOutput(output.view());
            }
        }
    };
    return output;
}

// Makes standard output and standard error one device that takes whole writes into
// `output` (the program's own buffering decides their size), in place of the streams that
// the runtime opened, which hand over one byte per call.
/** @param {RuntimeFS} FS @param {Output} output */
function captureStandardStreams(FS, output) {
    const device = FS.makedev(64, 0);
    FS.registerDevice(device, {
        read: () => 0,
        /**
         * @param {unknown} stream
         * @param {Uint8Array} buffer
         * @param {number} offset
         * @param {number} length
         */
        write: (stream, buffer, offset, length) => {
            output.append(buffer.subarray(offset, offset + length));
            return length;
        },
    });
    FS.mkdev('/dev/romtools-output', device);
    for (const fd of [1, 2]) {
        FS.close(FS.getStream(fd));
        const stream = FS.open('/dev/romtools-output', 1);
        if (stream.fd !== fd) {
            throw new Error('romtools: standard streams out of order');
        }
    }
}

// How a file of the run grows. A browser gives fresh memory a page at a time, as each is
// first written, and where that is slow (in a virtual machine that keeps the page tables
// itself: 64 MiB take 180 to 340 ms in every engine, against 4 ms once written) the image
// and the output of a join take several times as long as the join itself. So the first
// file to outgrow its storage takes `room` where it fits, memory that the caller wrote
// before the run, as standard output takes its own room (makeOutput). Otherwise a file
// grows at least to double its storage, and one that starts to grow gets at once as much
// as the given files hold together: the runtime grows a file of more than 1 MiB by an
// eighth at a time, which copies an image that blokjoin writes block by block some forty
// times over; the image is a little smaller than its captures.
/** @param {RuntimeFS} FS @param {number} reserve @param {Uint8Array | null} room */
function speedUpFiles(FS, reserve, room) {
    const MEMFS = FS.filesystems.MEMFS;
    const expand = MEMFS.expandFileStorage;
    let spare = room;
    /** @param {MemoryNode} node @param {number} capacity */
    MEMFS.expandFileStorage = (node, capacity) => {
        const current = node.contents ? node.contents.length : 0;
        if (capacity <= current) {
            return;
        }
        if (spare && capacity <= spare.length && storageAsExpected(node)) {
            spare.set(node.contents ? node.contents.subarray(0, node.usedBytes) : []);
            node.contents = spare;
            spare = null;
        } else {
            expand(node, Math.max(capacity, current * 2, reserve));
        }
    };
}

// Whether a memory file keeps its bytes as this runtime does: the first `usedBytes` of
// `contents`, an array of bytes (signed when they were the program's first write) or none.
// Another version of the runtime may not, and its files are left to it.
/**
 * @param {MemoryNode} node
 * @returns {node is MemoryNode & {contents: Uint8Array | Int8Array | null}}
 */
function storageAsExpected(node) {
    const {contents} = node;
    const bytes =
        ArrayBuffer.isView(contents) && /** @type {any} */ (contents).BYTES_PER_ELEMENT === 1;
    return (bytes || contents === null) && typeof node.usedBytes === 'number';
}

// The bytes of a file of the run, without copying them: the run's file system is dropped
// when it ends. Where a memory file's storage is not as expected (another version of the
// runtime), they are read with the public call, which copies them.
/**
 * @param {RuntimeFS} FS
 * @param {string} path
 * @returns {Uint8Array}
 */
function contentsOf(FS, path) {
    const node = FS.lookupPath(path).node;
    if (node.contents instanceof Uint8Array && typeof node.usedBytes === 'number') {
        return node.contents.subarray(0, node.usedBytes);
    }
    return FS.readFile(path);
}

// The bytes as a run gives them: holding at most twice as many, as storage grown by
// doubling does. A join that stops early, or captures with other bytes after their blocks,
// give far less than the room written for them, and whoever keeps the bytes would keep the
// whole room with them; those few bytes are copied out instead.
/** @param {Uint8Array} bytes */
function givenOut(bytes) {
    return bytes.buffer.byteLength > Math.max(2 * bytes.length, 1 << 16) ? bytes.slice() : bytes;
}

// Under Node each instance of a program sets handlers on the process for errors nobody
// caught, which end the process; runs would pile them up, and the process that loaded the
// runner has its own. They are taken off again as soon as the instance is made.
const PROCESS_EVENTS = ['uncaughtException', 'unhandledRejection'];

/** @returns {[string, unknown[]][]} */
function nodeListeners() {
    return PROCESS_EVENTS.map((event) => [event, process.listeners(event)]);
}

/** @param {[string, unknown[]][]} before */
function dropNewListeners(before) {
    for (const [event, listeners] of before) {
        for (const listener of process.listeners(event)) {
            if (!listeners.includes(listener)) {
                process.removeListener(event, listener);
            }
        }
    }
}

// A name for a file in the working folder: not empty, neither "." nor "..", and without
// "/" or NUL, as a Linux file system takes it ("\\" is a character like any other).
/** @param {string} name */
function isPlainName(name) {
    return (
        name !== '' && name !== '.' && name !== '..' && !name.includes('/') && !name.includes('\0')
    );
}

/** @param {string} name */
function checkName(name) {
    if (!isPlainName(name)) {
        throw new Error(`romtools: not a plain file name: ${JSON.stringify(name)}`);
    }
}

// A Linux file system's limits on names, which the runtime's memory file system lacks: a
// part of a path of more than 255 bytes, or a path of 4096 bytes or more, is refused as
// too long (ENAMETOOLONG), so that a program fails on such a name as it does natively.
const NAME_MAX = 255;
const PATH_MAX = 4096;
const ENAMETOOLONG = 37;
const encoder = new TextEncoder();

/** @param {RuntimeFS} FS */
function limitNames(FS) {
    const lookupPath = FS.lookupPath;
    /** @param {string} path @param {unknown[]} rest */
    FS.lookupPath = (path, ...rest) => {
        const tooLong =
            encoder.encode(path).length >= PATH_MAX ||
            path.split('/').some((part) => encoder.encode(part).length > NAME_MAX);
        if (tooLong) {
            throw new FS.ErrnoError(ENAMETOOLONG);
        }
        return lookupPath(path, ...rest);
    };
}

// What a caller gives for what it has not read, or read only in part:
// - {folder: true}, a folder, which the programs refuse to open;
// - {size} of 4 GiB or more, which the testers refuse by its length alone: the file
//   stands with its length and no bytes;
// - {size, packed} of 1 GiB up to 4 GiB, an image that no ROM comes near, and that a
//   program built to WebAssembly cannot hold from 2 GiB: the testers read it only to tell
//   its form (packed: a byte of 0x10 or more is in it), and then refuse it by its length.
//   It stands as 1 MiB of that form, whose length no tester knows either (none knows more
//   than 0x40000 nibbles), so that they print for it what they print for the file;
// - {size, head}, a file of `size` bytes of which only the first ones are given: blokjoin
//   reads a capture as it comes, and a run that reads past them fails (the error's
//   `pastGiven` names the file) rather than going on with bytes that are not the file's.
const UNREAD_FROM = 2 ** 32;
const FORM_ONLY_FROM = 2 ** 30;
const STAND_IN = 1 << 20;

/** @param {RuntimeFS} FS @param {string} name @param {FileWithoutBytes} given */
function placeWithoutBytes(FS, name, given) {
    const size =
        given && Number.isSafeInteger(given.size) ? /** @type {number} */ (given.size) : -1;
    if (given && given.folder === true) {
        FS.mkdir(name);
    } else if (size >= 0 && given.head instanceof Uint8Array && size >= given.head.length) {
        placeInPart(FS, name, size, given.head);
    } else if (size >= UNREAD_FROM) {
        FS.writeFile(name, new Uint8Array(0));
        FS.lookupPath(name).node.usedBytes = size;
    } else if (size >= FORM_ONLY_FROM && typeof given.packed === 'boolean') {
        const standIn = new Uint8Array(STAND_IN);
        standIn[0] = given.packed ? 0x10 : 0x00;
        FS.writeFile(name, standIn);
    } else {
        throw new Error(
            `romtools: ${JSON.stringify(name)} is neither bytes, a folder, a file of 4 GiB or more, the form of one of 1 GiB or more, nor a file's first bytes`,
        );
    }
}

/**
 * @param {RuntimeFS} FS
 * @param {string} name
 * @param {number} size
 * @param {Uint8Array} head
 */
function placeInPart(FS, name, size, head) {
    FS.writeFile(name, new Uint8Array(0));
    const node = FS.lookupPath(name).node;
    node.usedBytes = size;
    const ops = node.stream_ops;
    node.stream_ops = {
        ...ops,
        /**
         * @param {unknown} stream
         * @param {Uint8Array} buffer
         * @param {number} offset
         * @param {number} length
         * @param {number} position
         */
        read(stream, buffer, offset, length, position) {
            if (position >= size || length === 0) {
                return 0;
            }
            if (position >= head.length) {
                throw Object.assign(
                    new Error(
                        `romtools: ${name} was read past the ${head.length} bytes given of it`,
                    ),
                    {pastGiven: name},
                );
            }
            const count = Math.min(length, head.length - position);
            buffer.set(head.subarray(position, position + count), offset);
            return count;
        },
    };
}

// The file's status, or null where there is none.
/** @param {RuntimeFS} FS @param {string} path */
function statOf(FS, path) {
    try {
        return FS.stat(path);
    } catch (missing) {
        return null;
    }
}

/**
 * @param {string} program
 * @param {string[]} args
 * @param {Record<string, GivenFile> | Map<string, GivenFile>} [givenFiles]
 * @param {RunOptions} [options]
 * @returns {Promise<{stdout: Uint8Array, status: number, files: Record<string, Uint8Array>, opened: string[]}>}
 */
async function run(program, args, givenFiles = {}, options = {}) {
    const {factory, module} = await programOf(program);
    // Names from the caller are data: a Map, whichever way they came.
    const files = givenFiles instanceof Map ? givenFiles : new Map(Object.entries(givenFiles));
    for (const name of files.keys()) {
        checkName(name);
    }
    /** @param {unknown} given */
    const room = (given) => (given instanceof Uint8Array ? given : null);
    const output = makeOutput(options.onOutput, room(options.outputRoom));
    const listening = onNode ? nodeListeners() : null;
    // A process that cannot be made (no memory for it) fails the run: the runtime would
    // wait for it for ever.
    /** @type {(reason: unknown) => void} */
    let cannotStart;
    const notStarted = /** @type {Promise<never>} */ (
        new Promise((resolve, reject) => {
            cannotStart = reject;
        })
    );
    const made = factory({
        noInitialRun: true,
        // The name the program prints in its usage text, as a shell would pass it.
        thisProgram: program,
        /**
         * @param {WebAssembly.Imports} imports
         * @param {(instance: WebAssembly.Instance, module: WebAssembly.Module) => void} done
         */
        instantiateWasm(imports, done) {
            WebAssembly.instantiate(module, imports).then(
                (instance) => done(instance, module),
                cannotStart,
            );
            return {};
        },
        print: () => {},
        printErr: () => {},
        // Ending the program ends this run only, never the page or Node.
        /** @param {number} status @param {unknown} thrown */
        quit: (status, thrown) => {
            throw thrown;
        },
    });
    const instance = await Promise.race([made, notStarted]);
    if (listening) {
        dropNewListeners(listening);
    }
    const FS = instance.FS;
    captureStandardStreams(FS, output);
    limitNames(FS);
    speedUpFiles(
        FS,
        // A file given without bytes counts for none.
        [.../** @type {Iterable<{length?: number}>} */ (files.values())].reduce(
            (sum, bytes) => sum + (bytes.length || 0),
            0,
        ),
        room(options.fileRoom),
    );
    FS.mkdir(WORKING_FOLDER);
    FS.chdir(WORKING_FOLDER);
    // Each given file is marked with time 0: whatever the program writes to gets a real
    // time, however short the run.
    for (const [name, given] of files) {
        if (given instanceof Uint8Array) {
            FS.writeFile(name, given, {canOwn: options.handOver === true});
        } else {
            placeWithoutBytes(FS, name, given);
        }
        FS.utime(name, 0, 0);
    }
    // Which files the program opened, in order: a caller learns from it where a run
    // stopped (blokjoin opens its captures one after the other) without reading the
    // names back out of what it printed.
    /** @type {string[]} */
    const opened = [];
    const open = FS.open;
    /** @param {unknown} path @param {unknown[]} rest */
    FS.open = (path, ...rest) => {
        const stream = open(path, ...rest);
        opened.push(String(path));
        return stream;
    };
    const status = instance.callMain(args.map(String));
    FS.open = open;
    // The programs write only files that their arguments name. The working folder is not
    // listed: the runtime's listing takes a file called "hasOwnProperty" for a method.
    /** @type {Record<string, Uint8Array>} */
    const written = Object.create(null);
    for (const name of new Set([...files.keys(), ...args.map(String)])) {
        const path = `${WORKING_FOLDER}/${name}`;
        const stat = isPlainName(name) ? statOf(FS, path) : null;
        if (stat && FS.isFile(stat.mode) && !(files.has(name) && stat.mtime.getTime() === 0)) {
            written[name] = givenOut(contentsOf(FS, path));
        }
    }
    const stdout = givenOut(output.view());
    if (options.onOutput) {
        options.onOutput(stdout);
    }
    return {stdout, status, files: written, opened};
}

// The runner as romtools.js gives it to other pages: `embedded` and `base` are theirs to set.
/**
 * @type {{
 *     embedded: Record<string, EmbeddedProgram> | null,
 *     base: string,
 *     run: typeof run,
 *     isPlainName: typeof isPlainName,
 *     programs: string[],
 *     factories: Record<string, string>,
 * }}
 */
const romtools = {
    embedded: null,
    base,
    run,
    isPlainName,
    programs: Object.keys(FACTORIES),
    factories: {...FACTORIES},
};

export {romtools, run, isPlainName, FACTORIES as factories, onNode};
