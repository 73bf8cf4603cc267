// The page's wiring: checks that the browser has what the page needs, then ties the controls
// to the state (state.js), the runs to the worker (worker-client.js), and what they give to
// the rendering (render.js).

import WORKER_SOURCE from 'romtools-built/worker-source.js';
import * as rules from '../rules/rules.js';
import {isPlainName} from '../worker/runner.js';
import {recordPage} from './record-page.js';
import * as messages from './messages.js';
import * as rendering from './render.js';
import {pageState} from './state.js';
import {startWorker, workerClient} from './worker-client.js';
/**
 * @typedef {import('../worker/worker-protocol.js').KeptFile} KeptFile
 * @typedef {import('../worker/worker-protocol.js').WorkerRunFile} WorkerRunFile
 * @typedef {import('../worker/worker-protocol.js').WorkerAnswers['run']} Run
 * @typedef {import('./worker-client.js').PageFile} PageFile
 * @typedef {import('./worker-client.js').UnreadImage} UnreadImage
 * @typedef {import('./worker-client.js').Folder} Folder
 * @typedef {ReturnType<typeof pageState>} PageState
 * @typedef {PageState['captures'][number]} Capture
 * @typedef {NonNullable<ReturnType<PageState['startRun']>>} RunStart
 * @typedef {NonNullable<RunStart['image']>} Image
 */
// The captures to join without their last bytes: the kept file and length of each, by name.
/** @typedef {Map<string, {store: number, length: number}>} Trimmed */
// The offer to join again without a capture's trailing bytes.
/** @typedef {{name: string, store: number, length: number, trimmed: Trimmed}} Offer */

export function startPage() {
    // An element of the page's own markup, by its id: it is always there.
    /** @param {string} id */
    const $ = (id) => /** @type {HTMLElement} */ (document.getElementById(id));

    // The smallest module that uses a SIMD instruction: valid only where WebAssembly has SIMD.
    const SIMD_PROBE = new Uint8Array([
        0, 97, 115, 109, 1, 0, 0, 0, 1, 5, 1, 96, 0, 1, 123, 3, 2, 1, 0, 10, 10, 1, 8, 0, 65, 0,
        253, 15, 253, 98, 11,
    ]);

    // What the browser lacks of what the programs need, or null.
    function missingFeature() {
        if (typeof WebAssembly !== 'object' || typeof WebAssembly.validate !== 'function') {
            return 'webassembly';
        }
        if (!WebAssembly.validate(SIMD_PROBE)) {
            return 'simd';
        }
        if (typeof Worker !== 'function') {
            return 'workers';
        }
        return null;
    }

    // Whether a recording is listed, or waits for a run to end: a reload would lose it.
    function recordingsListed() {
        return state.recordings > 0;
    }

    // The page says what is missing, and nothing can be started.
    /** @param {Parameters<typeof messages.explainMissing>[0]} feature */
    function refuse(feature) {
        const said = $('page-problem');
        // Only the worker fails once the page, and its state, are made.
        const recordings = feature === 'worker' && recordingsListed();
        said.textContent = messages.explainMissing(feature, recordings);
        said.hidden = false;
        /** @type {NodeListOf<HTMLInputElement | HTMLButtonElement>} */
        const controls = document.querySelectorAll('main input, main button');
        for (const control of controls) {
            control.disabled = true;
        }
        for (const zone of document.querySelectorAll('.drop')) {
            zone.classList.add('off');
        }
    }

    const missing = missingFeature();
    if (missing) {
        refuse(missing);
        return;
    }

    const client = workerClient(startWorker(WORKER_SOURCE), () => {
        state.workerStopped();
        refuse('worker');
    });

    // Folders given as captures: a picker or a drop may give one as a file, which WebKit read
    // as an empty one. The entries that the engine gives beside the files tell them; blokjoin
    // is then given a folder, and refuses it as it does natively.
    const folders = new WeakSet();

    /** @param {File[]} files @param {(FileSystemEntry | null)[]} entries */
    function noteFolders(files, entries) {
        const named = new Set(
            entries
                .filter((entry) => entry && entry.isDirectory)
                .map((entry) => /** @type {FileSystemEntry} */ (entry).name),
        );
        for (const file of files) {
            if (named.has(file.name)) {
                folders.add(file);
            }
        }
        return files;
    }

    const state = pageState(
        {
            /** @param {File} file */
            keep: (file) => {
                /** @type {Promise<PageFile>} */
                const keeping = folders.has(file)
                    ? Promise.resolve({store: null, size: 0, packed: false, folder: true})
                    : client.keep(file);
                // Captures read to their end or refused, for the tests.
                const counted = () => {
                    document.body.dataset.kept = String(
                        Number(document.body.dataset.kept || 0) + 1,
                    );
                };
                keeping.then(counted, counted);
                // The state holds a folder as it holds a kept capture, its number null.
                return /** @type {Promise<KeptFile>} */ (keeping);
            },
            // A picked image is hashed at once; a joined one is hashed by its run.
            /** @param {File} file */
            keepImage: async (file) => {
                const kept = await client.keepImage(file);
                client.hash(kept);
                // The state holds an image not read as it holds a kept one, its number null.
                return /** @type {KeptFile} */ (kept);
            },
            /** @param {(PageFile | null | undefined)[]} kept */
            forget: (...kept) => client.forget(...kept),
        },
        /** @param {string} what */
        (what) => {
            // Memory for the next join is written as soon as its captures are known.
            if (what === 'captures' && !state.stopped) {
                prepareJoin();
            }
            render(what);
        },
    );
    const actions = {
        move: moveCapture,
        remove: removeCapture,
        /** @param {number} index @param {boolean} ticked */
        tick: (index, ticked) => state.tick(index, ticked),
        /** @param {number} index @param {string} name */
        rename: (index, name) => state.rename(index, name, rules.nameProblem(name)),
        renameEdited: () => state.renameEdited(),
    };

    // The list is made anew on every change: the keyboard's focus goes to the moved capture's
    // button that moves it the same way, or its other one once it has come to an end.
    /** @param {number} index @param {number} step */
    function moveCapture(index, step) {
        state.move(index, step);
        const at = Math.max(0, Math.min(index + step, state.captures.length - 1));
        const item = $('captures').children[at];
        const label = step < 0 ? 'Move up' : 'Move down';
        /** @type {HTMLElement | null} */
        const target =
            item &&
            (item.querySelector(`[aria-label^="${label}"]:not([disabled])`) ||
                item.querySelector('[data-action="move"]:not([disabled])') ||
                item.querySelector('[data-action="remove"]:not([disabled])'));
        (target || $('capture-picker')).focus();
    }

    // The focus goes to the next capture's Remove, or to the picker once none is left.
    /** @param {number} index */
    function removeCapture(index) {
        state.remove(index);
        const item = $('captures').children[Math.min(index, state.captures.length - 1)];
        /** @type {HTMLElement | null} */
        const target = item && item.querySelector('[data-action="remove"]:not([disabled])');
        (target || $('capture-picker')).focus();
    }

    // The worker writes memory for the next join's image and output while the user goes on to
    // click Join.
    function prepareJoin() {
        state.prewriteAsked(1);
        client
            .prewrite(
                rules.joinMemory(state.captures.map((capture) => rules.captureRead(capture.size))),
            )
            .finally(() => state.prewriteAsked(-1))
            .catch(() => {});
    }

    // Draws the page from the state: it asks for nothing and changes nothing else. The list of
    // captures is made anew only when they or the run change, so that the keyboard's place in
    // it stays.
    /** @param {string} what */
    function render(what) {
        if (state.stopped) {
            return;
        }
        rendering.imageInfo(state, client);
        if (what === 'captures' || what === 'run') {
            rendering.captures(state, actions);
        } else if (what === 'rename') {
            rendering.renameError(state);
        }
        rendering.controls(state);
        rendering.results(state, client, (/** @type {Offer} */ offer) =>
            join(
                new Map([
                    ...offer.trimmed,
                    [offer.name, {store: offer.store, length: offer.length}],
                ]),
            ),
        );
        rendering.progress(state);
        // Under the name the benchmark reads.
        document.body.dataset.roomsBeingWritten = String(state.prewritesUnderWay);
    }

    // A run: the controls are off from the click to its end; `work` sets its result, or its
    // failure is the result.
    /** @param {'join' | 'check'} kind @param {(taken: RunStart) => Promise<void>} work */
    async function during(kind, work) {
        // The control that started the run is off while it lasts, and the keyboard's focus
        // falls from it: it comes back to it, or to the result when the control is gone (the
        // offer to join again goes with the result it belonged to).
        const started = /** @type {HTMLElement & {disabled?: boolean}} */ (document.activeElement);
        const taken = state.startRun(kind);
        if (!taken) {
            return;
        }
        try {
            await work(taken);
        } catch (thrown) {
            // What a run throws: the worker's words, `lasting` when trying again cannot help.
            const error = /** @type {Error & {lasting?: boolean}} */ (thrown);
            const advice = error.lasting ? '' : ` ${messages.reloadAdvice(recordingsListed())}`;
            state.setResult(kind, {
                problem: `The ${kind} could not run: ${error.message}.${advice}`,
            });
        } finally {
            state.endRun();
            const lost = !document.activeElement || document.activeElement === document.body;
            if (lost && started && started !== document.body) {
                if (started.isConnected && !started.disabled) {
                    started.focus();
                } else {
                    const where = $(`${kind}-result`);
                    where.setAttribute('tabindex', '-1');
                    where.focus();
                }
            }
            document.body.dataset[kind === 'join' ? 'joined' : 'checked'] = String(
                Number(document.body.dataset[kind === 'join' ? 'joined' : 'checked'] || 0) + 1,
            );
        }
    }

    // The captures as the worker keeps them, in order, by name; null, with the reason as the
    // join's result, when the browser could not read one.
    /** @param {Capture[]} captures */
    async function readCaptures(captures) {
        /** @type {[string, KeptFile | Folder][]} */
        const read = [];
        for (const capture of captures) {
            try {
                read.push([capture.name, await capture.keeping]);
            } catch (unreadable) {
                // Chromium gives a folder as a file it cannot read, which the page cannot
                // tell from a file gone from the disk.
                state.setResult('join', {
                    problem:
                        `${capture.name} could not be read: if it is a folder, pick the ` +
                        'captures in it instead; if it is a file, remove it and pick it again.',
                });
                return null;
            }
        }
        return read;
    }

    // The files of a join by name, each {store, length?} or {folder: true}, and the names of
    // those joined without their last bytes: trimmed gives the kept file and length of each to
    // trim, taken only for those very bytes. Null, with the reason as the join's result, when a
    // capture could not be read or two different ones share a name.
    /** @param {Capture[]} captures @param {Trimmed} trimmed */
    async function joinFiles(captures, trimmed) {
        const read = await readCaptures(captures);
        if (!read) {
            return null;
        }
        // A capture given twice is read twice, as blokjoin does; two different files of the
        // same name cannot both be given. Of captures kept in part, the first bytes and the
        // length are compared.
        const named = await rules.filesByName(
            read,
            /** @param {KeptFile | Folder} a @param {KeptFile | Folder} b */
            (a, b) =>
                rules.sameFile(a, b, (x, y) =>
                    // Past the folders, both are kept files with their numbers.
                    client.equal(/** @type {KeptFile} */ (x), /** @type {KeptFile} */ (y)),
                ),
        );
        if (named.clash !== undefined) {
            state.setResult('join', {
                problem: `Two different captures are called ${named.clash}: rename one of them first.`,
            });
            return null;
        }
        /** @type {Map<string, WorkerRunFile>} */
        const files = new Map();
        /** @type {Trimmed} */
        const cut = new Map();
        // No clash: every capture's file, by its name.
        const byName = /** @type {Map<string, KeptFile | Folder>} */ (named.files);
        for (const [name, {store, folder, part, size}] of byName) {
            const trim = trimmed.get(name);
            // Past the folders, each file is kept, with its number.
            if (folder) {
                files.set(name, {folder: true});
            } else if (part) {
                files.set(name, {store: /** @type {number} */ (store), size});
            } else if (trim && trim.store === store) {
                files.set(name, {store, length: trim.length});
                cut.set(name, trim);
            } else {
                files.set(name, {store: /** @type {number} */ (store)});
            }
        }
        // The image size the captures give when all their blocks are taken, for the progress bar.
        const expected = rules.joinMemory(
            read.map(([, file]) => rules.captureRead(file.size)),
        ).image;
        return {files, trimmed: cut, expected: Math.max(1, expected)};
    }

    // Runs blokjoin, the progress bar following its progress lines.
    /** @param {string[]} args @param {Map<string, WorkerRunFile>} files @param {number} expected */
    async function runJoin(args, files, expected) {
        let done = 0;
        state.setProgress(done, '');
        const run = await client.run('blokjoin', args, files, (line) => {
            const match = /^Checking Address ([0-9A-F]+)\.\.\.$/.exec(line);
            if (match) {
                done = Math.min(1, parseInt(match[1], 16) / expected);
                state.setProgress(done, `${Math.round(100 * done)} %`);
            }
        });
        const complete = run.status === 0;
        state.setProgress(complete ? 1 : done, complete ? '100 %' : 'stopped');
        return run;
    }

    // trimmed: Map name -> {store, length} of the captures to join without their last bytes.
    /** @param {Trimmed} [trimmed] */
    async function join(trimmed = new Map()) {
        const clicked = performance.now();
        const imageName = /** @type {HTMLInputElement} */ ($('image-name')).value.trim();
        if (!isPlainName(imageName)) {
            state.setResult('join', {problem: 'Give the image a file name, without folders.'});
            $('image-name').focus();
            return;
        }
        await during('join', async ({captures}) => {
            state.setResult('join', {working: 'Joining…'});
            const given = await joinFiles(captures, trimmed);
            if (!given) {
                return;
            }
            const args = [...captures.map((capture) => capture.name), imageName];
            const run = await runJoin(args, given.files, given.expected);
            prepareJoin();
            state.setResult('join', {run, trimmed: [...given.trimmed.keys()]});
            const made = run.files.get(imageName);
            if (made) {
                const label = run.status === 0 ? 'Joined image' : 'Image as far as it was joined';
                state.takeImage(imageName, made, label);
            }
            // From the click to the result on screen, for the benchmark.
            document.body.dataset.lastJoinMs = (performance.now() - clicked).toFixed(1);
            if (run.status === 3) {
                state.setOffer(await trailerOffer(run, captures, given.files, given.trimmed));
            }
        });
    }

    // After a "No SOH", offers to join again without the bytes after the last whole block of
    // the capture where the join stopped, when they are all end of transmission or line ends.
    // That capture is the one the run opened last, never a name read out of its lines. Those
    // trimmed already stay trimmed.
    /**
     * @param {Run} run
     * @param {Capture[]} captures
     * @param {Map<string, WorkerRunFile>} files
     * @param {Trimmed} trimmed
     * @returns {Promise<Offer | null>}
     */
    async function trailerOffer(run, captures, files, trimmed) {
        const {output} = run;
        const last = output.tail.length
            ? output.tail[output.tail.length - 1]
            : output.head[output.head.length - 1];
        const at = rules.captureStoppedAt(
            run.opened,
            captures.map((capture) => capture.name),
        );
        if (!/: No SOH$/.test(last || '') || at < 0 || trimmed.has(captures[at].name)) {
            return null;
        }
        const {name} = captures[at];
        // Every capture joined is among the files.
        const given = /** @type {WorkerRunFile} */ (files.get(name));
        // Of a capture kept in part, what follows its last whole block is not known.
        if (!('store' in given) || 'size' in given) {
            return null;
        }
        const {store} = given;
        const length = await client.lengthWithoutTrailer({store});
        return length < 0 ? null : {name, store, length, trimmed};
    }

    // The testers to ask about an image, and a note on why when it is not one tester.
    /** @param {KeptFile | UnreadImage} file */
    function testersOf(file) {
        const nibbles = file.packed ? 2 * file.size : file.size;
        const length = `0x${nibbles.toString(16).toUpperCase()} nibbles`;
        const testers = rules.testersFor(nibbles);
        // The form of a file that is not read is not known, nor, then, its nibbles.
        if (rules.imageRead(file.size) === 'unread') {
            const note = 'No tester knows an image of 4 GiB or more: both were asked.';
            return {testers: rules.ALL_TESTERS, note};
        }
        if (testers.length === 0) {
            const note = `No tester knows an image of ${length}: both were asked.`;
            return {testers: rules.ALL_TESTERS, note};
        }
        if (testers.length === 2) {
            const note = `${length} fit a Brontal and a Dirvo image: both testers were asked; the one for your calculator counts.`;
            return {testers, note};
        }
        return {testers, note: null};
    }

    // Runs one tester on the image: its run, and its unpacked copy or null.
    /**
     * @param {string} tester
     * @param {Image} image
     * @param {KeptFile | UnreadImage} file
     */
    async function runTester(tester, image, file) {
        const output = rules.unpackedName(image.name);
        const given = new Map([
            [
                image.name,
                file.unread ? {unread: file.size, packed: file.packed} : {store: file.store},
            ],
        ]);
        const run = await client.run(tester, [image.name, output], given);
        return {tester, run, unpacked: run.files.get(output) || null};
    }

    async function check() {
        await during('check', async ({image: given}) => {
            // Check is offered only with an image.
            const image = /** @type {Image} */ (given);
            state.setResult('check', {working: 'Checking…'});
            /** @type {KeptFile | UnreadImage} */
            let file;
            try {
                file = await image.keeping;
            } catch (unreadable) {
                state.setResult('check', {
                    problem: `${image.name} could not be read: pick it again.`,
                });
                return;
            }
            const {testers, note} = testersOf(file);
            const runs = [];
            for (const tester of testers) {
                runs.push(await runTester(tester, image, file));
            }
            state.setResult('check', {note, runs, image: image.name, size: file.size});
        });
    }

    // --- Wiring ----------------------------------------------------------------------------

    /** @param {HTMLElement} zone @param {(files: File[]) => void} take */
    function dropZone(zone, take) {
        zone.addEventListener('dragover', (event) => {
            event.preventDefault();
            zone.classList.add('over');
        });
        zone.addEventListener('dragleave', () => zone.classList.remove('over'));
        zone.addEventListener('drop', (event) => {
            event.preventDefault();
            zone.classList.remove('over');
            // A drop always carries what was dropped.
            const {files, items} = /** @type {DataTransfer} */ (event.dataTransfer);
            const entries = [...items].map(
                (item) => (item.webkitGetAsEntry && item.webkitGetAsEntry()) || null,
            );
            take(noteFolders([...files], entries));
        });
    }

    /** @param {File[]} files */
    function pickImage(files) {
        if (files.length) {
            state.pickImage(files[0]);
        }
    }

    dropZone($('capture-drop'), (files) => state.addCaptures(files));
    dropZone($('image-drop'), pickImage);
    // WebKit keeps a picker's entries from its first choice for every later one, and a folder
    // picked then would be taken for a file: each choice is made in a fresh picker.
    /** @param {Event} event */
    function takePickedCaptures(event) {
        const picker = /** @type {HTMLInputElement & {webkitEntries?: FileSystemEntry[]}} */ (
            event.target
        );
        const {files, webkitEntries} = picker;
        // A file input always has its list of files.
        const picked = /** @type {FileList} */ (files);
        state.addCaptures(noteFolders([...picked], [...(webkitEntries || [])]));
        // Emptied first: Firefox gives a copy of a file input the files of the original, and
        // would see no change when the same files are picked again.
        picker.value = '';
        const fresh = /** @type {HTMLInputElement} */ (picker.cloneNode());
        fresh.addEventListener('change', takePickedCaptures);
        const focused = document.activeElement === picker;
        picker.replaceWith(fresh);
        if (focused) {
            fresh.focus();
        }
    }
    $('capture-picker').addEventListener('change', takePickedCaptures);
    $('image-picker').addEventListener('change', (event) => {
        const picker = /** @type {HTMLInputElement} */ (event.target);
        pickImage([.../** @type {FileList} */ (picker.files)]);
        picker.value = '';
    });
    $('sort-captures').addEventListener('click', () => state.sortByName());
    $('join').addEventListener('click', () => join());
    $('check').addEventListener('click', () => check());
    if (typeof crypto !== 'object' || crypto === null || !crypto.subtle) {
        $('page-note').textContent = messages.explainMissing('crypto');
        $('page-note').hidden = false;
    }
    prepareJoin();
    render('captures');
    recordPage(state);
}
