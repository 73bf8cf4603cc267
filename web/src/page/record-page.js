// The page's recording: the serial port chosen in the browser's own chooser, its bytes and the
// time they came handed to the recorder (recorder.js, blokrec's core), what the core answers
// written back, and the capture put in the list at the end. The port lives on the page's own
// thread, where the browser gives it: a port cannot be handed to a worker. Each read is handed
// on as it comes, and the progress drawn at most ten times a second, so that the line is never
// kept waiting by the page. Each recording is kept on the browser's durable storage
// (record-store.js) as it comes, and listed again from there at the next visit.

import RECORD_CORE from 'romtools-built/record-core.js';
import * as messages from './messages.js';
import {element} from './render.js';
import * as rules from '../record/record-rules.js';
import * as storing from '../record/record-store.js';
import * as recorder from '../record/recorder.js';

/** @typedef {import('../record/recorder.js').Step} Step */
/** @typedef {import('../record/recorder.js').Port} Port */
/** @typedef {import('../record/recorder.js').Receiver} Receiver */
/** @typedef {ReturnType<typeof recorder.session>} Session */
/** @typedef {ReturnType<typeof recorder.line>} Line */
/** @typedef {import('../record/record-store.js').Store} Store */
/** @typedef {import('../record/record-store.js').Change} Change */
/** @typedef {import('../record/record-store.js').Recording} StoredRecording */
/**
 * A recording on the storage: its store, its key there, and its blocks on their way.
 * @typedef {{store: Store, key: number, keeper: ReturnType<typeof storing.keeper>}} Kept
 */
/**
 * The recording under way.
 * @typedef {object} Recording
 * @property {string} phase
 * @property {Port | null} port
 * @property {Session | null} session
 * @property {Line | null} line
 * @property {(() => void) | null} abandon
 */

// state: the page's state (state.js), into which a recording puts its capture.
/** @param {ReturnType<typeof import('../page/state.js').pageState>} state */
export function recordPage(state) {
    // The page's own elements, which always exist: its buttons and its speed by their kind.
    const $ = /** @type {{
        (id: 'record' | 'stop'): HTMLButtonElement,
        (id: 'record-speed'): HTMLSelectElement,
        (id: string): HTMLElement,
    }} */ ((/** @type {string} */ id) => document.getElementById(id));
    const said = messages.record;
    // The browser's Web Serial, which the types of the DOM do not hold.
    const serial =
        typeof navigator === 'object' && 'serial' in navigator
            ? /** @type {{requestPort: () => Promise<Port>}} */ (navigator['serial'])
            : null;

    // Where the browser gives pages no serial port, the page says so once, and the rest of it
    // works as before.
    if (!serial) {
        $('record-unavailable').textContent = said.unavailable;
        $('record-unavailable').hidden = false;
        $('record').disabled = true;
        $('record-speed').disabled = true;
        $('stop').disabled = true;
        return;
    }

    const LOCK_WAIT_MS = 2000;
    /** @type {LockManager | null} */
    const locks = typeof navigator === 'object' && navigator.locks ? navigator.locks : null;
    // The recordings listed in this tab by their key in the storage: one no longer listed was
    // removed, and is deleted there too.
    const listedHere = new Set();
    // Ports whose close has not ended: the page still holds them, whatever an open says.
    const closing = new WeakSet();
    let persistAsked = false;

    // The recording under way, or null: {phase ('choosing', 'opening', 'waiting',
    // 'receiving', 'ending' from the core's end on), port, line (recorder.line's), its
    // session, abandon() (leaves the opening)}.
    /** @type {Recording | null} */
    let current = null;
    // What the next draw shows: the status line, and the resends not yet listed.
    let status = '';
    /** @type {string[]} */
    let newLog = [];

    const clock = {
        now: () => performance.now(),
        /**
         * @param {() => void} callback
         * @param {number} ms
         */
        setTimer: (callback, ms) => setTimeout(callback, ms),
        /** @param {ReturnType<typeof setTimeout>} handle */
        clearTimer: (handle) => clearTimeout(handle),
    };
    // A later task of the event loop, with none of the wait setTimeout adds to timers set
    // from timers: a message posted to the page itself.
    const tasks = new MessageChannel();
    /** @type {(() => void)[]} */
    const waiting = [];
    // Each message answers one callback put before it.
    tasks.port1.onmessage = () => /** @type {() => void} */ (waiting.shift())();
    /** @param {() => void} callback */
    function nextTask(callback) {
        waiting.push(callback);
        tasks.port2.postMessage(0);
    }

    function draw() {
        $('record-status').textContent = status;
        if (newLog.length) {
            $('record-log').append(...newLog.map((text) => element('li', {text})));
            newLog = [];
        }
    }
    const redraw = rules.throttle(draw, clock);

    function kept() {
        return current && current.session ? current.session.capture.blocks : 0;
    }

    function controls() {
        $('record').disabled = current !== null;
        $('record-speed').disabled = current !== null;
        $('stop').disabled = !current || rules.stopDoes(current.phase, kept()) === 'nothing';
        // The phase of the recording under way, or 'no', for the tests and the benchmark.
        document.body.dataset.recording = current ? current.phase : 'no';
    }

    // Shown at once: a change of phase or an outcome, never a block's progress.
    /**
     * @param {string} text
     * @param {string | null} [problem]
     */
    function say(text, problem = null) {
        status = text;
        redraw.flush();
        $('record-problem').textContent = problem || '';
        $('record-problem').hidden = problem === null;
    }

    // One sentence on where the recordings are kept, shown once: none where the browser offers
    // no durable storage or refuses it, or when it fails.
    /** @param {string} text */
    function sayStorage(text) {
        $('record-storage').textContent = text;
        $('record-storage').hidden = false;
    }

    // Whether another tab holds a recording's lock (it still records); null without Web Locks.
    // A tab that is going (this one before its reload) lets its locks go a moment after its
    // page is gone: a lock held that long is another tab's.
    /**
     * @param {string} lock
     * @returns {Promise<boolean | null>}
     */
    async function runningElsewhere(lock) {
        if (!locks) {
            return null;
        }
        try {
            const signal = AbortSignal.timeout(LOCK_WAIT_MS);
            return await locks.request(lock, {signal}, () => false);
        } catch (held) {
            // What a lock's request rejects with: a DOMException, named.
            const named = /** @type {{name?: string}} */ (held);
            return held && (named.name === 'TimeoutError' || named.name === 'AbortError')
                ? true
                : null;
        }
    }

    // Lists again every recording kept, in its order: a whole one as it was, one cut short (the
    // page left while it recorded, and no tab records it now) as a partial of its blocks, under
    // the name its outcome gives it. One still recording in another tab is left.
    /** @param {Store} store */
    async function restore(store) {
        /** @type {number[]} */
        const empty = [];
        for (const listed of await store.list()) {
            /** @type {StoredRecording | undefined} */
            let record = listed;
            if (!record.ended) {
                const running = await runningElsewhere(record.lock);
                if (!storing.cutShort(record, running, Date.now())) {
                    continue;
                }
                // Its tab may have ended it (or let it go) while this one waited for its lock:
                // it is taken as it is now, with every block stored meanwhile.
                record = (await store.list()).find((now) => now.key === listed.key);
                if (!record) {
                    continue;
                }
            }
            const blocks = await store.blocks(record.key);
            if (!record.ended) {
                if (blocks.length === 0) {
                    empty.push(record.key);
                    continue;
                }
                const names = state.captures.map((capture) => capture.name);
                record.name = rules.captureName(state.recorded, names, true).name;
                record.partial = true;
                record.ended = true;
                await store.update([[record.key, {name: record.name, partial: true, ended: true}]]);
            }
            // A partial that the storage kept no block of (it failed at the first) is nothing.
            if (record.partial && blocks.length === 0) {
                empty.push(record.key);
                continue;
            }
            // Two tabs each name their recordings as their own list counts them: the second of
            // one name takes the next number free, so that no name is listed twice.
            // A recording that ended was given its name and outcome as it ended.
            const taken = state.captures.map((capture) => capture.name);
            if (taken.includes(/** @type {string} */ (record.name))) {
                const partial = /** @type {boolean} */ (record.partial);
                record.name = rules.captureName(state.recorded, taken, partial).name;
                await store.update([[record.key, {name: record.name}]]);
            }
            const name = /** @type {string} */ (record.name);
            const file = new File(blocks, name, {type: 'application/octet-stream'});
            state.addRecorded(file, /** @type {boolean} */ (record.partial), {
                key: record.key,
                downloaded: !!record.downloaded,
                cut: false,
            });
            if (record.partial && record.ticked) {
                state.tick(state.captures.length - 1, true);
            }
        }
        if (empty.length) {
            await store.remove(empty);
        }
    }

    // The storage follows the list: each recording's name, place, tick and download, and a
    // recording removed from the list is deleted.
    /** @param {Store} store */
    function listChanged(store) {
        /** @type {[number, Change][]} */
        const changes = [];
        const present = new Set();
        state.captures.forEach((capture, order) => {
            const stored = capture.stored;
            if (stored && stored.key !== null) {
                present.add(stored.key);
                listedHere.add(stored.key);
                const {ticked} = capture;
                // A whole capture of which the storage kept only the first blocks is kept
                // there under its partial name, as blokrec keeps a failed transfer's.
                const name = stored.cut ? `${capture.name}.partial` : capture.name;
                changes.push([stored.key, {name, order, ticked, downloaded: stored.downloaded}]);
            }
        });
        const removed = [...listedHere].filter((key) => !present.has(key));
        for (const key of removed) {
            listedHere.delete(key);
        }
        following(store.update(changes));
        if (removed.length) {
            following(store.remove(removed));
        }
    }

    // The changes of the list on their way to the storage, for the tests: a page left in the
    // instant after a change may lose it.
    let unsettled = 0;
    /** @param {Promise<unknown>} change */
    function following(change) {
        document.body.dataset.listStoring = String(++unsettled);
        const settled = () => {
            document.body.dataset.listStoring = String(--unsettled);
        };
        change.then(settled, settled);
    }

    // Where storage is blocked, some engines throw at the very mention of indexedDB.
    function indexedDBOrNull() {
        try {
            return self.indexedDB || null;
        } catch (blocked) {
            return null;
        }
    }

    // The test's and the benchmark's switch: recordings in memory only, as without storage.
    const inMemory = Boolean(/** @type {any} */ (window).romtoolsRecordInMemory);
    const storage = (async () => {
        const store = inMemory ? null : await storing.open(indexedDBOrNull());
        if (!store) {
            sayStorage(said.storageMissing);
        } else {
            try {
                await restore(store);
            } catch (failed) {
                sayStorage(said.storageFailed);
            }
            state.watchCaptures(() => listChanged(store));
            listChanged(store);
        }
        // The list is restored, for the tests.
        document.body.dataset.restored = 'yes';
        return store;
    })();

    // What each step of the core shows: the progress of kept blocks, and each block asked for
    // again or sent again, drawn with the next redraw.
    /** @param {Step} step */
    function onStep(step) {
        // Steps come only while a recording is under way.
        const recording = /** @type {Recording} */ (current);
        if (!recording.session) {
            // The start request, before the page has the session.
            return;
        }
        if (step.event === 'kept') {
            if (recording.phase === 'waiting') {
                recording.phase = 'receiving';
                controls();
            }
            status = said.received(step.address, recording.session.capture.blocks);
            redraw.request();
        } else if (step.event === 'resend') {
            newLog.push(said.resend(step.address, step.fault, step.tries));
            redraw.request();
        } else if (step.event === 'repeat') {
            newLog.push(said.repeat(step.address));
            redraw.request();
        } else if (step.event === 'end') {
            // From the core's end on, Stop does nothing: what came is kept as it ended.
            recording.phase = 'ending';
            controls();
        }
    }

    // The capture joins the list under its name, or the page says why nothing came; the
    // storage keeps its name and outcome, or forgets a recording that kept nothing.
    /**
     * @param {Session} session
     * @param {string} how
     * @param {Kept | null} kept
     */
    function listOutcome(session, how, kept) {
        const blocks = session.capture.blocks;
        const kind = rules.outcome(how, blocks);
        const problem = how === 'done' ? null : how;
        // A transfer that ended has taken at least its first step.
        const last = /** @type {Step} */ (session.last);
        const about = {address: last.address, block: last.block?.[1]};
        const why = problem && messages.explainRecordProblem(problem, about);
        if (kind === 'nothing') {
            if (kept) {
                kept.store.remove([kept.key]).catch(() => {});
            }
            say(said.nothingKept, why);
            return;
        }
        const partial = kind === 'partial';
        const {name} = rules.captureName(state.recorded, state.names, partial);
        const file = new File(session.capture.parts(), name, {type: 'application/octet-stream'});
        // Blocks that only this tab holds (the storage failed): at the next visit the stored
        // ones are listed as a partial capture, under the partial name.
        const cut = Boolean(kept) && !partial && !(/** @type {Kept} */ (kept).keeper.working);
        if (kept) {
            const stored = {
                name: cut ? `${name}.partial` : name,
                partial: partial || cut,
                ended: true,
            };
            kept.store.update([[kept.key, stored]]).catch(() => {});
        }
        state.addRecorded(file, partial, {key: kept ? kept.key : null, downloaded: false, cut});
        say(partial ? said.keptPartial(name, blocks) : said.saved(name, blocks), why);
    }

    async function record() {
        if (current) {
            return;
        }
        const baudRate = Number($('record-speed').value);
        $('record-log').replaceChildren();
        newLog = [];
        current = {phase: 'choosing', port: null, session: null, line: null, abandon: null};
        controls();
        say(said.choosing);
        const recording = current;
        try {
            try {
                recording.port = await /** @type {NonNullable<typeof serial>} */ (
                    serial
                ).requestPort();
            } catch (error) {
                // The chooser rejects with a DOMException.
                const refused = /** @type {Error} */ (error);
                if (refused && refused.name === 'NotFoundError') {
                    say(said.notChosen);
                } else {
                    say(said.notChosen, messages.explainRecordProblem('not-allowed', refused));
                }
                return;
            }
            recording.phase = 'opening';
            controls();
            say(said.opening(baudRate));
            // An opening that never ends is left by Stop; a port that opens after that is
            // closed at once, and nothing is recorded.
            const opening = recording.port.open({baudRate, ...rules.PORT_OPTIONS}).then(
                () => 'open',
                () => 'in-use',
            );
            const abandoned = new Promise((resolve) => {
                recording.abandon = () => resolve('abandoned');
            });
            const opened = await Promise.race([opening, abandoned]);
            if (opened === 'abandoned') {
                opening.then(
                    /** @type {(late: string) => unknown} */ (
                        (late) =>
                            late === 'open' &&
                            /** @type {Port} */ (recording.port).close().catch(() => {})
                    ),
                );
                say(said.notOpened);
                return;
            }
            if (opened === 'in-use') {
                // A port whose last close never ended is this page's own, not another's.
                const why = closing.has(recording.port) ? 'still-closing' : 'in-use';
                say(said.notRecorded, messages.explainRecordProblem(why));
                return;
            }
            try {
                await transfer(recording);
            } catch (broken) {
                // The page itself failed (its core could not be made): the port is let go,
                // given the time of any close.
                const about = {
                    message: /** @type {Error} */ (broken).message,
                    recordings: state.recordings > 0,
                };
                say(said.notRecorded, messages.explainRecordProblem('broken', about));
                await letGo(recording.port, recording.port.close());
            }
        } finally {
            current = null;
            controls();
            // Recordings ended, for the tests and the benchmark.
            document.body.dataset.recordings = String(
                Number(document.body.dataset.recordings || 0) + 1,
            );
        }
    }

    // The sender's wait counted down once a second, as long as the status is still the count
    // (a block, Stop or the end replaces it).
    /** @param {Recording} recording */
    function countDown(recording) {
        const since = clock.now();
        /** @type {string | null} */
        let shown = null;
        const tick = () => {
            if (current !== recording || recording.phase !== 'waiting' || status !== shown) {
                return;
            }
            say(said.waiting(rules.senderWaitLeft(since, clock.now())));
            shown = status;
            clock.setTimer(tick, rules.nextCountIn(since, clock.now()));
        };
        shown = status;
        tick();
    }

    // Gives the port's close its time; one that does not end in it is noted, since the page
    // holds the port until it does.
    /**
     * @param {Port} port
     * @param {Promise<void>} closed
     */
    async function letGo(port, closed) {
        holdUntilClosed(port, closed);
        await recorder.within(closed, recorder.LAST_WAIT_MS, clock);
    }

    /**
     * @param {Port} port
     * @param {Promise<void> | null} closed
     */
    function holdUntilClosed(port, closed) {
        if (!closed) {
            return;
        }
        closing.add(port);
        const ended = () => closing.delete(port);
        closed.then(ended, ended);
    }

    // The first recording asks the browser to keep the page's storage when space runs short;
    // nothing waits for the answer (Firefox asks the user).
    function askPersistence() {
        const manager = navigator.storage;
        if (!persistAsked && manager && typeof manager.persist === 'function') {
            persistAsked = true;
            manager.persist().catch(() => {});
        }
    }

    // A new recording on the storage, with its lock held until `ended` resolves, so that no
    // other tab takes it for one cut short: {store, key, keeper}, or null (in memory only).
    /**
     * @param {Store | null} store
     * @param {Promise<unknown>} ended
     * @returns {Promise<Kept | null>}
     */
    async function keepRecording(store, ended) {
        if (!store) {
            return null;
        }
        const lock = `romtools-recording-${Date.now()}-${Math.random()}`;
        if (locks) {
            await new Promise((acquired) => {
                locks
                    .request(lock, () => {
                        acquired(undefined);
                        return ended;
                    })
                    .catch(() => acquired(undefined));
            });
        }
        /** @type {number} */
        let key;
        try {
            key = await store.begin(lock, Date.now());
        } catch (failed) {
            sayStorage(said.storageFailed);
            return null;
        }
        const keeper = storing.keeper(
            (index, block) => store.block(key, index, block),
            () => sayStorage(said.storageFailed),
        );
        return {store, key, keeper};
    }

    // From the first start request to the port let go.
    /** @param {Recording} recording */
    async function transfer(recording) {
        const receiver = await recorder.core(RECORD_CORE);
        askPersistence();
        /** @type {((value?: unknown) => void) | undefined} */
        let finish;
        const finished = new Promise((resolve) => {
            finish = resolve;
        });
        try {
            await transferKept(recording, receiver, await keepRecording(await storage, finished));
        } finally {
            // Set by the promise's executor, which runs at once.
            /** @type {() => void} */ (finish)();
        }
    }

    /**
     * @param {Recording} recording
     * @param {Receiver} receiver
     * @param {Kept | null} kept
     */
    async function transferKept(recording, receiver, kept) {
        // The port is open by now.
        const port = /** @type {Port} */ (recording.port);
        recording.line = recorder.line(port, receiver, {
            ...clock,
            nextTask,
            onStep,
            readError: rules.readError,
            ...(kept && {
                /**
                 * @param {number} index
                 * @param {Uint8Array} block
                 */
                keep: (index, block) => kept.keeper.put(index, block),
            }),
            // Without Web Locks, each ACK is a sign of life that another tab reads; with them,
            // a lock says it, and the line is spared a second write per block.
            ...(kept &&
                !locks && {
                    /** @param {number} count */
                    acked: (count) => {
                        if (kept.keeper.working) {
                            kept.store.acked(kept.key, count, Date.now()).catch(() => {});
                        }
                    },
                }),
        });
        recording.session = recording.line.session;
        if (recording.session.going) {
            recording.phase = 'waiting';
            controls();
            countDown(recording);
        }
        const how = await recording.line.ended;
        holdUntilClosed(port, recording.line.closed);
        listOutcome(recording.session, how, kept);
    }

    // Stop: while the port opens, the opening is left; during the transfer, the sender is
    // cancelled (the core's CAN bytes go out) and the port closed. Once the core has ended,
    // nothing: its capture is listed as it ended.
    function stop() {
        if (!current) {
            return;
        }
        const does = rules.stopDoes(current.phase, kept());
        if (does === 'leave the opening') {
            // Set as the opening begins, before Stop can be clicked.
            /** @type {() => void} */ (current.abandon)();
        } else if (
            does !== 'nothing' &&
            /** @type {Line} */ (current.line).stop(performance.now())
        ) {
            say(said.stopping);
        }
    }

    // The first number the page writes in English loads the browser's locale data, which
    // takes Chromium tens of milliseconds: done as the page loads, and not when a recording's
    // capture is listed, right after the line has been answered.
    (0).toLocaleString('en');
    $('record').addEventListener('click', () => record());
    $('stop').addEventListener('click', stop);
    // Leaving the page stops the transfer, so that the sender is cancelled and the port closed.
    window.addEventListener('pagehide', stop);
    // The browser asks before the page is left while a transfer runs or a recording is listed
    // that was neither downloaded nor removed.
    window.addEventListener('beforeunload', (event) => {
        const unsaved = state.captures.some(
            (capture) => capture.stored && !capture.stored.downloaded,
        );
        // A recording that ended during a join or a check waits for it to be listed.
        const listedRecordings = state.captures.filter((capture) => capture.recorded).length;
        const waiting = state.recordings > listedRecordings;
        if (current !== null || unsaved || waiting) {
            event.preventDefault();
            event.returnValue = '';
        }
    });
    // A recording downloaded is marked so, on the storage too.
    $('captures').addEventListener('click', (/** @type {MouseEvent} */ event) => {
        const link = event.target instanceof Element && event.target.closest('a.download');
        if (!link) {
            return;
        }
        const index = [...$('captures').children].indexOf(
            /** @type {Element} */ (link.closest('li')),
        );
        const capture = state.captures[index];
        if (capture && capture.stored && !capture.stored.downloaded) {
            capture.stored.downloaded = true;
            storage.then((store) => store && listChanged(store));
        }
    });
    controls();
}
