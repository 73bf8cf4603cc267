// The captures, the image and the run in progress, as one record with the rules that change
// it. The rendering reads it; nothing else writes it. While a run lasts nothing changes the
// captures or the image: files given meanwhile wait, and are taken when the run ends.
'use strict';

// files: {keep(file) -> Promise<KeptFile>, keepImage(file) -> Promise<KeptFile>,
// forget(...KeptFile)}; onChange(what) after every change,
// `what` being 'captures', 'image' or 'run'.
/* exported romtoolsState */
function romtoolsState(files, onChange) {
    let nextId = 1;
    // In the order they are joined: {id, name, size, keeping: Promise<KeptFile>}.
    const captures = [];
    // {id, name, size, label, keeping: Promise<KeptFile>} or null.
    let image = null;
    // 'join', 'check' or null.
    let running = null;
    // Whether the run in progress gave the image: it is the result the user asked for, and an
    // image given meanwhile does not replace it.
    let ranImage = false;
    // [['captures', files] or ['image', file]] given during a run.
    const waiting = [];

    // A file that leaves the state is dropped by the worker too, once it is read.
    function forgetFile(entry) {
        entry.keeping.then(
            (done) => files.forget(done),
            () => {},
        );
    }

    function keepFile(file, keep = files.keep) {
        const keeping = keep(file);
        keeping.catch(() => {});
        return keeping;
    }

    function addCaptures(given) {
        if (given.length === 0) {
            return;
        }
        if (running) {
            waiting.push(['captures', given]);
            onChange('run');
            return;
        }
        for (const file of given) {
            captures.push({
                id: nextId++,
                name: file.name,
                size: file.size,
                keeping: keepFile(file),
            });
        }
        onChange('captures');
    }

    function move(index, step) {
        if (running || index + step < 0 || index + step >= captures.length) {
            return;
        }
        const [capture] = captures.splice(index, 1);
        captures.splice(index + step, 0, capture);
        onChange('captures');
    }

    function remove(index) {
        if (running || index < 0 || index >= captures.length) {
            return;
        }
        forgetFile(captures.splice(index, 1)[0]);
        onChange('captures');
    }

    function sortByName() {
        if (running) {
            return;
        }
        // As people count: part2 before part10.
        const collator = new Intl.Collator(undefined, {numeric: true});
        captures.sort((a, b) => collator.compare(a.name, b.name));
        onChange('captures');
    }

    // The image is replaced, with whatever was shown about the last one.
    function setImage(name, size, keeping, label) {
        if (image) {
            forgetFile(image);
        }
        image = {id: nextId++, name, size, label, keeping};
        onChange('image');
    }

    function pickImage(file) {
        if (running) {
            waiting.push(['image', file]);
            onChange('run');
            return;
        }
        setImage(file.name, file.size, keepFile(file, files.keepImage), 'Image file');
    }

    // What the run works on, as it is when it starts.
    function startRun(kind) {
        if (running) {
            return null;
        }
        running = kind;
        onChange('run');
        return {captures: captures.slice(), image};
    }

    // A run's image: only while that run lasts.
    function takeImage(name, made, label) {
        if (running === 'join') {
            setImage(name, made.size, Promise.resolve(made), label);
            ranImage = true;
        }
    }

    // Takes what was given during the run; returns the images given meanwhile that were left
    // out because the run gave the image.
    function endRun() {
        const keepRunImage = ranImage;
        running = null;
        ranImage = false;
        onChange('run');
        const leftOut = [];
        for (const [kind, given] of waiting.splice(0)) {
            if (kind === 'captures') {
                addCaptures(given);
            } else if (keepRunImage) {
                leftOut.push(given);
            } else {
                pickImage(given);
            }
        }
        return leftOut;
    }

    return {
        get captures() {
            return captures.slice();
        },
        get image() {
            return image;
        },
        get running() {
            return running;
        },
        get waiting() {
            return waiting.length;
        },
        canChange: () => running === null,
        canJoin: () => running === null && captures.length > 0,
        canCheck: () => running === null && image !== null,
        addCaptures,
        move,
        remove,
        sortByName,
        pickImage,
        startRun,
        takeImage,
        endRun,
    };
}

// Under Node, for its tests.
if (typeof module === 'object' && module.exports) {
    module.exports = romtoolsState;
}
