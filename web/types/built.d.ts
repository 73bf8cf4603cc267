// The modules that the build makes from the compiled programs (web/CMakeLists.txt) and the
// page's sources import, each the compiled code of its part as text.
declare module 'romtools-built/worker-source.js' {
    // The whole script of the programs' worker: the programs' factories, then the worker.
    const source: string;
    export default source;
}
declare module 'romtools-built/record-core.js' {
    // The recorder's protocol core, in base64.
    const code: string;
    export default code;
}
declare module 'romtools-built/program-codes.js' {
    // Each program's compiled code, in base64, by the program's name.
    const codes: Record<string, string>;
    export default codes;
}
