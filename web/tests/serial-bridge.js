// The Node side of the page's stand-in serial port (serial-standin.js): it puts the stand-in
// into the page before the page loads, and moves the bytes between it and a real XMODEM sender
// on the recorder's faulty line (tests/line_bridge.cpp, built with the release programs).
//
// The page's policy lets it connect nowhere, and the test does not weaken it: the bytes go by the
// driver's own evaluation of calls in the page. One call is always waiting in the page for what
// it writes (it resolves as soon as the page has written something: the fastest way out in both
// engines, where a function exposed to the page takes 70 ms a call in Firefox's WebDriver
// BiDi); bytes from the line go in by one call at a time, each taking every byte that came
// meanwhile.
'use strict';
const fs = require('fs');
const path = require('path');
const {spawn} = require('child_process');

const STANDIN = fs.readFileSync(path.join(__dirname, 'serial-standin.js'), 'utf8');

// What the line said of one transfer, from line_bridge's standard error.
function newReport() {
    return {
        acks: 0,
        cut: false,
        senderStatus: null,
        sent: null, // every byte the page sent down the line, once the line has ended
        answeringUs: null,
        said: [],
        opened: null, // the options the page opened the port with
        asked: null, // the options the page passed to open, as given
        events: [], // the stand-in's: request, open, close, unplugged, read-error
    };
}

class SerialBridge {
    // driver: an engines.js puppeteer driver; lineBridge: the path of line_bridge.
    constructor(driver, lineBridge) {
        this.driver = driver;
        this.lineBridge = lineBridge;
        this.next = null;
        this.child = null;
        this.report = newReport();
        this.waiters = [];
        this.pending = [];
        this.flushing = false;
        this.timings = [];
    }

    // Puts the stand-in in before the page's scripts (every page opened afterwards in this
    // driver has it), and starts taking what the page writes.
    async attach() {
        await this.driver.preload(STANDIN);
        this.attached = true;
        this.taking = this.take();
    }

    // Takes what the page wrote, as long as the bridge is attached. A call that fails (the page
    // is going, or not there yet) is made again; one that has not come back after a few
    // seconds (left in a page that has gone) is replaced, its answer still taken if it comes.
    async take() {
        const handle = (taken) => {
            for (const [kind, data] of taken || []) {
                this.fromPage(kind, data);
            }
        };
        while (this.attached) {
            const call = this.driver
                .evaluate(() => (window.romtoolsSerialTake ? window.romtoolsSerialTake() : null))
                .catch(() => null);
            let timer;
            const late = new Promise((resolve) => {
                timer = setTimeout(() => resolve('late'), 5000);
            });
            const taken = await Promise.race([call, late]);
            clearTimeout(timer);
            if (taken === 'late') {
                call.then(handle);
                continue;
            }
            if (taken === null) {
                await new Promise((resolve) => setTimeout(resolve, 20));
                continue;
            }
            handle(taken);
        }
    }

    // The line that the port is plugged into at the page's next open: the sender's command
    // line, the folder it runs in, and the fault (line_bridge's words; none for a clean line).
    plug({sender, directory, fault = []}) {
        this.next = {sender, directory, fault};
        this.report = newReport();
    }

    // What the user and the device will do (see serial-standin.js).
    control(changes) {
        return this.driver.evaluate((c) => window.romtoolsSerialControl(c), changes);
    }

    unplug() {
        return this.driver.evaluate(() => window.romtoolsSerialUnplug());
    }

    // Resolves once `test(report)` holds (checked at each thing the line or the page says).
    until(test, what, timeout = 60000) {
        if (test(this.report)) {
            return Promise.resolve(this.report);
        }
        return new Promise((resolve, reject) => {
            const timer = setTimeout(() => {
                this.waiters = this.waiters.filter((w) => w.test !== test);
                reject(new Error(`the line never saw ${what}: ${JSON.stringify(this.summary())}`));
            }, timeout);
            this.waiters.push({test, resolve, timer});
        });
    }

    // Resolves to the report once the line has ended (the page closed the port, or it was
    // unplugged) and the sender with it.
    ended(timeout = 60000) {
        return this.until((r) => r.sent !== null, 'its end', timeout);
    }

    summary() {
        const {sent, ...rest} = this.report;
        return {...rest, sent: sent === null ? null : sent.length};
    }

    notify() {
        for (const waiter of [...this.waiters]) {
            if (waiter.test(this.report)) {
                clearTimeout(waiter.timer);
                this.waiters.splice(this.waiters.indexOf(waiter), 1);
                waiter.resolve(this.report);
            }
        }
    }

    fromPage(kind, data) {
        if (kind === 'write') {
            if (this.child) {
                this.child.stdin.write(Buffer.from(data, 'latin1'));
            }
            return;
        }
        this.report.events.push(kind);
        if (kind === 'options') {
            this.report.asked = JSON.parse(data);
        } else if (kind === 'open') {
            this.report.opened = JSON.parse(data);
            this.startLine();
        } else if (kind === 'close' || kind === 'close-hangs' || kind === 'unplugged') {
            this.stopLine();
        }
        this.notify();
    }

    startLine() {
        if (!this.next) {
            this.report.said.push('the page opened the port, but the test plugged no line into it');
            return;
        }
        const {sender, directory, fault} = this.next;
        this.next = null;
        const child = spawn(
            this.lineBridge,
            ['--directory', directory, ...fault, '--', ...sender],
            {
                stdio: ['pipe', 'pipe', 'pipe'],
            },
        );
        this.child = child;
        const report = this.report;
        child.stdin.on('error', () => {});
        child.stdout.on('data', (bytes) => {
            if (this.child === child) {
                this.toPage(bytes);
            }
        });
        let text = '';
        child.stderr.on('data', (bytes) => {
            text += bytes.toString('latin1');
            let end;
            while ((end = text.indexOf('\n')) >= 0) {
                this.fromLine(report, text.slice(0, end));
                text = text.slice(end + 1);
            }
        });
        child.on('close', () => {
            if (report.sent === null) {
                report.sent = Buffer.alloc(0);
            }
            if (this.child === child) {
                this.child = null;
            }
            this.notify();
        });
    }

    fromLine(report, line) {
        const [word, ...rest] = line.split(' ');
        const value = rest.join(' ');
        if (word === 'ack') {
            report.acks = Number(value);
        } else if (word === 'cut') {
            report.cut = true;
            // The line is cut at the recorder's end: for the page the device is gone.
            this.unplug().catch(() => {});
        } else if (word === 'sender') {
            report.senderStatus = Number(value);
        } else if (word === 'sent') {
            report.sent = Buffer.from(value, 'hex');
        } else if (word === 'answering') {
            report.answeringUs = Number(value);
        } else {
            report.said.push(line);
        }
        this.notify();
    }

    stopLine() {
        if (this.child) {
            this.child.stdin.end();
        }
    }

    // Bytes for the page, in order: one call at a time, each with all that came meanwhile.
    toPage(bytes) {
        this.pending.push(bytes);
        if (this.flushing) {
            return;
        }
        this.flushing = true;
        const flush = async () => {
            while (this.pending.length) {
                const text = Buffer.concat(this.pending.splice(0)).toString('latin1');
                await this.driver.evaluate((t) => window.romtoolsSerialIn(t), text);
            }
            this.flushing = false;
        };
        flush().catch((error) => {
            this.flushing = false;
            this.report.said.push(`could not pass bytes to the page: ${error.message}`);
        });
    }

    // Ends the line, if one is still running, and stops taking from the page.
    close() {
        this.attached = false;
        if (this.child) {
            this.child.kill('SIGKILL');
            this.child = null;
        }
    }
}

// The native recorder's run of the same send on the same line (line_bridge --native): its
// standard output, status, the capture it left, and what it sent down the line.
function recordNatively(lineBridge, recorder, {sender, directory, fault = []}, capture = 'cap') {
    return new Promise((resolve, reject) => {
        const child = spawn(
            lineBridge,
            ['--native', recorder, capture, '--directory', directory, ...fault, '--', ...sender],
            {stdio: ['ignore', 'pipe', 'pipe']},
        );
        const stdout = [];
        let stderr = '';
        child.stdout.on('data', (b) => stdout.push(b));
        child.stderr.on('data', (b) => {
            stderr += b.toString('latin1');
        });
        child.on('error', reject);
        child.on('close', () => {
            const run = {stdout: Buffer.concat(stdout), said: []};
            for (const line of stderr.split('\n').filter(Boolean)) {
                const [word, value] = line.split(' ');
                if (word === 'status') {
                    run.status = Number(value);
                } else if (word === 'sender') {
                    run.senderStatus = Number(value);
                } else if (word === 'sent') {
                    run.sent = Buffer.from(value || '', 'hex');
                } else if (word === 'answering') {
                    run.answeringUs = Number(value);
                } else {
                    run.said.push(line);
                }
            }
            const read = (name) => {
                const file = path.join(directory, name);
                return fs.existsSync(file) ? fs.readFileSync(file) : null;
            };
            run.capture = read(capture);
            run.partial = read(`${capture}.partial`);
            resolve(run);
        });
    });
}

module.exports = {SerialBridge, recordNatively, STANDIN};
