// romtools.js, the runner as other pages embed it: in a worker, importScripts('romtools.js')
// makes it the worker's `romtools`; under Node, require('./romtools.js') returns it.
import {romtools} from './runner.js';

if (typeof module === 'object' && module.exports) {
    module.exports = romtools;
} else {
    /** @type {{romtools?: typeof romtools}} */ (globalThis).romtools = romtools;
}
