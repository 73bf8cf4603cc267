// The page's worker: runs the programs away from the page's main thread, one run at a time, and
// reports each run's progress by the last line it printed.
'use strict';

const decoder = new TextDecoder();

// The last whole line of the output, without its newline.
function lastLine(stdout) {
    let end = stdout.length;
    while (end > 0 && stdout[end - 1] !== 10) {
        --end;
    }
    if (end === 0) {
        return '';
    }
    let start = end - 1;
    while (start > 0 && stdout[start - 1] !== 10) {
        --start;
    }
    return decoder.decode(stdout.subarray(start, end - 1));
}

self.onmessage = async (event) => {
    const {id, program, args} = event.data;
    try {
        // Files come as the user's File objects or as bytes; either way the copy made here is
        // this worker's own, and the run may keep it.
        const files = {};
        for (const [name, file] of Object.entries(event.data.files)) {
            files[name] = file instanceof Blob ? new Uint8Array(await file.arrayBuffer()) : file;
        }
        const result = await romtools.run(program, args, files, {
            handOver: true,
            onOutput: (stdout) => self.postMessage({id, type: 'output', line: lastLine(stdout)}),
        });
        const buffers = [result.stdout.buffer, ...Object.values(result.files).map((f) => f.buffer)];
        self.postMessage({id, type: 'done', result}, buffers);
    } catch (error) {
        self.postMessage({id, type: 'failed', message: String(error && error.message || error)});
    }
};
