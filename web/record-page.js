// The page's recording: the serial port chosen in the browser's own chooser, its bytes and the
// time they came handed to the recorder (recorder.js, blokrec's core), what the core answers
// written back, and the capture put in the list at the end. The port lives on the page's own
// thread, where the browser gives it: a port cannot be handed to a worker. Each read is handed
// on as it comes, and the progress drawn at most ten times a second, so that the line is never
// kept waiting by the page.
'use strict';

/* exported romtoolsRecordPage */
// state: the page's state (state.js), into which a recording puts its capture.
function romtoolsRecordPage(state) {
    /** @type {(id: string) => any} */
    const $ = (id) => document.getElementById(id);
    const rules = romtoolsRecordRules;
    const said = romtoolsMessages.record;
    /** @type {any} */
    const serial =
        typeof navigator === 'object' && 'serial' in navigator ? navigator['serial'] : null;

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

    // The recording under way, or null: {phase ('choosing', 'opening', 'waiting',
    // 'receiving', 'ending' from the core's end on), port, line (romtoolsRecorder.line's), its
    // session, abandon() (leaves the opening)}.
    let current = null;
    // What the next draw shows: the status line, and the resends not yet listed.
    let status = '';
    let newLog = [];

    const clock = {
        now: () => performance.now(),
        setTimer: (callback, ms) => setTimeout(callback, ms),
        clearTimer: (handle) => clearTimeout(handle),
    };
    // A later task of the event loop, with none of the wait setTimeout adds to timers set
    // from timers: a message posted to the page itself.
    const tasks = new MessageChannel();
    const waiting = [];
    tasks.port1.onmessage = () => waiting.shift()();
    function nextTask(callback) {
        waiting.push(callback);
        tasks.port2.postMessage(0);
    }

    function draw() {
        $('record-status').textContent = status;
        if (newLog.length) {
            $('record-log').append(...newLog.map((text) => romtoolsRender.element('li', {text})));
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
    function say(text, problem = null) {
        status = text;
        redraw.flush();
        $('record-problem').textContent = problem || '';
        $('record-problem').hidden = problem === null;
    }

    // What each step of the core shows: the progress of kept blocks, and each block asked for
    // again or sent again, drawn with the next redraw.
    function onStep(step) {
        if (!current.session) {
            // The start request, before the page has the session.
            return;
        }
        if (step.event === 'kept') {
            if (current.phase === 'waiting') {
                current.phase = 'receiving';
                controls();
            }
            status = said.received(step.address, current.session.capture.blocks);
            redraw.request();
        } else if (step.event === 'resend') {
            newLog.push(said.resend(step.address, step.fault, step.tries));
            redraw.request();
        } else if (step.event === 'repeat') {
            newLog.push(said.repeat(step.address));
            redraw.request();
        } else if (step.event === 'end') {
            // From the core's end on, Stop does nothing: what came is kept as it ended.
            current.phase = 'ending';
            controls();
        }
    }

    // The capture joins the list under its name, or the page says why nothing came.
    function listOutcome(session, how) {
        const blocks = session.capture.blocks;
        const kind = rules.outcome(how, blocks);
        const problem = how === 'done' ? null : how;
        const about = {address: session.last.address, block: session.last.block?.[1]};
        const why = problem && romtoolsMessages.explainRecordProblem(problem, about);
        if (kind === 'nothing') {
            say(said.nothingKept, why);
            return;
        }
        const partial = kind === 'partial';
        const {name} = rules.captureName(state.recorded, state.names, partial);
        const file = new File(session.capture.parts(), name, {type: 'application/octet-stream'});
        state.addRecorded(file, partial);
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
                recording.port = await serial.requestPort();
            } catch (error) {
                if (error && error.name === 'NotFoundError') {
                    say(said.notChosen);
                } else {
                    say(
                        said.notChosen,
                        romtoolsMessages.explainRecordProblem('not-allowed', error),
                    );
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
                opening.then((late) => late === 'open' && recording.port.close().catch(() => {}));
                say(said.notOpened);
                return;
            }
            if (opened === 'in-use') {
                say(said.notRecorded, romtoolsMessages.explainRecordProblem('in-use'));
                return;
            }
            try {
                await transfer(recording);
            } catch (broken) {
                // The page itself failed (its core could not be made): the port is let go,
                // given the time of any close.
                const about = {message: broken.message, recordings: state.recordings > 0};
                say(said.notRecorded, romtoolsMessages.explainRecordProblem('broken', about));
                const closing = recording.port.close();
                await romtoolsRecorder.within(closing, romtoolsRecorder.LAST_WAIT_MS, clock);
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
    function countDown(recording) {
        const since = clock.now();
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

    // From the first start request to the port let go.
    async function transfer(recording) {
        const receiver = await romtoolsRecorder.core(ROMTOOLS_RECORD_CORE);
        recording.line = romtoolsRecorder.line(recording.port, receiver, {
            ...clock,
            nextTask,
            onStep,
            readError: rules.readError,
        });
        recording.session = recording.line.session;
        if (recording.session.going) {
            recording.phase = 'waiting';
            controls();
            countDown(recording);
        }
        listOutcome(recording.session, await recording.line.ended);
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
            current.abandon();
        } else if (does !== 'nothing' && current.line.stop(performance.now())) {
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
    controls();
}
