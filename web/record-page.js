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
    // 'receiving'), port, reader (the one reading now, or null), session, stopped, lost}.
    let current = null;
    // What the next draw shows: the status line, and the resends not yet listed.
    let status = '';
    let newLog = [];

    const clock = {
        now: () => performance.now(),
        setTimer: (callback, ms) => setTimeout(callback, ms),
        clearTimer: (handle) => clearTimeout(handle),
    };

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
        } else if (step.event === 'end' && current.reader) {
            // The read under way waits for bytes that no longer matter.
            current.reader.cancel().catch(() => {});
        }
    }

    // Reads until the transfer ends, Stop is clicked or the line is lost. A damaged byte
    // (framing, parity, overrun, break) is the core's to answer, and the stream goes on, from
    // a new reader where the port gives one.
    async function readUntilEnd(recording) {
        const {port, session} = recording;
        while (session.going && !recording.stopped && !recording.lost) {
            const readable = port.readable;
            if (!readable) {
                recording.lost = true;
                break;
            }
            const reader = readable.getReader();
            recording.reader = reader;
            try {
                for (;;) {
                    const {value, done} = await reader.read();
                    if (done) {
                        recording.lost = session.going && !recording.stopped;
                        break;
                    }
                    session.take(value, performance.now());
                    if (!session.going) {
                        break;
                    }
                }
            } catch (error) {
                if (rules.readError(error) === 'damaged') {
                    session.damagedByte(performance.now());
                } else {
                    recording.lost = session.going && !recording.stopped;
                }
            } finally {
                recording.reader = null;
                reader.releaseLock();
            }
        }
        if (recording.lost) {
            session.lost();
        }
    }

    // The capture joins the list under its name, or the page says why nothing came.
    function listOutcome(recording) {
        const {session} = recording;
        const blocks = session.capture.blocks;
        let how = session.last.end;
        if (recording.stopped) {
            how = 'stopped';
        } else if (recording.lost) {
            how = 'lost';
        }
        const kind = rules.outcome(how, blocks);
        const problem = how === 'done' ? null : how;
        const about = {address: session.last.address, block: session.last.block?.[1]};
        const why = problem && romtoolsMessages.explainRecordProblem(problem, about);
        if (kind === 'nothing') {
            say(said.nothingKept, why);
            return;
        }
        const partial = kind === 'partial';
        const names = state.captures.map((capture) => capture.name);
        const {name} = rules.captureName(state.recorded, names, partial);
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
        current = {phase: 'choosing', port: null, reader: null, session: null};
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
            say(said.opening(baudRate));
            try {
                await recording.port.open({baudRate, ...rules.PORT_OPTIONS});
            } catch (inUse) {
                say(said.notRecorded, romtoolsMessages.explainRecordProblem('in-use'));
                return;
            }
            try {
                await transfer(recording);
            } catch (broken) {
                // The page itself failed (its core could not be made): the port is let go.
                say(said.notRecorded, romtoolsMessages.explainRecordProblem('broken', broken));
                await recording.port.close().catch(() => {});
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

    // From the first start request to the port closed.
    async function transfer(recording) {
        const {port} = recording;
        const receiver = await romtoolsRecorder.core(ROMTOOLS_RECORD_CORE);
        const writer = port.writable.getWriter();
        // Answers are written in order, none awaited: the next read does not wait for them.
        let written = Promise.resolve();
        recording.session = romtoolsRecorder.session(receiver, {
            ...clock,
            write: (bytes) => {
                written = writer.write(bytes).catch(() => {});
            },
            onStep,
        });
        recording.phase = 'waiting';
        controls();
        say(said.waiting);
        recording.session.start(performance.now());
        await readUntilEnd(recording);
        // The last answer (the ACK of the end of transmission, or the cancel) goes out before
        // the port is closed.
        await written;
        await writer.close().catch(() => {});
        writer.releaseLock();
        await port.close().catch(() => {});
        listOutcome(recording);
    }

    // Stop: the sender is cancelled (the core's CAN bytes go out), and the port is closed.
    function stop() {
        if (!current || rules.stopDoes(current.phase, kept()) === 'nothing') {
            return;
        }
        current.stopped = true;
        say(said.stopping);
        current.session.cancel(performance.now());
        if (current.reader) {
            current.reader.cancel().catch(() => {});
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
