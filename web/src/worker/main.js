// The programs' worker as the page starts it (the worker's script inside worker-source.js):
// the programs' factories come before it in that script, each defining its name in the
// worker's scope, and their compiled code is inside it, so that the worker fetches nothing.
import PROGRAM_CODES from 'romtools-built/program-codes.js';
import {factories, romtools} from './runner.js';
import {serve} from './worker.js';
/**
 * @typedef {import('./runner.js').ProgramFactory} ProgramFactory
 * @typedef {import('./runner.js').ScriptScope} ScriptScope
 */

romtools.embedded = Object.fromEntries(
    Object.entries(factories).map(([program, factory]) => [
        program,
        // Each factory as its program's script defined it in the worker's scope.
        {
            factory: /** @type {ProgramFactory} */ (
                /** @type {ScriptScope} */ (/** @type {unknown} */ (self))[factory]
            ),
            wasm: PROGRAM_CODES[program],
        },
    ]),
);
serve(self, romtools.run);
