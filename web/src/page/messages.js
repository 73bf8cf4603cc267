// The page's explanations: what each line and exit status of the programs means, in plain
// words, with what to do next, and what the page says when a browser lacks something or a run
// holds the controls. The programs print the lines; this only reads them.

const RECORD_AGAIN = 'Record the transfer again.';

// A line's pattern, and its meaning (with what to do next) from the pattern's match and
// what the page knows of the run's file (its size, where it knows it).
/** @typedef {{size?: number}} RunAbout */
/** @typedef {[RegExp, (m: RegExpExecArray, about: RunAbout) => {meaning: string, next?: string}][]} LineTable */

// Why a tester could not open an image: the one reason that the page knows of, where it
// knows the image's size, and every reason otherwise.
/** @param {RunAbout} about */
function whyNotOpened({size}) {
    if (size !== undefined && size >= 2 ** 32) {
        return 'it is 4 GiB or larger, and no ROM is';
    }
    if (size === 0) {
        return 'it is empty';
    }
    return 'it is empty, 4 GiB or larger (no ROM is), a folder or no file';
}

// blokjoin's lines. Each pattern matches a whole line.
/** @type {LineTable} */
const JOIN_LINES = [
    [
        /^Checking Address ([0-9A-F]+)\.\.\.$/,
        (m) => ({
            meaning: `Progress: 0x${m[1]} bytes of image were taken before this block.`,
        }),
    ],
    [
        /^ROM size = ([0-9A-F]+)h = (\d+)KB$/,
        (m) => ({
            meaning:
                `Every block of every capture was taken: the image holds 0x${m[1]} bytes ` +
                `(${m[2]} KiB in whole kibibytes).`,
            next: 'Check it below with its tester.',
        }),
    ],
    [
        /^(.*): No SOH$/,
        (m) => ({
            meaning:
                `Where a block should begin, ${m[1]} has a byte other than 0x01. Every ` +
                'block before it was taken whole. If that is the end of the recording, it is ' +
                'often only the end-of-transmission byte (0x04) that the sender adds after the ' +
                'last block.',
            next:
                "If the image is as long as the capture's whole blocks, it is complete: check " +
                "it. Otherwise a block's start byte was damaged: " +
                RECORD_AGAIN.toLowerCase(),
        }),
    ],
    [
        /^(.*): EOF at (Block No\.|Inv\. Block No\.|checksum|Databyte \d+)$/,
        (m) => ({
            meaning:
                `${m[1]} ends inside a block (at its ${m[2].replace(/\.$/, '')}): the ` +
                'recording was cut off. The image ends with the bytes that block delivered.',
            next: RECORD_AGAIN,
        }),
    ],
    [
        /^(.*): Got (\d+) instead of (\d+) Block No$/,
        (m) => ({
            meaning:
                `A block in ${m[1]} carries number ${m[2]} where block ${m[3]} was due: a ` +
                'block is missing or repeated, or its bytes were damaged.',
            next: RECORD_AGAIN,
        }),
    ],
    [
        /^(.*): Got (\d+) instead of (\d+) Inv\. Block No$/,
        (m) => ({
            meaning:
                `The check byte of a block number in ${m[1]} is ${m[2]} where ${m[3]} was ` +
                'due: the block was damaged on the line.',
            next: RECORD_AGAIN,
        }),
    ],
    [
        /^(.*): Got (\d+) instead of (\d+) as checksum$/,
        (m) => ({
            meaning:
                `A block's data in ${m[1]} adds up to ${m[3]}, but its checksum byte is ` +
                `${m[2]}: the block was damaged on the line. The image ends with its bytes.`,
            next: RECORD_AGAIN,
        }),
    ],
    [
        /^(.*): Read error$/,
        (m) => ({
            meaning: `${m[1]} could not be read to its end.`,
            next: 'Pick the file again; if that does not help, record the transfer again.',
        }),
    ],
    [
        /^Error: Unable to open file (.*) !$/,
        (m) => ({
            meaning: `The capture ${m[1]} could not be opened.`,
            next: 'Pick the file again.',
        }),
    ],
    [
        /^Error: Unable to overwrite file (.*) !$/,
        (m) => ({
            meaning:
                `The image cannot be written as ${m[1]}: that is the name of one of the ` +
                'captures, or a name longer than a file system takes (255 bytes).',
            next: 'Choose another image name.',
        }),
    ],
    [
        /^Error: Unable to write file (.*) !$/,
        (m) => ({
            meaning: `The image ${m[1]} could not be written in full.`,
            next: 'Try again; the page may be short of memory.',
        }),
    ],
    [
        /^Syntax: Blokjoin source \[source \.\.\.\] destination$/,
        () => ({
            meaning: 'blokjoin needs at least one capture and the image name.',
            next: 'Add a capture.',
        }),
    ],
];

/** @type {LineTable} */
const TESTER_LINES = [
    [
        /^(BRONTAL ROM Test|QUENDRELL\/DIRVO ROM Test) V[\d.]+$/,
        () => ({
            meaning: "The tester's name and version.",
        }),
    ],
    [
        /^Unpacking data\.\.\.$/,
        () => ({
            meaning: 'The image is packed, two nibbles a byte; it is unpacked before the checks.',
        }),
    ],
    [
        /^Unknown ROM size!$/,
        () => ({
            meaning: 'The image has a length that this tester knows no ROM of.',
            next:
                'A capture may be missing, given twice or in the wrong order, or this is not ' +
                'the image of this kind of ROM.',
        }),
    ],
    [
        /^(1st|2nd) ROM (1st|2nd) Part = ([0-9A-F]{2}) -> (Ok|Fail)$/,
        (m) => ({
            meaning:
                m[4] === 'Ok'
                    ? `The ${m[2]} part of the ${m[1]} ROM sums to 01, as a good part does.`
                    : `The ${m[2]} part of the ${m[1]} ROM sums to ${m[3]}, not 01: its bytes are ` +
                      'not those of the ROM.',
        }),
    ],
    [
        /^(Quendrell CRC Pass \d|1st Dirvo CRC Pass \d|2nd Dirvo CRC Pass \d|External ROM CRC) *= ([0-9A-F]{4})$/,
        (m) => ({
            meaning:
                m[2] === 'FFFF'
                    ? `${m[1]} gives FFFF, as a good ROM does.`
                    : `${m[1]} gives ${m[2]}, not FFFF: the bytes it covers are not the ROM's.`,
        }),
    ],
    [
        /^(Checksums ok!|CRC ok!)$/,
        () => ({
            meaning: 'Every check passed: the image is good.',
            next: 'Keep the image; the unpacked copy is below.',
        }),
    ],
    [
        /^(Checksum Error!|CRC Error!)$/,
        () => ({
            meaning: 'At least one check failed: the image is not a good copy of the ROM.',
            next:
                'Join the captures again in the right order; if that does not help, record ' +
                'the transfers again.',
        }),
    ],
    [
        /^Cannot open file (.*)\.$/,
        (m, about) => ({
            meaning: `The image ${m[1]} could not be opened: ${whyNotOpened(about)}.`,
        }),
    ],
    [
        /^Cannot write to file (.*)\.$/,
        (m) => ({
            meaning:
                `The unpacked image ${m[1]} could not be written: its name may be longer ` +
                'than a file system takes (255 bytes).',
        }),
    ],
];

// Exit statuses by their number; a status not listed is given as it is.
/** @type {Partial<Record<number, string>>} */
const JOIN_STATUS = {
    0: 'Status 0: every block was taken and the image is complete.',
    1: 'Status 1: a capture could not be opened.',
    2: 'Status 2: the image could not be written under that name.',
    3:
        'Status 3: the join stopped at a faulty block or at bytes after the last block; the ' +
        'image holds what was taken up to there.',
    4: 'Status 4: there was nothing to join.',
};
/** @type {Partial<Record<number, string>>} */
const TESTER_STATUS = {
    0: 'Status 0: the image is good.',
    1: 'Status 1: the image is not good, or could not be checked.',
};

/** @param {string} program @param {string} line @param {RunAbout} [about] */
function explainLine(program, line, about = {}) {
    const table = program === 'blokjoin' ? JOIN_LINES : TESTER_LINES;
    for (const [pattern, explain] of table) {
        const match = pattern.exec(line);
        if (match) {
            return explain(match, about);
        }
    }
    return null;
}

/** @param {string} program @param {number} status */
function explainStatus(program, status) {
    const table = program === 'blokjoin' ? JOIN_STATUS : TESTER_STATUS;
    return table[status] || `Status ${status}.`;
}

// What the page says when the browser lacks something it needs: what is missing, and what
// to do.
const MISSING = {
    webassembly:
        'This browser cannot run WebAssembly, in which the programs are built: open the ' +
        'page in a current Firefox, Chrome, Edge or Safari, or switch WebAssembly back on ' +
        'if it was switched off.',
    simd:
        "This browser's WebAssembly lacks SIMD (vector instructions), which the programs " +
        'use: update the browser (Firefox 89, Chrome 91, Edge 91, Safari 16.4 or later).',
    workers:
        'This browser cannot start Web Workers, in which the programs run: update it, or ' +
        'allow scripts and workers for this page.',
    worker:
        'The page could not start its worker, in which the programs run: reload the page; ' +
        'if that does not help, open it in a current Firefox, Chrome, Edge or Safari.',
    crypto:
        'The hashes need Web Crypto, which browsers offer only to a page from https, ' +
        'localhost or the file system: open the page from one of those to see them.',
    hash: 'This browser could not make this hash of a file this large.',
    unread:
        'No hash: a file of 4 GiB or more is not read, since no tester takes one that ' + 'large.',
    form:
        'No hash: an image of 1 GiB or more is read only as far as the testers read it to ' +
        'tell its form, since no ROM is that large.',
};

// What to do after the page itself failed: reload it, unless that would lose the
// recordings listed, which are then saved first. recordings: whether one is listed.
/** @param {boolean} [recordings] */
function reloadAdvice(recordings) {
    return recordings
        ? 'Save each recording listed with its Download link first (a reload loses them), ' +
              'then reload the page and try again.'
        : 'Reload the page and try again.';
}

// What can be missing, by the names above.
/** @typedef {keyof typeof MISSING} Missing */

// recordings: whether a recording is listed (see reloadAdvice).
/** @param {Missing} feature @param {boolean} [recordings] */
function explainMissing(feature, recordings = false) {
    if (feature === 'worker' && recordings) {
        return (
            'The page could not start its worker, in which the programs run. ' + reloadAdvice(true)
        );
    }
    return MISSING[feature];
}

// Why the controls are off while a program runs.
const RUNNING = {
    join:
        'A join is running: the captures, the image and the buttons that start a run wait ' +
        'for it. Files you add now join the list when it ends.',
    check:
        'A check is running: the captures, the image and the buttons that start a run wait ' +
        'for it. Files you add now join the list when it ends.',
};

/** @param {keyof typeof RUNNING} kind */
function explainRunning(kind) {
    return RUNNING[kind];
}

// What a recording says. The progress and outcome lines are blokrec's where it has one.
const hex5 = (/** @type {number} */ address) => address.toString(16).toUpperCase().padStart(5, '0');
// A block's fault, by the name the recorder gives the core's number.
/** @type {Partial<Record<string, string>>} */
const FAULT_TEXT = {
    timeout: 'timeout',
    'no-soh': 'no SOH',
    complement: 'bad block number',
    checksum: 'bad checksum',
    'damaged-byte': 'damaged byte',
};
const RECORD = {
    unavailable:
        'This browser gives pages no serial port (or gives it only to a page from https, ' +
        'localhost or the file system): record with blokrec, or open this page in Chrome, ' +
        'Edge or Opera, or in Firefox 151 or later.',
    choosing: "Choose the calculator's port in the browser's window.",
    notChosen: 'No port was chosen: nothing was recorded.',
    notRecorded: 'Nothing was recorded.',
    notOpened: 'Stopped while the port was opening: nothing was recorded.',
    opening: (/** @type {number} */ speed) => `Opening the port at ${speed} baud…`,
    // The seconds left of the sender's wait, counted down; at 0 the last start request has
    // gone, and a sender started just before it may still answer it.
    waiting: (/** @type {number} */ seconds) =>
        seconds > 0
            ? `Waiting ${seconds} s for the sender: start it on the calculator.`
            : 'The last request for the sender went: waiting for its first block.',
    received: (/** @type {number} */ address, /** @type {number} */ kept) =>
        `Received Address ${hex5(address)}: ${kept} ${kept === 1 ? 'block' : 'blocks'} kept`,
    stopping: 'Stopping: the sender is told to cancel…',
    // blokrec's last line for each way a transfer ends.
    saved: (/** @type {string} */ name, /** @type {number} */ kept) => {
        const bytes = kept * 128;
        const blocks = kept === 1 ? 'block' : 'blocks';
        return `Saved ${name}: ${kept} ${blocks} = ${hex5(bytes)}h = ${bytes >> 10}KB`;
    },
    keptPartial: (/** @type {string} */ name, /** @type {number} */ kept) =>
        `Kept ${kept} ${kept === 1 ? 'block' : 'blocks'} in ${name}`,
    nothingKept: 'No block received: nothing kept',
    // Each block asked for again, and each repeat of a block whose ACK was lost.
    /** @param {number} address @param {string} fault @param {number} tries */
    resend: (address, fault, tries) =>
        `Address ${hex5(address)}: ${FAULT_TEXT[fault]}, asked again (try ${tries} of 10)`,
    repeat: (/** @type {number} */ address) =>
        `Address ${hex5(address)}: sent again, its ACK was lost`,
    // Where the recordings are kept, said once.
    storageMissing:
        'This browser keeps no recording for this page (a private window, or site data ' +
        'blocked): each recording stays only in this tab, so download it before you close ' +
        'or reload the page.',
    storageFailed:
        "The browser's storage for this page is full or failed: the recording goes on in " +
        'this tab only, the blocks already kept stay kept, and you should download it ' +
        'before you close or reload the page.',
};
// Why a transfer failed, one sentence each: the core's end, the line lost, Stop, or the
// port or the chooser refused. about: {address, block (the out-of-step block's number),
// message (the browser's), recordings (whether one is listed)}. A reason arrives by the name
// the recorder gives the core's end, or the page's own.
/** @typedef {{address?: number, block?: number, message?: string, recordings?: boolean}} RecordAbout */
/** @type {Partial<Record<string, string | ((about: RecordAbout) => string)>>} */
const RECORD_PROBLEM = {
    'in-use':
        'The port is in use by another program or another tab: close it there, then record ' +
        'again.',
    'still-closing':
        'The port is still being closed by this page: wait a moment, or unplug the adapter ' +
        'and plug it in again, then record again.',
    'not-allowed': (about) =>
        `The browser did not let the page reach a serial port: ${about.message}`,
    broken: (about) =>
        `The recording could not run: ${about.message}. ${reloadAdvice(about.recordings)}`,
    lost: 'The line was lost: the device was unplugged or stopped answering.',
    stopped: 'The transfer was stopped, and the sender told to cancel.',
    'no-sender':
        'No sender within 90 s: start the sender on the calculator within 90 s of ' +
        'clicking Record.',
    'too-many-errors': (about) =>
        `Too many errors at Address ${hex5(/** @type {number} */ (about.address))}: the transfer was cancelled; ` +
        'check the cable and the speed, then record again.',
    'out-of-step': (about) =>
        `Block ${about.block} is out of step at Address ${hex5(/** @type {number} */ (about.address))}: the ` +
        'transfer was cancelled; record it again.',
    'long-blocks':
        'The sender uses 1024-byte blocks: set it to 128-byte blocks, then record again.',
    'sender-cancelled': 'The transfer was cancelled by the sender.',
};

// The core's own ends (too many errors, out of step) always come with the address where the
// transfer stopped. A reason not listed has no sentence.
/** @param {string} why @param {RecordAbout} [about] @returns {string | undefined} */
function explainRecordProblem(why, about = {}) {
    const said = RECORD_PROBLEM[why];
    return typeof said === 'function' ? said(about) : said;
}

export {
    explainLine,
    explainStatus,
    explainMissing,
    reloadAdvice,
    explainRunning,
    RECORD as record,
    explainRecordProblem,
};
