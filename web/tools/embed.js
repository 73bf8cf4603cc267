// The programs inside the page's worker, which a page opened from the file system can neither
// fetch nor start from a file, in two steps around the worker's bundle:
//   node embed.js codes PAGE GENERATED   writes GENERATED/program-codes.js, each program's
//                                        compiled code in base64, which the worker's bundle
//                                        (GENERATED/worker.js) imports;
//   node embed.js worker PAGE GENERATED  writes GENERATED/worker-source.js, the worker's whole
//                                        source as one string (the programs' factories, then
//                                        the bundle), from which the page starts its worker
//                                        through a blob.
'use strict';
const fs = require('fs');
const path = require('path');

// The runner is a module: imported, not required, so that the build runs on a Node that cannot
// require one (before 20.19, such as Debian 12's own 18).
main(process.argv).catch((error) => {
    console.log(`embed.js: ${error.message}`);
    process.exitCode = 1;
});

/** @param {string[]} argv */
async function main(argv) {
    // Each program and the name of the factory its script defines, as the runner knows them.
    const {factories} = await import('../src/worker/runner.js');
    const [step, page, generated] = argv
        .slice(2)
        .map((arg, i) => (i === 0 ? arg : path.resolve(arg)));
    const program = (name) => path.join(page, 'programs', name);
    fs.mkdirSync(generated, {recursive: true});
    if (step === 'codes') {
        const codes = Object.fromEntries(
            Object.keys(factories).map((name) => [
                name,
                fs.readFileSync(`${program(name)}.wasm`).toString('base64'),
            ]),
        );
        fs.writeFileSync(
            path.join(generated, 'program-codes.js'),
            "// Made by tools/embed.js from the programs' compiled code.\n" +
                `export default ${JSON.stringify(codes, null, 4)};\n`,
        );
    } else if (step === 'worker') {
        const parts = Object.keys(factories).map((name) =>
            fs.readFileSync(`${program(name)}.js`, 'utf8'),
        );
        // The bundle comes after the factories, where its 'use strict' would be no directive: a
        // function of its own makes it one, so that the worker's code is strict as its modules are.
        const bundle = fs.readFileSync(path.join(generated, 'worker.js'), 'utf8');
        parts.push(`(function () {\n${bundle}})();\n`);
        fs.writeFileSync(
            path.join(generated, 'worker-source.js'),
            "// Made by tools/embed.js from the programs' factories and the worker's bundle.\n" +
                `export default ${JSON.stringify(parts.join('\n'))};\n`,
        );
    } else {
        throw new Error(`no step called ${step}: codes or worker`);
    }
}
