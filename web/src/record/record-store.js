// The recordings kept on the browser's durable storage (IndexedDB), so that a reload, a closed
// tab or a browser that crashed loses none: each recording's name, place in the list and
// outcome, each block it kept, and how many of them were acknowledged. A block is committed
// with strict durability (on the disk, not in a cache of the system) before the recorder sends
// its ACK, as blokrec writes a block before it acknowledges it.

const DATABASE = 'romtools-recordings';
// recordings: {key, lock, at, order, name, partial, ended, downloaded, ticked}; blocks:
// [key, index] -> the block's 132 bytes, each stored before its ACK is sent, so that one cut
// short holds every block acknowledged (and, as blokrec's file does, the one whose ACK a
// crash in the instant between the two cut off); acked: key -> {count, at}, the ACKs
// written, its last sign of life where the browser has no Web Locks.
const VERSION = 1;
// Without Web Locks, a recording that has not ended is another tab's while it may still
// be running: the sender's first wait (100 s) and the wait between blocks (10 s) are over
// by this long after its last sign of life.
const QUIET_MS = 110000;

/**
 * A recording as stored: its key is given by the store when it begins.
 * @typedef {object} Recording
 * @property {number} key
 * @property {string} lock
 * @property {number} at
 * @property {number} order
 * @property {string | null} name
 * @property {boolean} [partial]
 * @property {boolean} ended
 * @property {boolean} [downloaded]
 * @property {boolean} [ticked]
 * @property {Acked | null} [acked]
 */
/** @typedef {{count: number, at: number}} Acked */
/** @typedef {Partial<Omit<Recording, 'key' | 'acked'>>} Change */
/** @typedef {NonNullable<Awaited<ReturnType<typeof open>>>} Store */

/**
 * @template T
 * @param {IDBRequest<T>} request
 * @returns {Promise<T>}
 */
const done = (request) =>
    new Promise((resolve, reject) => {
        request.onsuccess = () => resolve(request.result);
        request.onerror = () => reject(request.error);
    });
/**
 * @param {IDBTransaction} transaction
 * @returns {Promise<undefined>}
 */
const committed = (transaction) =>
    new Promise((resolve, reject) => {
        transaction.oncomplete = () => resolve(undefined);
        transaction.onerror = () => reject(transaction.error);
        transaction.onabort = () => reject(transaction.error || new Error('aborted'));
    });

// The store, or null where the browser offers none or refuses it (a private window, storage
// blocked, an open that fails). factory: the browser's indexedDB.
/** @param {IDBFactory | null | undefined} factory */
async function open(factory) {
    if (!factory) {
        return null;
    }
    let database;
    try {
        const request = factory.open(DATABASE, VERSION);
        request.onupgradeneeded = () => {
            const made = request.result;
            made.createObjectStore('recordings', {keyPath: 'key', autoIncrement: true});
            made.createObjectStore('blocks');
            made.createObjectStore('acked');
        };
        database = await done(request);
    } catch (refused) {
        return null;
    }
    return storeOf(database);
}

/** @param {IDBDatabase} database */
function storeOf(database) {
    // A transaction, or a rejected promise where the database is gone.
    // One whose work places every request at once (alone) is committed as soon as they are
    // placed: the browser then sends the requests and their commit together, and the sender's
    // ACK waits neither for a round trip of the request's own answer nor for the end of the task.
    /**
     * @template T
     * @param {string | string[]} stores
     * @param {IDBTransactionMode} mode
     * @param {(transaction: IDBTransaction) => T} work
     * @param {IDBTransactionDurability} [durability]
     * @param {boolean} [alone]
     * @returns {Promise<Awaited<T>>}
     */
    function run(stores, mode, work, durability = 'default', alone = false) {
        try {
            const transaction = database.transaction(stores, mode, {durability});
            const result = work(transaction);
            if (alone && typeof transaction.commit === 'function') {
                transaction.commit();
            }
            // The work's own promise, if it gave one, is waited for too.
            return committed(transaction).then(() => /** @type {Awaited<T>} */ (result));
        } catch (failed) {
            return Promise.reject(failed);
        }
    }

    return {
        // A new recording, not yet ended; its key.
        /**
         * @param {string} lock
         * @param {number} at
         * @returns {Promise<number>}
         */
        begin: (lock, at) =>
            run('recordings', 'readwrite', (t) => {
                const record = {lock, at, order: Infinity, name: null, ended: false};
                return done(t.objectStore('recordings').add(record));
            }).then((key) => /** @type {number} */ (key)),
        // Resolves once the block is on the disk. block: a copy the caller keeps no view of.
        /**
         * @param {number} key
         * @param {number} index
         * @param {Uint8Array} block
         */
        block: (key, index, block) =>
            run(
                'blocks',
                'readwrite',
                (t) => {
                    t.objectStore('blocks').put(block, [key, index]);
                },
                'strict',
                true,
            ),
        // The blocks whose ACK went out: a later block can only have come after it.
        /**
         * @param {number} key
         * @param {number} count
         * @param {number} at
         */
        acked: (key, count, at) =>
            run(
                'acked',
                'readwrite',
                (t) => {
                    t.objectStore('acked').put({count, at}, key);
                },
                'relaxed',
                true,
            ),
        // Changes to recordings by key: {key: {name, partial, ended, order, ticked,
        // downloaded}}, each field given replacing the stored one.
        /** @param {Iterable<[number, Change]>} changes */
        update: (changes) =>
            run('recordings', 'readwrite', (t) => {
                const recordings = t.objectStore('recordings');
                for (const [key, change] of changes) {
                    done(recordings.get(key)).then((record) => {
                        if (record) {
                            recordings.put({...record, ...change});
                        }
                    });
                }
            }),
        /** @param {Iterable<number>} keys */
        remove: (keys) =>
            run(['recordings', 'blocks', 'acked'], 'readwrite', (t) => {
                for (const key of keys) {
                    t.objectStore('recordings').delete(key);
                    t.objectStore('acked').delete(key);
                    t.objectStore('blocks').delete(
                        IDBKeyRange.bound([key, 0], [key, Number.MAX_SAFE_INTEGER]),
                    );
                }
            }),
        // Every recording, in the order listed, each with {acked: {count, at} or null}.
        async list() {
            /** @type {Recording[]} */
            const records = [];
            await run(['recordings', 'acked'], 'readonly', (t) => {
                done(t.objectStore('recordings').getAll()).then((all) => {
                    for (const record of all) {
                        records.push(record);
                        done(t.objectStore('acked').get(record.key)).then((acked) => {
                            record.acked = acked || null;
                        });
                    }
                });
            });
            return records.sort(byOrder);
        },
        // The blocks of a recording, in order.
        /**
         * @param {number} key
         * @returns {Promise<Uint8Array<ArrayBuffer>[]>}
         */
        async blocks(key) {
            /** @type {Uint8Array<ArrayBuffer>[]} */
            let blocks = [];
            await run('blocks', 'readonly', (t) => {
                const range = IDBKeyRange.bound([key, 0], [key, Number.MAX_SAFE_INTEGER]);
                done(t.objectStore('blocks').getAll(range)).then((all) => {
                    blocks = all;
                });
            });
            return blocks;
        },
    };
}

// In the list's order; recordings never listed yet by the order they began.
/**
 * @param {{order: number, key: number}} a
 * @param {{order: number, key: number}} b
 */
function byOrder(a, b) {
    return a.order - b.order || a.key - b.key;
}

// Whether a recording that has not ended is cut short and listed here, or still runs in
// another tab and is left alone. running: whether its lock is held elsewhere (null where
// the browser has no Web Locks: then a recording quiet for QUIET_MS has stopped).
/**
 * @param {{at: number, acked?: Acked | null}} record
 * @param {boolean | null} running
 * @param {number} now
 */
function cutShort(record, running, now) {
    if (running !== null) {
        return !running;
    }
    const last = record.acked ? Math.max(record.at, record.acked.at) : record.at;
    return now - last >= QUIET_MS;
}

// Each block on its way to the storage, for one recording: put(index, block) resolves once
// it is stored, or at once after the storage failed. The first failure is said once through
// failed(error); every later block stays in memory only, and those already stored stay.
/**
 * @param {(index: number, block: Uint8Array) => Promise<unknown>} write
 * @param {(error: unknown) => void} failed
 */
function keeper(write, failed) {
    let working = true;
    return {
        /**
         * @param {number} index
         * @param {Uint8Array} block
         * @returns {Promise<void> | null}
         */
        put(index, block) {
            if (!working) {
                return null;
            }
            return write(index, block).then(
                () => undefined,
                (error) => {
                    if (working) {
                        working = false;
                        failed(error);
                    }
                },
            );
        },
        get working() {
            return working;
        },
    };
}

export {open, keeper, cutShort, byOrder, QUIET_MS};
