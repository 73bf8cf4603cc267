// The captures, the image, the run in progress and what the page shows of the runs, as one
// record with the rules that change it. The rendering reads it; nothing else writes it. While
// a run lasts nothing changes the captures or the image: files given meanwhile wait, and are
// taken when the run ends.
// files: {keep(file) -> Promise<KeptFile>, keepImage(file) -> Promise<KeptFile>,
// forget(...KeptFile)}; onChange(what) after every change, `what` being 'captures', 'image',
// 'run', 'results', 'progress', 'prewrite' or 'rename'.
// Names as people count (part2 before part10), in one order in every browser: the locale and
// the case order are given, since an engine's own default follows the system's (under a C
// locale WebKitGTK puts every capital first).
const BY_NAME = new Intl.Collator('en', {numeric: true, caseFirst: 'lower'});

// The records the state holds, as the comments in pageState describe them. A result that is
// not of a kind lacks that kind's fields, so that a check of `run` or `runs` tells them apart.
/**
 * @typedef {import('../worker/worker-protocol.js').KeptFile} KeptFile
 * @typedef {import('../worker/worker-protocol.js').WorkerAnswers['run']} Run
 * @typedef {{
 *     keep: (file: File) => Promise<KeptFile>,
 *     keepImage: (file: File) => Promise<KeptFile>,
 *     forget: (...files: KeptFile[]) => void,
 * }} Files
 * @typedef {'captures' | 'image' | 'run' | 'results' | 'progress' | 'prewrite' | 'rename'} Change
 * @typedef {{key: number | null, downloaded: boolean, cut?: boolean}} Stored
 * @typedef {{
 *     id: number, name: string, size: number, keeping: Promise<KeptFile>, recorded?: false,
 *     file?: undefined, partial?: undefined, ticked?: undefined, stored?: undefined,
 * }} GivenCapture
 * @typedef {{
 *     id: number, name: string, size: number, keeping: Promise<KeptFile>, recorded: true,
 *     file: File, partial: boolean, ticked: boolean, stored: Stored | null,
 * }} RecordedCapture
 * @typedef {GivenCapture | RecordedCapture} Capture
 * @typedef {{id: number, name: string, size: number, label: string,
 *     keeping: Promise<KeptFile>}} Image
 * @typedef {'join' | 'check'} RunKind
 * @typedef {{file: File, partial: boolean, stored: Stored | null}} Recorded
 * @typedef {['captures', File[]] | ['image', File] | ['recorded', Recorded]} Waiting
 * @typedef {{tester: string, run: Run, unpacked: KeptFile | null}} TesterRun
 * @typedef {{working: string, problem?: undefined, run?: undefined, runs?: undefined}
 *     | {problem: string, working?: undefined, run?: undefined, runs?: undefined}} PlainResult
 * @typedef {{run: Run, trimmed: string[], runs?: undefined}} JoinResult
 * @typedef {{note: string | null, runs: TesterRun[], image: string, size: number,
 *     run?: undefined}} CheckResult
 * @typedef {PlainResult | JoinResult | CheckResult} Result
 * @typedef {{store: number, length: number}} Trim
 * @typedef {{name: string, store: number, length: number, trimmed: Map<string, Trim>}} Offer
 * @typedef {NonNullable<ReturnType<typeof import('../rules/rules.js').nameProblem>>} NameProblem
 * @typedef {'taken' | NameProblem} RenameWhy
 * @typedef {{id: number, name: string, why: RenameWhy}} RenameRefused
 */

/** @param {Files} files @param {(what: Change) => void} onChange */
export function pageState(files, onChange) {
    let nextId = 1;
    // In the order they are joined: {id, name, size, keeping: Promise<KeptFile>}; a recorded
    // one also has {recorded: true, file (its bytes, to download), partial (a failed
    // transfer's blocks), ticked (a partial one is joined only when the user ticks it), stored
    // (the recorder's record of it on the browser's storage)}.
    /** @type {Capture[]} */
    const captures = [];
    // Recordings that listed a capture, which number the next one's name.
    let recorded = 0;
    // {id, name, size, label, keeping: Promise<KeptFile>} or null.
    /** @type {Image | null} */
    let image = null;
    // 'join', 'check' or null.
    /** @type {RunKind | null} */
    let running = null;
    // Whether the run in progress gave the image: it is the result the user asked for, and an
    // image given meanwhile does not replace it.
    let ranImage = false;
    // [['captures', files], ['image', file] or ['recorded', {file, partial}]] given during a
    // run.
    /** @type {Waiting[]} */
    const waiting = [];
    // What each result area shows, or null: {working: text}, {problem: text}, a join's
    // {run, trimmed: [names]} or a check's {note, runs: [{tester, run, unpacked}], image (its
    // name), size (its length)}. A result replaced lets the worker forget the outputs and
    // unpacked copies that it showed.
    /** @type {{join: PlainResult | JoinResult | null, check: PlainResult | CheckResult | null}} */
    const results = {join: null, check: null};
    // The offer to join again without a capture's trailing bytes: {name, store, length, trimmed
    // (Map name -> {store, length} of those trimmed already)}, or null. It belongs to the
    // captures and the join's result it was made for.
    /** @type {Offer | null} */
    let offer = null;
    // The progress of the join under way or last: {done (0 to 1), text}, or null before any.
    /** @type {{done: number, text: string} | null} */
    let progress = null;
    // The name of an image given during a join that gave one, which was left out.
    /** @type {string | null} */
    let leftOut = null;
    // How many times memory for the next join is still being written (for the benchmark).
    let prewritesUnderWay = 0;
    // Whether the worker stopped: nothing can be run any more.
    let stopped = false;
    // The last rename refused, until the user edits a name again: {id (the capture's), name
    // (the one refused), why ('taken', or what the name rule said: 'empty', 'not-plain',
    // 'too-long')}, or null.
    /** @type {RenameRefused | null} */
    let renameRefused = null;
    // Called after every change of the captures (the recordings' storage follows the list).
    /** @type {(() => void)[]} */
    const captureWatchers = [];

    /** @param {Result | null} result @returns {KeptFile[]} */
    function filesShownBy(result) {
        if (result && result.run) {
            return [result.run.output];
        }
        if (result && result.runs) {
            return result.runs.flatMap(({run, unpacked}) => [
                run.output,
                ...(unpacked ? [unpacked] : []),
            ]);
        }
        return [];
    }

    // The one way a result area changes. The offer to join again belongs to the join's result
    // it was made for: any new one, the join again included, takes it away.
    /**
     * @template {RunKind} A
     * @param {A} area
     * @param {(typeof results)[A]} result
     */
    function setResult(area, result) {
        const before = filesShownBy(results[area]);
        if (area === 'join' && result !== results.join) {
            offer = null;
        }
        results[area] = result;
        const after = new Set(filesShownBy(result));
        const gone = before.filter((file) => !after.has(file));
        if (gone.length) {
            files.forget(...gone);
        }
        onChange('results');
    }

    // A file that leaves the state is dropped by the worker too, once it is read.
    /** @param {{keeping: Promise<KeptFile>}} entry */
    function forgetFile(entry) {
        entry.keeping.then(
            (done) => files.forget(done),
            () => {},
        );
    }

    /** @param {File} file */
    function keepFile(file, keep = files.keep) {
        const keeping = keep(file);
        keeping.catch(() => {});
        return keeping;
    }

    // The captures changed: an offer made for the last ones goes.
    function capturesChanged() {
        offer = null;
        onChange('captures');
        for (const watcher of captureWatchers) {
            watcher();
        }
    }

    /** @param {File[]} given */
    function addCaptures(given) {
        if (given.length === 0) {
            return;
        }
        if (running) {
            waiting.push(['captures', given]);
            onChange('run');
            return;
        }
        for (const file of given) {
            captures.push({
                id: nextId++,
                name: file.name,
                size: file.size,
                keeping: keepFile(file),
            });
        }
        capturesChanged();
    }

    // A recording's capture joins the list; a partial one is left out of joins until ticked.
    // stored: the recorder's own record of where it is kept, carried along as it is.
    /** @param {File} file @param {boolean} partial @param {Stored | null} [stored] */
    function addRecorded(file, partial, stored = null) {
        ++recorded;
        if (running) {
            waiting.push(['recorded', {file, partial, stored}]);
            onChange('run');
            return;
        }
        captures.push({
            id: nextId++,
            name: file.name,
            size: file.size,
            keeping: keepFile(file),
            recorded: true,
            file,
            partial,
            ticked: false,
            stored,
        });
        capturesChanged();
    }

    // Whether a partial capture is joined.
    /** @param {number} index @param {boolean} ticked */
    function tick(index, ticked) {
        const capture = captures[index];
        if (running || !capture || !capture.partial) {
            return;
        }
        capture.ticked = ticked;
        capturesChanged();
    }

    // A recorded capture takes the name the user gives it; false, the name unchanged, during a
    // run, when the name rule found a fault in it (`problem`, see rules.nameProblem),
    // or when another capture has that name (a join could not tell them apart). A refusal is
    // kept, with why, until the next edit.
    /** @param {number} index @param {string} name @param {NameProblem | null} [problem] */
    function rename(index, name, problem = null) {
        const capture = captures[index];
        if (running || !capture || !capture.recorded) {
            return false;
        }
        const taken = captures.some((other) => other !== capture && other.name === name);
        if (problem || taken) {
            renameRefused = {id: capture.id, name, why: problem || 'taken'};
            onChange('rename');
            return false;
        }
        renameRefused = null;
        capture.name = name;
        capturesChanged();
        return true;
    }

    // The user edits a name again: the last refusal has been read.
    function renameEdited() {
        if (renameRefused) {
            renameRefused = null;
            onChange('rename');
        }
    }

    // The captures a join takes: every one but the partial ones not ticked.
    const joinable = () => captures.filter((capture) => !capture.partial || capture.ticked);

    /** @param {number} index @param {number} step */
    function move(index, step) {
        if (running || index + step < 0 || index + step >= captures.length) {
            return;
        }
        const [capture] = captures.splice(index, 1);
        captures.splice(index + step, 0, capture);
        capturesChanged();
    }

    /** @param {number} index */
    function remove(index) {
        if (running || index < 0 || index >= captures.length) {
            return;
        }
        forgetFile(captures.splice(index, 1)[0]);
        capturesChanged();
    }

    function sortByName() {
        if (running) {
            return;
        }
        captures.sort((a, b) => BY_NAME.compare(a.name, b.name));
        capturesChanged();
    }

    // The image is replaced, with whatever was shown about the last one.
    /**
     * @param {string} name @param {number} size @param {Promise<KeptFile>} keeping
     * @param {string} label
     */
    function setImage(name, size, keeping, label) {
        if (image) {
            forgetFile(image);
        }
        image = {id: nextId++, name, size, label, keeping};
        leftOut = null;
        onChange('image');
        // What was shown about the last image belongs to it, not to this one.
        setResult('check', null);
    }

    /** @param {File} file */
    function pickImage(file) {
        if (running) {
            waiting.push(['image', file]);
            onChange('run');
            return;
        }
        setImage(file.name, file.size, keepFile(file, files.keepImage), 'Image file');
    }

    // What the run works on, as it is when it starts.
    /** @param {RunKind} kind */
    function startRun(kind) {
        if (running) {
            return null;
        }
        running = kind;
        onChange('run');
        return {captures: joinable(), image};
    }

    // A run's image: only while that run lasts.
    /** @param {string} name @param {KeptFile} made @param {string} label */
    function takeImage(name, made, label) {
        if (running === 'join') {
            setImage(name, made.size, Promise.resolve(made), label);
            ranImage = true;
        }
    }

    // Takes what was given during the run; returns the images given meanwhile that were left
    // out because the run gave the image.
    /** @returns {File[]} */
    function endRun() {
        const keepRunImage = ranImage;
        running = null;
        ranImage = false;
        onChange('run');
        const left = [];
        for (const [kind, given] of waiting.splice(0)) {
            if (kind === 'captures') {
                addCaptures(given);
            } else if (kind === 'recorded') {
                --recorded;
                addRecorded(given.file, given.partial, given.stored);
            } else if (keepRunImage) {
                left.push(given);
            } else {
                pickImage(given);
            }
        }
        if (left.length) {
            leftOut = left[left.length - 1].name;
            onChange('image');
        }
        return left;
    }

    /** @param {Offer | null} made */
    function setOffer(made) {
        offer = made;
        onChange('results');
    }

    /** @param {number} done @param {string} text */
    function setProgress(done, text) {
        progress = {done, text};
        onChange('progress');
    }

    // Memory for the next join asked of the worker (+1), or written (-1).
    /** @param {number} step */
    function prewriteAsked(step) {
        prewritesUnderWay += step;
        onChange('prewrite');
    }

    function workerStopped() {
        stopped = true;
        onChange('run');
    }

    return {
        get captures() {
            return captures.slice();
        },
        get recorded() {
            return recorded;
        },
        // Every capture's name, listed or waiting for the run to end: a recording's capture
        // takes none of them.
        get names() {
            const given = waiting.flatMap(([kind, files]) => {
                if (kind === 'captures') {
                    return files.map((file) => file.name);
                }
                return kind === 'recorded' ? [files.file.name] : [];
            });
            return [...captures.map((capture) => capture.name), ...given];
        },
        // The recorded captures listed, or waiting for the run to end.
        get recordings() {
            const waited = waiting.filter(([kind]) => kind === 'recorded').length;
            return captures.filter((capture) => capture.recorded).length + waited;
        },
        get renameRefused() {
            return renameRefused;
        },
        get image() {
            return image;
        },
        get running() {
            return running;
        },
        get waiting() {
            return waiting.length;
        },
        get results() {
            return {...results};
        },
        get offer() {
            return offer;
        },
        get progress() {
            return progress;
        },
        get leftOut() {
            return leftOut;
        },
        get prewritesUnderWay() {
            return prewritesUnderWay;
        },
        get stopped() {
            return stopped;
        },
        canChange: () => running === null,
        canJoin: () => running === null && joinable().length > 0,
        canCheck: () => running === null && image !== null,
        addCaptures,
        addRecorded,
        tick,
        rename,
        renameEdited,
        move,
        remove,
        sortByName,
        pickImage,
        startRun,
        takeImage,
        endRun,
        setResult,
        setOffer,
        setProgress,
        prewriteAsked,
        workerStopped,
        watchCaptures: (/** @type {() => void} */ watcher) => captureWatchers.push(watcher),
    };
}
