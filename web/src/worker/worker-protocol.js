// The protocol between the page (worker-client.js) and its worker (worker.js), as types that
// the type check holds both ends to, each importing the types it names. Nothing here runs.
// The requests and their answers, by kind. Each request carries an `id`, and is answered by
// {id, type: 'done', ...its answer} or, when it cannot be done (a kind this worker does not
// know included), by {id, type: 'failed', message, lasting}, the message in words for the user,
// `lasting` when trying again cannot help. Some
// send more under the same id before that: a run its last printed line now and then, a copy
// its pieces.
//
// A file kept here: its number, length, and whether it holds two nibbles a byte. One not read
// (an image of 4 GiB or more, or one of 1 GiB or more read only to tell its form) or a folder
// has no number; a capture of 4 GiB or more is kept only in `part`, its first bytes.
/** @typedef {{store: number, size: number, packed: boolean, unread?: boolean, folder?: boolean, part?: boolean}} KeptFile */
// What a run is given under a name: the first `length` bytes (or all) of a kept file; a kept
// file's bytes as the first of a file of `size` bytes (a capture of 4 GiB or more); a folder;
// or a file that was not read, or read only to tell its form (an image of 1 GiB or more),
// `packed` saying which.
/** @typedef {{store: number, length?: number} | {store: number, size: number} | {folder: true} | {unread: number, packed?: boolean}} WorkerRunFile */
// A run's output: kept here, with the lines shown at once (`count` null until counted).
/** @typedef {KeptFile & {count: number | null, head: string[], tail: string[]}} KeptOutput */
/**
 * @typedef {object} WorkerRequests
 * @property {{size: number}} reserve room for a file of that size, then
 * @property {{store: number, at: number, bytes: ArrayBuffer}} fill its bytes from `at`
 * @property {{store: number}} whole the file, once all its bytes are there
 * @property {{stores: [number, number]}} equal whether the two hold the same bytes
 * @property {{store: number}} trailer see romtoolsRules.lengthWithoutTrailer
 * @property {{image: number, output: number}} prewrite memory for the next join, once written
 * @property {{program: string, args: string[], files: Map<string, WorkerRunFile>, prewritten: boolean}} run
 *     a program's run; with `prewritten` it takes the memory written for it
 * @property {{store: number, from: number, count: number}} lines those lines of an output
 * @property {{store: number}} hash the file's hashes, sent as {type: 'hashes'} first
 * @property {{store: number}} blob a copy, sent as {type: 'piece', bytes} a piece at a time
 * @property {{stores: number[]}} forget nothing kept under those numbers any more
 */
/**
 * @typedef {object} WorkerAnswers
 * @property {{store: number}} reserve
 * @property {{}} fill
 * @property {{file: KeptFile}} whole
 * @property {{equal: boolean}} equal
 * @property {{length: number}} trailer
 * @property {{}} prewrite
 * @property {{status: number, files: Map<string, KeptFile>, output: KeptOutput, opened: string[]}} run
 *     then, for a long output, {type: 'count', store, count}, and {type: 'hashes'} for each
 *     file written
 * @property {{lines: string[]}} lines
 * @property {{}} hash
 * @property {{}} blob
 * @property {{}} forget
 */
/** @typedef {keyof WorkerRequests} WorkerKind */
/** @typedef {{[K in WorkerKind]: WorkerRequests[K] & {kind: K, id: number}}[WorkerKind]} WorkerRequest */
// What the worker sends besides the answers: under the request's id, a run's last printed line
// and a copy's pieces; under the file's number, a long output's line count and a file's hashes.
/**
 * @typedef {{id: number, type: 'output', line: string}
 *     | {id: number, type: 'piece', bytes: ArrayBuffer}
 *     | {id: number, type: 'count', store: number, count: number}
 *     | {id: number, type: 'hashes', store: number, hashes: Partial<Record<string, string>>}
 *     | {id: number, type: 'failed', message: string, lasting?: boolean}
 *     | ({id: number, type: 'done'} & WorkerAnswers[WorkerKind])} WorkerMessage
 */

// Types only: a module, so that each end imports them by name.
export {};
