// romtools.js, the runner as other pages embed it: in a worker, importScripts('romtools.js')
// makes it the worker's `romtools`; under Node, require('./romtools.js') returns it.
import {onNode, romtools} from './runner.js';

// Only Node's `module` takes it: in a worker, a global of that name left by a script loaded before
// (a loader of other scripts) is not where importScripts' caller looks.
if (onNode && typeof module === 'object') {
    module.exports = romtools;
} else {
    /** @type {{romtools?: typeof romtools}} */ (globalThis).romtools = romtools;
}
