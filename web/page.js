// The page: keeps the list of captures and the image, runs the programs in a worker, and shows
// what they printed with what it means. The worker runs one program at a time, each as a fresh
// process; the page never changes the user's files.
'use strict';

(() => {
    const $ = (id) => document.getElementById(id);

    // --- The worker ------------------------------------------------------------------------

    // Started from a blob: a page opened from the file system may not start one from a file.
    const worker = new Worker(URL.createObjectURL(
        new Blob([ROMTOOLS_WORKER_SOURCE], {type: 'text/javascript'})));
    const pending = new Map();
    let nextRun = 1;

    // What arrives after a run's result: the hashes of each file it wrote, under the file's
    // number, and the line count of a long output, under the run's.
    const arrivals = new Map();  // key -> {value} or {waiting: [callbacks]}

    function whenArrived(key, callback) {
        const entry = arrivals.get(key);
        if (entry && 'value' in entry) {
            callback(entry.value);
        } else if (entry) {
            entry.waiting.push(callback);
        } else {
            arrivals.set(key, {waiting: [callback]});
        }
    }

    function arrive(key, value) {
        const entry = arrivals.get(key);
        arrivals.set(key, {value});
        for (const callback of entry && entry.waiting ? entry.waiting : []) {
            callback(value);
        }
    }

    worker.onmessage = (event) => {
        const message = event.data;
        if (message.type === 'hashes') {
            arrive(`hashes/${message.store}`, message.hashes);
            return;
        }
        if (message.type === 'count') {
            arrive(`count/${message.id}`, message.count);
            return;
        }
        const run = pending.get(message.id);
        if (!run) {
            return;
        }
        if (message.type === 'output') {
            run.onLine(message.line);
            return;
        }
        pending.delete(message.id);
        if (message.type === 'done') {
            run.resolve(message);
        } else {
            run.reject(new Error(message.message));
        }
    };

    // Sends the worker a request (see worker.js); resolves to its answer.
    function ask(message, onLine = () => {}) {
        const id = nextRun++;
        return new Promise((resolve, reject) => {
            pending.set(id, {resolve, reject, onLine});
            worker.postMessage({...message, id});
        });
    }

    // A file the worker keeps: {store, size, packed}.
    async function keepFile(file) {
        return (await ask({kind: 'keep', file})).kept;
    }

    function forget(...files) {
        const stores = files.filter((file) => file).map((file) => file.store);
        if (stores.length) {
            ask({kind: 'forget', stores});
        }
    }

    // --- Small helpers ---------------------------------------------------------------------

    function element(tag, attributes = {}, ...children) {
        const made = document.createElement(tag);
        for (const [name, value] of Object.entries(attributes)) {
            if (name === 'text') {
                made.textContent = value;
            } else if (name.startsWith('on')) {
                made.addEventListener(name.slice(2), value);
            } else {
                made.setAttribute(name, value);
            }
        }
        made.append(...children.filter((child) => child !== null));
        return made;
    }

    function sizeText(bytes) {
        return `${bytes.toLocaleString('en')} bytes (0x${bytes.toString(16).toUpperCase()})`;
    }

    function isPlainName(name) {
        return name !== '' && name !== '.' && name !== '..' && !/[/\\\0]/.test(name);
    }

    const decoder = new TextDecoder();

    // --- Files: hashes and downloads -------------------------------------------------------

    // A kept file's name, size and hashes (once the worker has them), and a button that saves
    // a copy.
    function fileCard(name, file, label) {
        const card = element('div', {class: 'file'},
            element('p', {class: 'file-name'}, element('strong', {text: label}), ` ${name}`),
            element('p', {text: sizeText(file.size)}));
        const list = element('dl', {class: 'hashes'});
        const values = {};
        for (const algorithm of ['SHA-256', 'SHA-1']) {
            values[algorithm] = element('dd', {text: 'working…', 'data-hash': algorithm});
            list.append(element('dt', {text: algorithm}), values[algorithm]);
        }
        card.append(list);
        whenArrived(`hashes/${file.store}`, (found) => {
            for (const [algorithm, value] of Object.entries(values)) {
                value.textContent = found[algorithm] ||
                    'needs the page from a secure address (https, localhost or the file system)';
            }
        });
        card.append(element('button', {
            type: 'button',
            class: 'download',
            'data-file': name,
            text: `Download ${name}`,
            onclick: async () => {
                const {blob} = await ask({kind: 'blob', store: file.store});
                const link = element('a', {download: name});
                link.href = URL.createObjectURL(blob);
                document.body.append(link);
                link.click();
                link.remove();
                setTimeout(() => URL.revokeObjectURL(link.href), 60000);
            },
        }));
        return card;
    }

    // --- Output with its meaning -----------------------------------------------------------

    function lineItem(program, text, explainIt) {
        const item = element('li', {}, element('code', {text}));
        const explained = explainIt ? romtoolsMessages.explainLine(program, text) : null;
        if (explained) {
            item.append(element('span', {class: 'meaning', text: explained.meaning}));
            if (explained.next) {
                item.append(element('span', {class: 'next', text: explained.next}));
            }
        }
        return item;
    }

    // Every line the program printed: a long run shows its first and last lines, and the lines
    // between them open on request. `run.lines` is what the worker found: the byte ranges of the
    // lines to show, and their count (for a long output it comes later).
    function outputView(program, run) {
        const {stdout, lines} = run;
        const text = ([start, end]) => decoder.decode(stdout.subarray(start, end));
        const isProgress = (line) => line.startsWith('Checking Address ');
        const shown = [...lines.head, ...lines.tail];
        // The last progress line says how far the run came; the others need no words each.
        let lastProgress = -1;
        shown.forEach((range, i) => {
            if (isProgress(text(range))) {
                lastProgress = i;
            }
        });
        const list = (ranges, offset) => {
            const ol = element('ol', {class: 'lines'});
            ranges.forEach((range, i) => {
                const line = text(range);
                ol.append(lineItem(program, line, !isProgress(line) || i + offset === lastProgress));
            });
            return ol;
        };
        const view = element('div', {class: 'output', 'data-program': program});
        view.append(list(lines.head, 0));
        if (lines.tail.length === 0) {
            return view;
        }
        const summary = element('summary', {text: 'Show the lines in between'});
        const folded = element('details', {class: 'folded'}, summary);
        folded.addEventListener('toggle', () => {
            if (folded.open && folded.children.length === 1) {
                const from = lines.head[lines.head.length - 1][1] + 1;
                const to = lines.tail[0][0] - 1;
                folded.append(element('pre', {class: 'folded-lines', text: decoder.decode(stdout.subarray(from, to))}));
            }
        });
        const tail = list(lines.tail, lines.head.length);
        whenArrived(`count/${run.id}`, (count) => {
            const between = count - lines.head.length - lines.tail.length;
            summary.textContent = `Show the ${between.toLocaleString('en')} lines in between`;
            tail.start = count - lines.tail.length + 1;
        });
        view.append(folded, tail);
        return view;
    }

    function statusLine(program, status) {
        return element('p', {class: `status status-${status === 0 ? 'good' : 'bad'}`,
            'data-status': String(status), text: romtoolsMessages.explainStatus(program, status)});
    }

    // --- Captures --------------------------------------------------------------------------

    // In the order they are joined: {name, file (the user's), kept (the worker's copy, once
    // read)}.
    const captures = [];
    let image = null;     // {name, file}: the image to check, kept by the worker
    let unpacked = [];    // the files that its check wrote
    let busy = false;     // a join or a check is running: the other waits for it

    function showButtons() {
        $('join').disabled = busy || captures.length === 0;
        $('check').disabled = busy || image === null;
    }

    function showCaptures() {
        const list = $('captures');
        list.replaceChildren();
        captures.forEach((capture, index) => {
            const button = (text, label, action, disabled) => element('button', {
                type: 'button', 'aria-label': `${label} ${capture.name}`, text,
                'data-action': label.split(' ')[0].toLowerCase(),
                onclick: () => action(index), ...(disabled ? {disabled: ''} : {}),
            });
            list.append(element('li', {},
                element('span', {class: 'capture-name', text: capture.name}),
                element('span', {class: 'capture-size', text: sizeText(capture.file.size)}),
                element('span', {class: 'capture-actions'},
                    button('↑', 'Move up', (i) => move(i, -1), index === 0),
                    button('↓', 'Move down', (i) => move(i, 1), index === captures.length - 1),
                    button('Remove', 'Remove', remove, false))));
        });
        $('captures-empty').hidden = captures.length > 0;
        $('sort-captures').disabled = captures.length < 2;
        showButtons();
    }

    function focusAction(index, action) {
        const item = $('captures').children[index];
        const target = item && item.querySelector(`[data-action="${action}"]:not([disabled])`);
        (target || $('join')).focus();
    }

    function move(index, step) {
        const [capture] = captures.splice(index, 1);
        captures.splice(index + step, 0, capture);
        showCaptures();
        focusAction(index + step, 'move');
    }

    function remove(index) {
        const [capture] = captures.splice(index, 1);
        capture.kept.then((kept) => forget(kept), () => {});
        showCaptures();
        focusAction(Math.min(index, captures.length - 1), 'remove');
    }

    // Each capture is read into the worker as it is added, while the user sets up the join.
    function addCaptures(files) {
        for (const file of files) {
            const kept = keepFile(file);
            kept.catch(() => {});
            captures.push({name: file.name, file, kept});
        }
        showCaptures();
    }

    // Where a capture ends with the sender's end of transmission (0x04, perhaps repeated,
    // perhaps a line end after it): the length without those bytes, or -1.
    async function lengthWithoutEndOfTransmission(file) {
        const tail = new Uint8Array(await file.slice(Math.max(0, file.size - 64)).arrayBuffer());
        let end = tail.length;
        while (end > 0 && (tail[end - 1] === 0x0A || tail[end - 1] === 0x0D)) {
            --end;
        }
        let start = end;
        while (start > 0 && tail[start - 1] === 0x04) {
            --start;
        }
        return start < end ? file.size - (tail.length - start) : -1;
    }

    // The image size the captures give when all their blocks are taken, for the progress bar.
    function expectedImageSize() {
        return captures.reduce((sum, c) => sum + Math.floor(c.file.size / 132) * 128, 0);
    }

    function problem(where, text) {
        where.replaceChildren(element('p', {class: 'problem', text}));
    }

    // trimmed: [name, length] of the captures to join without their last bytes.
    async function join(trimmed = []) {
        const started = performance.now();
        const result = $('join-result');
        const imageName = $('image-name').value.trim();
        if (!isPlainName(imageName)) {
            problem(result, 'Give the image a file name without folders.');
            $('image-name').focus();
            return;
        }
        // A capture given twice is read twice, as blokjoin does; two files of the same name
        // cannot both be given.
        const sameFile = (a, b) => a.size === b.size && a.lastModified === b.lastModified;
        const files = {};
        for (const capture of captures) {
            if (capture.name in files && !sameFile(files[capture.name].capture.file, capture.file)) {
                problem(result, `Two different captures are called ${capture.name}: rename one of them first.`);
                return;
            }
            files[capture.name] = {capture};
        }
        busy = true;
        showButtons();
        $('join-progress-row').hidden = false;
        $('join-progress').value = 0;
        $('join-progress-text').textContent = '';
        result.replaceChildren(element('p', {text: 'Joining…'}));
        const expected = Math.max(1, expectedImageSize());
        let run;
        try {
            for (const [name, entry] of Object.entries(files)) {
                files[name] = {store: (await entry.capture.kept).store};
            }
            for (const [name, length] of trimmed) {
                files[name].length = length;
            }
            const args = [...captures.map((c) => c.name), imageName];
            run = await ask({kind: 'run', program: 'blokjoin', args, files}, (line) => {
                const match = /^Checking Address ([0-9A-F]+)\.\.\.$/.exec(line);
                if (match) {
                    const done = Math.min(1, parseInt(match[1], 16) / expected);
                    $('join-progress').value = done;
                    $('join-progress-text').textContent = `${Math.round(100 * done)} %`;
                }
            });
        } catch (error) {
            problem(result, `The join could not run: ${error.message}`);
            busy = false;
            showButtons();
            return;
        }
        if (run.status === 0) {
            $('join-progress').value = 1;
        }
        $('join-progress-text').textContent = run.status === 0 ? '100 %' : 'stopped';
        busy = false;
        showButtons();
        const parts = [];
        if (trimmed.length) {
            parts.push(element('p', {class: 'note', text: 'Joined without the trailing end-of-transmission bytes of ' +
                trimmed.map(([name]) => name).join(', ') + '; your files are unchanged.'}));
        }
        parts.push(outputView('blokjoin', run), statusLine('blokjoin', run.status));
        if (run.files[imageName]) {
            setImage(imageName, run.files[imageName],
                run.status === 0 ? 'Joined image' : 'Image as far as it was joined');
        }
        result.replaceChildren(...parts);
        // From the click to the result on screen, for the benchmark.
        document.body.dataset.lastJoinMs = (performance.now() - started).toFixed(1);
        if (run.status === 3 && trimmed.length === 0) {
            const offer = await endOfTransmissionOffer(run);
            if (offer) {
                result.append(offer);
            }
        }
        document.body.dataset.joined = String(Number(document.body.dataset.joined || 0) + 1);
    }

    // After a "No SOH", offers to join again without the end-of-transmission bytes at the end
    // of the captures that have them.
    async function endOfTransmissionOffer(run) {
        const {head, tail} = run.lines;
        const lastRange = tail.length ? tail[tail.length - 1] : head[head.length - 1];
        const last = lastRange ? decoder.decode(run.stdout.subarray(...lastRange)) : '';
        if (!/: No SOH$/.test(last)) {
            return null;
        }
        const trimmed = [];
        for (const capture of captures) {
            const length = await lengthWithoutEndOfTransmission(capture.file);
            if (length >= 0 && !trimmed.some(([name]) => name === capture.name)) {
                trimmed.push([capture.name, length]);
            }
        }
        if (trimmed.length === 0) {
            return null;
        }
        const names = trimmed.map(([name]) => name).join(', ');
        return element('div', {class: 'offer'},
            element('p', {text: `${names} ${trimmed.length === 1 ? 'ends' : 'end'} with the sender's ` +
                'end-of-transmission byte (0x04), which is no block. The join can leave those ' +
                'trailing bytes out; the files on your disk stay as they are.'}),
            element('button', {type: 'button', id: 'rejoin', class: 'primary',
                text: 'Join again without the trailing bytes', onclick: () => join(trimmed)}));
    }

    // --- The image and its check -----------------------------------------------------------

    function setImage(name, file, label) {
        if (image && image.file.store !== file.store) {
            forget(image.file);
        }
        forget(...unpacked);
        unpacked = [];
        image = {name, file};
        $('image-info').replaceChildren(fileCard(name, file, label));
        $('check-result').replaceChildren();
        showButtons();
    }

    async function pickImage(picked) {
        const file = await keepFile(picked);
        setImage(picked.name, file, 'Image file');
        ask({kind: 'hash', store: file.store});
    }

    // Lengths in nibbles that each tester knows.
    const TESTERS = [
        ['brontal-romtest', [0x20000, 0x40000]],
        ['quendrell-romtest', [0x8000, 0x20000, 0x30000, 0x40000]],
    ];

    function unpackedName(name) {
        const dot = name.lastIndexOf('.');
        return `${dot > 0 ? name.slice(0, dot) : name}-unpacked.bin`;
    }

    async function check() {
        const {name, file} = image;
        const nibbles = file.packed ? 2 * file.size : file.size;
        const shownLength = `0x${nibbles.toString(16).toUpperCase()} nibbles`;
        let testers = TESTERS.filter(([, lengths]) => lengths.includes(nibbles)).map(([t]) => t);
        const result = $('check-result');
        const parts = [];
        if (testers.length === 0) {
            testers = TESTERS.map(([t]) => t);
            parts.push(element('p', {class: 'note', text: `No tester knows an image of ${shownLength}: both were asked.`}));
        } else if (testers.length === 2) {
            parts.push(element('p', {class: 'note', text: `${shownLength} fit a Brontal and a Dirvo image: ` +
                'both testers were asked; the one for your calculator counts.'}));
        }
        busy = true;
        showButtons();
        result.replaceChildren(element('p', {text: 'Checking…'}));
        forget(...unpacked);
        unpacked = [];
        const output = unpackedName(name);
        try {
            for (const tester of testers) {
                const run = await ask({kind: 'run', program: tester, args: [name, output],
                    files: {[name]: {store: file.store}}});
                const block = element('section', {class: 'tester', 'data-tester': tester, 'aria-label': tester},
                    element('h3', {text: tester}), outputView(tester, run),
                    statusLine(tester, run.status));
                if (run.files[output]) {
                    unpacked.push(run.files[output]);
                    block.append(fileCard(output, run.files[output], 'Unpacked image'));
                }
                parts.push(block);
            }
            result.replaceChildren(...parts);
        } catch (error) {
            problem(result, `The check could not run: ${error.message}`);
        }
        busy = false;
        showButtons();
        document.body.dataset.checked = String(Number(document.body.dataset.checked || 0) + 1);
    }

    // --- Wiring ----------------------------------------------------------------------------

    function dropZone(zone, take) {
        zone.addEventListener('dragover', (event) => {
            event.preventDefault();
            zone.classList.add('over');
        });
        zone.addEventListener('dragleave', () => zone.classList.remove('over'));
        zone.addEventListener('drop', (event) => {
            event.preventDefault();
            zone.classList.remove('over');
            take([...event.dataTransfer.files]);
        });
    }

    dropZone($('capture-drop'), addCaptures);
    dropZone($('image-drop'), (files) => files.length && pickImage(files[0]));
    $('capture-picker').addEventListener('change', (event) => {
        addCaptures([...event.target.files]);
        event.target.value = '';
    });
    $('image-picker').addEventListener('change', (event) => {
        if (event.target.files.length) {
            pickImage(event.target.files[0]);
        }
        event.target.value = '';
    });
    $('sort-captures').addEventListener('click', () => {
        captures.sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
        showCaptures();
    });
    $('join').addEventListener('click', () => join());
    $('check').addEventListener('click', () => check());
    showCaptures();
})();
