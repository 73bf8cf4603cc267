// A stand-in for the browser's serial port, put into the page before any script of its own runs
// (the test's preload). It follows the Web Serial API as closely as a careful page can tell:
// navigator.serial with requestPort, getPorts and its connect and disconnect events; a port
// with open, readable, writable, close, getInfo, forget, setSignals and getSignals; read errors
// as DOMExceptions after which the port gives a fresh readable stream; an unplugged device whose
// streams error with a NetworkError, whose readable becomes null, and whose disconnect fires.
//
// Its bytes are the test's: what the page writes, and what it does to the port, waits in an
// outbox that the test empties with window.romtoolsSerialTake() (a call it keeps waiting, which
// resolves as soon as there is something: a real port's write resolves once the bytes are
// handed to the system, not when they reach the far end), and what the line sends comes in
// through window.romtoolsSerialIn(bytes), bytes as a string of character codes 0 to 255. The test's
// controls (window.romtoolsSerialControl) say what the user and the device do:
//   chooser: 'choose' | 'cancel'   the user picks the port in the chooser, or cancels it
//   inUse: true                    another program holds the port: open fails
//   readError: {afterAck, name, at}
//                                  after the page's afterAck-th ACK, `at` more bytes come, then
//                                  the read fails with a DOMException of that name
//   unplug: {afterAck}             after the page's afterAck-th ACK has gone out, the device is
//                                  unplugged
//   closeHangs: true               the port's close never ends (a driver that never lets go):
//                                  the port stays open
// and window.romtoolsSerialUnplug() unplugs it at once, window.romtoolsSerialPlugIn() plugs a
// device in again. This file is the preload's source: it is
// run as it is, in the page, before the page's own scripts.
'use strict';
(() => {
    const ACK = 0x06;
    // What the page wrote and what it did to the port, in order, until the test takes it.
    const outbox = [];
    let taker = null;
    const out = (kind, data) => {
        outbox.push([kind, data]);
        if (taker) {
            const take = taker;
            taker = null;
            take(outbox.splice(0));
        }
    };
    // The test keeps one call of this waiting: it resolves as soon as there is something, or
    // empty after a second, so that a call left in a page that has gone is soon replaced.
    window.romtoolsSerialTake = () => {
        if (taker) {
            taker([]);
            taker = null;
        }
        if (outbox.length) {
            return Promise.resolve(outbox.splice(0));
        }
        return new Promise((resolve) => {
            taker = resolve;
            setTimeout(() => {
                if (taker === resolve) {
                    taker = null;
                    resolve([]);
                }
            }, 1000);
        });
    };

    const control = {
        chooser: 'choose',
        inUse: false,
        readError: null,
        unplug: null,
        closeHangs: false,
    };
    // The page's own share of each answer, for the benchmark: from the last bytes handed to the
    // page to the answer it wrote, summed over the answers.
    const times = {lastIn: null, answering: 0, answers: 0};
    window.romtoolsSerialTimes = times;
    window.romtoolsSerialControl = (changes) => Object.assign(control, changes);

    const toText = (bytes) => {
        let text = '';
        for (let i = 0; i < bytes.length; i += 0x2000) {
            text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x2000));
        }
        return text;
    };
    const fromText = (text) => {
        const bytes = new Uint8Array(text.length);
        for (let i = 0; i < text.length; ++i) {
            bytes[i] = text.charCodeAt(i);
        }
        return bytes;
    };
    const bufferSourceBytes = (chunk) => {
        if (chunk instanceof ArrayBuffer) {
            return new Uint8Array(chunk.slice(0));
        }
        if (ArrayBuffer.isView(chunk)) {
            return new Uint8Array(
                chunk.buffer.slice(chunk.byteOffset, chunk.byteOffset + chunk.byteLength),
            );
        }
        throw new TypeError(
            'Failed to write to the port: the chunk is not an ArrayBuffer or ArrayBufferView.',
        );
    };

    class SerialPortStandIn extends EventTarget {
        #open = false;
        #connected = true;
        #readable = null;
        #reading = null; // the readable stream's controller
        #writable = null;
        #waiting = []; // bytes come while no readable stream was asked for
        #acks = 0;
        #errorIn = -1; // bytes to pass before the read error; -1: none armed
        #errorName = '';
        onconnect = null;
        ondisconnect = null;

        constructor() {
            super();
            handlersOf(this);
        }

        get connected() {
            return this.#connected;
        }

        get readable() {
            if (!this.#open || !this.#connected) {
                return null;
            }
            if (!this.#readable) {
                this.#newReadable();
            }
            return this.#readable;
        }

        get writable() {
            if (!this.#open || !this.#connected) {
                return null;
            }
            return this.#writable;
        }

        getInfo() {
            return {usbVendorId: 0x0403, usbProductId: 0x6001};
        }

        async open(options) {
            if (!this.#connected) {
                throw new DOMException('The device has been lost.', 'NetworkError');
            }
            if (this.#open) {
                throw new DOMException('The port is already open.', 'InvalidStateError');
            }
            const given = options || {};
            const opened = {
                baudRate: given.baudRate,
                dataBits: given.dataBits === undefined ? 8 : given.dataBits,
                stopBits: given.stopBits === undefined ? 1 : given.stopBits,
                parity: given.parity === undefined ? 'none' : given.parity,
                bufferSize: given.bufferSize === undefined ? 255 : given.bufferSize,
                flowControl: given.flowControl === undefined ? 'none' : given.flowControl,
            };
            out('options', JSON.stringify(given));
            if (!Number.isInteger(opened.baudRate) || opened.baudRate <= 0) {
                throw new TypeError(
                    "Failed to execute 'open' on 'SerialPort': Requested baud rate must be greater than zero.",
                );
            }
            if (![7, 8].includes(opened.dataBits) || ![1, 2].includes(opened.stopBits)) {
                throw new TypeError(
                    "Failed to execute 'open' on 'SerialPort': Requested number of data or stop bits is not supported.",
                );
            }
            if (
                !['none', 'even', 'odd'].includes(opened.parity) ||
                !['none', 'hardware'].includes(opened.flowControl)
            ) {
                throw new TypeError(
                    "Failed to execute 'open' on 'SerialPort': The provided value is not a valid enum value.",
                );
            }
            if (
                !Number.isInteger(opened.bufferSize) ||
                opened.bufferSize <= 0 ||
                opened.bufferSize > 16 * 1024 * 1024
            ) {
                throw new TypeError(
                    "Failed to execute 'open' on 'SerialPort': Requested buffer size is out of range.",
                );
            }
            if (control.inUse) {
                throw new DOMException('Failed to open serial port.', 'NetworkError');
            }
            this.#open = true;
            this.#acks = 0;
            this.#waiting = [];
            this.#errorIn = -1;
            this.#newWritable();
            this.#armReadError();
            out('open', JSON.stringify(opened));
        }

        async close() {
            if (!this.#open) {
                throw new DOMException('The port is already closed.', 'InvalidStateError');
            }
            if (this.#readable && this.#readable.locked) {
                throw new TypeError(
                    "Failed to execute 'close' on 'SerialPort': Cannot cancel a locked stream",
                );
            }
            if (this.#writable && this.#writable.locked) {
                throw new TypeError(
                    "Failed to execute 'close' on 'SerialPort': Cannot abort a locked stream",
                );
            }
            if (control.closeHangs) {
                out('close-hangs', '');
                return new Promise(() => {});
            }
            if (this.#readable) {
                await this.#readable.cancel().catch(() => {});
            }
            if (this.#writable) {
                await this.#writable.close().catch(() => {});
            }
            this.#readable = null;
            this.#reading = null;
            this.#writable = null;
            this.#open = false;
            out('close', '');
        }

        async forget() {
            if (this.#open) {
                await this.close().catch(() => {});
            }
            ports.delete(this);
        }

        async setSignals(signals) {
            if (!this.#open) {
                throw new DOMException('The port is closed.', 'InvalidStateError');
            }
            out('signals', JSON.stringify(signals || {}));
        }

        async getSignals() {
            if (!this.#open) {
                throw new DOMException('The port is closed.', 'InvalidStateError');
            }
            return {
                dataCarrierDetect: true,
                clearToSend: true,
                ringIndicator: false,
                dataSetReady: true,
            };
        }

        // Bytes from the line.
        arrive(bytes) {
            if (!this.#open || !this.#connected) {
                return;
            }
            times.lastIn = performance.now();
            let rest = bytes;
            if (this.#errorIn >= 0) {
                const before = rest.subarray(0, this.#errorIn);
                rest = rest.subarray(before.length);
                this.#errorIn -= before.length;
                this.#deliver(before);
                if (this.#errorIn === 0) {
                    this.#errorIn = -1;
                    this.#readError(this.#errorName);
                }
            }
            this.#deliver(rest);
        }

        // Unplugged: every stream fails as the device goes, the port's readable is null, and the
        // disconnect event fires on the port and on navigator.serial.
        unplug() {
            if (!this.#connected) {
                return;
            }
            this.#connected = false;
            const lost = new DOMException('The device has been lost.', 'NetworkError');
            if (this.#reading) {
                this.#reading.error(lost);
            }
            if (this.#writableController) {
                this.#writableController.error(lost);
            }
            this.#readable = null;
            this.#reading = null;
            out('unplugged', '');
            const event = new Event('disconnect', {bubbles: true});
            this.dispatchEvent(event);
            serial.dispatchEvent(new Event('disconnect'));
            ports.delete(this);
        }

        #writableController = null;

        #deliver(bytes) {
            if (!bytes.length) {
                return;
            }
            if (this.#reading) {
                this.#reading.enqueue(bytes.slice());
            } else {
                this.#waiting.push(bytes.slice());
            }
        }

        // A read error as the system reports it: the read fails, and the port's next readable
        // is a fresh stream (the error is not fatal).
        #readError(name) {
            const names = {
                ParityError: 'Parity error.',
                FramingError: 'Framing error.',
                BufferOverrunError: 'Buffer overrun.',
                BreakError: 'Break received.',
            };
            if (this.#reading) {
                this.#reading.error(new DOMException(names[name] || name, name));
            }
            this.#readable = null;
            this.#reading = null;
            out('read-error', name);
        }

        #newReadable() {
            const port = this;
            this.#readable = new ReadableStream({
                type: 'bytes',
                start(controller) {
                    port.#reading = controller;
                    for (const waiting of port.#waiting.splice(0)) {
                        controller.enqueue(waiting);
                    }
                },
                cancel() {
                    port.#reading = null;
                    port.#readable = null;
                },
            });
        }

        #newWritable() {
            const port = this;
            this.#writable = new WritableStream({
                start(controller) {
                    port.#writableController = controller;
                },
                write(chunk) {
                    if (!port.#connected) {
                        throw new DOMException('The device has been lost.', 'NetworkError');
                    }
                    const bytes = bufferSourceBytes(chunk);
                    out('write', toText(bytes));
                    if (times.lastIn !== null) {
                        times.answering += performance.now() - times.lastIn;
                        times.lastIn = null;
                        ++times.answers;
                    }
                    for (const byte of bytes) {
                        if (byte === ACK) {
                            port.#acked();
                        }
                    }
                },
            });
        }

        // The read error the test asked for after this many ACKs (0: from the open on).
        #armReadError() {
            const error = control.readError;
            if (error && error.afterAck === this.#acks) {
                this.#errorIn = error.at || 0;
                this.#errorName = error.name;
            }
        }

        #acked() {
            ++this.#acks;
            this.#armReadError();
            if (control.unplug && control.unplug.afterAck === this.#acks) {
                // The ACK has gone out; the plug is pulled before anything else comes.
                queueMicrotask(() => this.unplug());
            }
        }
    }

    // The on... attributes, as an event target's event handlers.
    function handlersOf(target) {
        for (const name of ['connect', 'disconnect']) {
            target.addEventListener(name, (event) => {
                const handler = target[`on${name}`];
                if (typeof handler === 'function') {
                    handler.call(target, event);
                }
            });
        }
    }

    class SerialStandIn extends EventTarget {
        onconnect = null;
        ondisconnect = null;

        constructor() {
            super();
            handlersOf(this);
        }

        async requestPort(options) {
            out('request', JSON.stringify(options || {}));
            if (control.chooser === 'cancel') {
                throw new DOMException('No port selected by the user.', 'NotFoundError');
            }
            if (!ports.has(port) || !port.connected) {
                port = new SerialPortStandIn();
                ports.add(port);
            }
            return port;
        }

        async getPorts() {
            return [...ports];
        }
    }

    const serial = new SerialStandIn();
    const ports = new Set();
    let port = new SerialPortStandIn();
    Object.defineProperty(Navigator.prototype, 'serial', {
        configurable: true,
        enumerable: true,
        get: () => serial,
    });
    window.romtoolsSerialIn = (text) => {
        port.arrive(fromText(text));
    };
    window.romtoolsSerialUnplug = () => port.unplug();
    // A device plugged in again is a new port, as the browser gives it: connect fires.
    window.romtoolsSerialPlugIn = () => {
        if (port.connected) {
            return;
        }
        port = new SerialPortStandIn();
        ports.add(port);
        port.dispatchEvent(new Event('connect'));
        serial.dispatchEvent(new Event('connect'));
    };
})();
