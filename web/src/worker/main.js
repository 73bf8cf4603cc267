// The programs' worker as the page starts it (the worker's script inside worker-source.js):
// the programs' factories come before it in that script, each defining its name in the
// worker's scope, and their compiled code is inside it, so that the worker fetches nothing.
import PROGRAM_CODES from 'romtools-built/program-codes.js';
import {factories, romtools} from './runner.js';
import {serve} from './worker.js';

romtools.embedded = Object.fromEntries(
    Object.entries(factories).map(([program, factory]) => [
        program,
        {factory: self[factory], wasm: PROGRAM_CODES[program]},
    ]),
);
serve(self, romtools.run);
