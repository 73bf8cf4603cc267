// What the runner (src/worker/runner.js) and romtools.js use of the places they run in that
// the type check's libraries leave out: Node's globals under Node and the worker's
// importScripts.
declare const process: any;
declare const Buffer: any;
declare const __dirname: string;
declare const module: any;
declare function require(name: string): any;
declare function importScripts(...urls: string[]): void;
