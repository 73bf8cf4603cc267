// The rendering: makes the page's elements from the state and from what the programs printed.
// It reads the state and asks the worker for pages of lines and copies of files; it changes
// neither.

import * as rules from '../rules/rules.js';
import * as messages from './messages.js';

/**
 * @typedef {import('../worker/worker-protocol.js').KeptFile} KeptFile
 * @typedef {import('../worker/worker-protocol.js').KeptOutput} KeptOutput
 * @typedef {import('./messages.js').RunAbout} RunAbout
 * @typedef {ReturnType<typeof import('./state.js').pageState>} PageState
 * @typedef {import('./state.js').Capture} Capture
 * @typedef {import('./state.js').RecordedCapture} RecordedCapture
 * @typedef {import('./state.js').RenameWhy} RenameWhy
 * @typedef {import('./state.js').PlainResult} PlainResult
 * @typedef {import('./state.js').JoinResult} JoinResult
 * @typedef {import('./state.js').CheckResult} CheckResult
 * @typedef {import('./state.js').Offer} Offer
 */
// What the rendering asks of the worker's client (worker-client.js).
/**
 * @typedef {{
 *     blob(file: KeptFile, type: string): Promise<Blob>,
 *     lines(output: KeptOutput, from: number, count: number): Promise<string[]>,
 *     whenHashed(file: KeptFile, callback: (hashes: Partial<Record<string, string>>) => void): void,
 *     whenCounted(output: KeptOutput, callback: (count: number) => void): void,
 * }} Client
 */
// What a capture's controls do (see captures).
/**
 * @typedef {object} Actions
 * @property {(index: number, step: number) => void} move
 * @property {(index: number) => void} remove
 * @property {(index: number, ticked: boolean) => void} tick
 * @property {(index: number, name: string) => boolean} rename
 * @property {() => void} renameEdited
 */

// An element of the page's own markup, by its id: each is the kind its use needs.
/** @type {(id: string) => any} */
const $ = (id) => document.getElementById(id);
// Lines of a long output shown at a time, each made in one short task.
const PAGE_LINES = 200;

// attributes: each an attribute's value, or `text` the element's text, or `on...` a handler.
/**
 * @template {keyof HTMLElementTagNameMap} K
 * @param {K} tag
 * @param {Record<string, string | ((event: Event) => void)>} [attributes]
 * @param {(Node | string | null)[]} children
 * @returns {HTMLElementTagNameMap[K]}
 */
function element(tag, attributes = {}, ...children) {
    const made = document.createElement(tag);
    for (const [name, value] of Object.entries(attributes)) {
        if (name === 'text') {
            made.textContent = /** @type {string} */ (value);
        } else if (name.startsWith('on')) {
            made.addEventListener(name.slice(2), /** @type {(event: Event) => void} */ (value));
        } else {
            made.setAttribute(name, /** @type {string} */ (value));
        }
    }
    made.append(...children.filter((child) => child !== null));
    return made;
}

/** @param {number} bytes */
function sizeText(bytes) {
    return `${bytes.toLocaleString('en')} bytes (0x${bytes.toString(16).toUpperCase()})`;
}

// Saves a copy of a kept file (or of one being kept) under its name; a file the worker does
// not keep is explained instead.
/**
 * @param {Client} client @param {KeptFile | Promise<KeptFile>} keeping @param {string} name
 * @param {string} type @param {HTMLElement} where
 */
async function save(client, keeping, name, type, where) {
    let blob;
    try {
        blob = await client.blob(await keeping, type);
    } catch (gone) {
        where.append(
            element('p', {
                class: 'problem',
                text: `${name} is no longer kept: run the join or the check again.`,
            }),
        );
        return;
    }
    const link = element('a', {download: name});
    link.href = URL.createObjectURL(blob);
    document.body.append(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(link.href), 60000);
}

// A kept file's name, size and hashes (once the worker has them), and a button that saves
// a copy. keeping: a promise of the worker's KeptFile.
/**
 * @param {Client} client @param {string} name @param {number} size
 * @param {Promise<KeptFile>} keeping @param {string} label
 */
function fileCard(client, name, size, keeping, label) {
    const card = element(
        'div',
        {class: 'file'},
        element('p', {class: 'file-name'}, element('strong', {text: label}), ` ${name}`),
        element('p', {text: sizeText(size)}),
    );
    const list = element('dl', {class: 'hashes'});
    /** @type {Map<string, HTMLElement>} */
    const values = new Map();
    for (const algorithm of ['SHA-256', 'SHA-1']) {
        values.set(algorithm, element('dd', {text: 'working…', 'data-hash': algorithm}));
        list.append(
            element('dt', {text: algorithm}),
            /** @type {HTMLElement} */ (values.get(algorithm)),
        );
    }
    /** @param {Partial<Record<string, string>>} found */
    const hashed = (found) => {
        const secure = typeof crypto === 'object' && crypto !== null && crypto.subtle;
        for (const [algorithm, value] of values) {
            value.textContent = secure
                ? found[algorithm] || messages.explainMissing('hash')
                : messages.explainMissing('crypto');
        }
    };
    const button = element('button', {
        type: 'button',
        class: 'download',
        'data-file': name,
        text: `Download ${name}`,
        onclick: () => save(client, keeping, name, 'application/octet-stream', card),
    });
    card.append(list, button);
    // A file the browser could not read has neither hashes nor a copy to save.
    keeping.then(
        (done) => {
            // An image of 4 GiB or more is not read, and one of 1 GiB or more only to tell
            // its form: neither is hashed nor saved again.
            if (done.unread) {
                const why = rules.imageRead(done.size) === 'form' ? 'form' : 'unread';
                for (const value of values.values()) {
                    value.textContent = messages.explainMissing(why);
                }
                button.remove();
                return;
            }
            client.whenHashed(done, hashed);
        },
        () => {
            list.remove();
            button.remove();
            card.append(
                element('p', {
                    class: 'problem',
                    text: `${name} could not be read: pick it again.`,
                }),
            );
        },
    );
    return card;
}

/**
 * @param {string} program @param {string} text @param {boolean} explainIt
 * @param {RunAbout} about
 */
function lineItem(program, text, explainIt, about) {
    const item = element('li', {}, element('code', {text}));
    const explained = explainIt ? messages.explainLine(program, text, about) : null;
    if (explained) {
        item.append(element('span', {class: 'meaning', text: explained.meaning}));
        if (explained.next) {
            item.append(element('span', {class: 'next', text: explained.next}));
        }
    }
    return item;
}

const isProgress = (/** @type {string} */ line) => line.startsWith('Checking Address ');

// A numbered list of lines from `first` (0-based); progress lines get words only where
// `lastProgress` says, since the last says how far the run came.
// about: what the page knows of the run's file (see messages.explainLine).
/**
 * @param {string} program @param {string[]} lines @param {number} first
 * @param {number} lastProgress @param {RunAbout} [about]
 */
function lineList(program, lines, first, lastProgress, about = {}) {
    const list = element('ol', {class: 'lines', start: String(first + 1)});
    lines.forEach((line, i) => {
        const explainIt = !isProgress(line) || first + i === lastProgress;
        list.append(lineItem(program, line, explainIt, about));
    });
    return list;
}

// The lines between a long output's first and last ones, a page at a time.
// Made only once the output's lines are counted.
/**
 * @param {Client} client @param {string} program @param {KeptOutput} output
 * @param {number} from @param {number} to
 */
function pager(client, program, output, from, to) {
    const place = element('div', {class: 'page-of-lines'});
    const where = element('p', {class: 'page-where', 'aria-live': 'polite'});
    let first = from;
    const earlier = element('button', {
        type: 'button',
        class: 'earlier',
        text: 'Earlier lines',
    });
    const later = element('button', {type: 'button', class: 'later', text: 'Later lines'});
    let loading = false;
    // The buttons stay enabled while a page loads, so that the keyboard's focus stays on
    // them; the one that comes to an end hands the focus to the other.
    const show = async (/** @type {number} */ start) => {
        if (loading) {
            return;
        }
        loading = true;
        const at = Math.max(from, Math.min(start, to - 1));
        let lines;
        try {
            lines = await client.lines(output, at, Math.min(PAGE_LINES, to - at));
        } catch (gone) {
            where.textContent = 'These lines are no longer kept: run the join or the check again.';
            return;
        } finally {
            loading = false;
        }
        first = at;
        place.replaceChildren(lineList(program, lines, first, -1));
        const last = first + lines.length;
        where.textContent = `Lines ${(first + 1).toLocaleString('en')} to ${last.toLocaleString('en')} of ${/** @type {number} */ (output.count).toLocaleString('en')}`;
        const focused = document.activeElement;
        earlier.disabled = first <= from;
        later.disabled = last >= to;
        if (focused === earlier && earlier.disabled) {
            later.focus();
        } else if (focused === later && later.disabled) {
            earlier.focus();
        }
    };
    earlier.addEventListener('click', () => show(first - PAGE_LINES));
    later.addEventListener('click', () => show(first + PAGE_LINES));
    show(from);
    return element(
        'div',
        {class: 'pager'},
        where,
        place,
        element('p', {class: 'row'}, earlier, later),
    );
}

// Every line the program printed: a long output shows its first and last lines, and the
// lines between them a page at a time on request; the whole output can be saved as text.
/**
 * @param {Client} client @param {string} program @param {KeptOutput} output
 * @param {RunAbout} [about]
 */
function outputView(client, program, output, about = {}) {
    const {head, tail} = output;
    const shown = [...head, ...tail];
    let lastProgress = -1;
    shown.forEach((line, i) => {
        if (isProgress(line)) {
            lastProgress = i;
        }
    });
    const view = element('div', {class: 'output', 'data-program': program});
    view.append(lineList(program, head, 0, lastProgress, about));
    const saveButton = element('button', {
        type: 'button',
        class: 'save-output',
        'data-program': program,
        text: `Save the whole output as text (${rules.outputName(program)})`,
        onclick: () => save(client, output, rules.outputName(program), 'text/plain', view),
    });
    if (tail.length === 0) {
        return element('div', {}, view, element('p', {class: 'row'}, saveButton));
    }
    const summary = element('summary', {text: 'Show the lines in between'});
    const folded = element('details', {class: 'folded'}, summary);
    // Numbered from the start of the output once its lines are counted.
    let tailList = lineList(program, tail, head.length, lastProgress, about);
    const counted = (/** @type {number} */ count) => {
        output.count = count;
        const between = count - head.length - tail.length;
        summary.textContent = `Show the ${between.toLocaleString('en')} lines in between`;
        const first = count - tail.length;
        const numbered = lineList(program, tail, first, lastProgress - head.length + first, about);
        tailList.replaceWith(numbered);
        tailList = numbered;
    };
    folded.addEventListener('toggle', () => {
        if (folded.open && folded.children.length === 1 && output.count !== null) {
            folded.append(pager(client, program, output, head.length, output.count - tail.length));
        }
    });
    view.append(folded, tailList);
    if (output.count !== null) {
        counted(output.count);
    } else {
        summary.textContent = 'Counting the lines in between…';
        client.whenCounted(output, counted);
    }
    return element('div', {}, view, element('p', {class: 'row'}, saveButton));
}

/** @param {string} program @param {number} status */
function statusLine(program, status) {
    return element('p', {
        class: `status status-${status === 0 ? 'good' : 'bad'}`,
        'data-status': String(status),
        text: messages.explainStatus(program, status),
    });
}

// The address of each recorded capture's bytes, by its id, while it is listed.
/** @type {Map<number, string>} */
const recordedLinks = new Map();

// Why a rename was refused, one sentence each, by the reason the state kept; the name
// field then shows the capture's name again.
/** @type {Record<RenameWhy, (name: string) => string>} */
const RENAME_REFUSED = {
    taken: (name) =>
        `Not renamed: another capture is called ${name}, and a join could not tell them apart.`,
    empty: () => 'Not renamed: give the capture a file name.',
    'not-plain': () => 'Not renamed: give the capture a file name, without folders.',
    'too-long': (name) =>
        `Not renamed: give the capture a file name of at most ${rules.NAME_MAX_BYTES} ` +
        `bytes (in UTF-8); that one has ${new TextEncoder().encode(name).length}.`,
};

// A recorded capture's own controls: its name, which the user may change, a link that
// saves it, and for a partial one the box that lets it join (it is left out until ticked).
// The name is shown once, in its field.
/**
 * @param {RecordedCapture} capture @param {number} index @param {Actions} actions
 * @param {boolean} off
 */
function recordedParts(capture, index, actions, off) {
    if (!recordedLinks.has(capture.id)) {
        recordedLinks.set(capture.id, URL.createObjectURL(capture.file));
    }
    const why = element('span', {
        class: 'rename-error problem',
        id: `rename-error-${capture.id}`,
        role: 'alert',
    });
    const rename = element('input', {
        type: 'text',
        class: 'capture-name capture-rename',
        value: capture.name,
        spellcheck: 'false',
        autocomplete: 'off',
        'aria-label': `Name of ${capture.name}`,
        'aria-describedby': why.id,
        ...(off ? {disabled: ''} : {}),
    });
    rename.addEventListener('input', () => actions.renameEdited());
    rename.addEventListener('change', () => {
        const name = rename.value.trim();
        if (name !== capture.name && !actions.rename(index, name)) {
            rename.value = capture.name;
        }
    });
    const parts = [
        rename,
        element('a', {
            class: 'download',
            // Made above for every recorded capture listed.
            href: /** @type {string} */ (recordedLinks.get(capture.id)),
            download: capture.name,
            'aria-label': `Download ${capture.name}`,
            text: 'Download',
        }),
        why,
    ];
    if (capture.partial) {
        const box = element('input', {
            type: 'checkbox',
            class: 'join-partial',
            id: `join-partial-${capture.id}`,
            ...(capture.ticked ? {checked: ''} : {}),
            ...(off ? {disabled: ''} : {}),
        });
        box.addEventListener('change', () => actions.tick(index, box.checked));
        parts.push(
            element(
                'span',
                {class: 'partial-choice'},
                box,
                element('label', {
                    for: box.id,
                    text: 'Join this partial capture (a failed transfer)',
                }),
            ),
        );
    }
    return element('span', {class: 'recorded'}, ...parts);
}

// Links of captures no longer listed are let go.
/** @param {Capture[]} shown */
function releaseLinks(shown) {
    const listed = new Set(shown.map((capture) => capture.id));
    for (const [id, link] of recordedLinks) {
        if (!listed.has(id)) {
            URL.revokeObjectURL(link);
            recordedLinks.delete(id);
        }
    }
}

// The list of captures with their buttons; actions: {move(index, step), remove(index),
// tick(index, ticked), rename(index, name) -> whether it took the name, renameEdited()}.
/** @param {PageState} state @param {Actions} actions */
function captures(state, actions) {
    const list = $('captures');
    const shown = state.captures;
    const off = !state.canChange();
    releaseLinks(shown);
    list.replaceChildren(
        ...shown.map((capture, index) => {
            /**
             * @param {string} text @param {string} label
             * @param {(index: number) => void} action @param {boolean} disabled
             */
            const button = (text, label, action, disabled) =>
                element('button', {
                    type: 'button',
                    'aria-label': `${label} ${capture.name}`,
                    text,
                    'data-action': label.split(' ')[0].toLowerCase(),
                    onclick: () => action(index),
                    ...(disabled || off ? {disabled: ''} : {}),
                });
            /** @type {Record<string, string>} */
            const marks = capture.partial ? {class: 'partial', 'data-partial': 'true'} : {};
            return element(
                'li',
                marks,
                capture.recorded
                    ? null
                    : element('span', {class: 'capture-name', text: capture.name}),
                element('span', {class: 'capture-size', text: sizeText(capture.size)}),
                capture.recorded ? recordedParts(capture, index, actions, off) : null,
                element(
                    'span',
                    {class: 'capture-actions'},
                    button('↑', 'Move up', (i) => actions.move(i, -1), index === 0),
                    button('↓', 'Move down', (i) => actions.move(i, 1), index === shown.length - 1),
                    button('Remove', 'Remove', actions.remove, false),
                ),
            );
        }),
    );
    $('captures-empty').hidden = shown.length > 0;
    renameError(state);
}

// The sentence beside the name field whose rename was refused, until the next edit; the
// list is not made anew for it, so that the keyboard stays in the field.
/** @param {PageState} state */
function renameError(state) {
    const refused = state.renameRefused;
    /** @type {NodeListOf<HTMLElement>} */
    const places = document.querySelectorAll('#captures .rename-error');
    for (const where of places) {
        const here = refused !== null && where.id === `rename-error-${refused.id}`;
        where.textContent = here ? RENAME_REFUSED[refused.why](refused.name) : '';
        where.hidden = !here;
    }
}

// Every control as the state allows it, and why the others are off while a run lasts.
/** @param {PageState} state */
function controls(state) {
    const off = !state.canChange();
    for (const id of ['capture-picker', 'image-picker', 'image-name']) {
        $(id).disabled = off;
    }
    for (const zone of document.querySelectorAll('.drop')) {
        zone.classList.toggle('off', off);
        zone.setAttribute('aria-disabled', String(off));
    }
    // The captures' own buttons are made anew with the list; the offer to join again is not.
    /** @type {NodeListOf<HTMLButtonElement>} */
    const listed = document.querySelectorAll('#captures button');
    for (const button of listed) {
        button.disabled = button.disabled || off;
    }
    /** @type {NodeListOf<HTMLButtonElement>} */
    const offers = document.querySelectorAll('#rejoin');
    for (const button of offers) {
        button.disabled = off;
    }
    $('sort-captures').disabled = off || state.captures.length < 2;
    $('join').disabled = !state.canJoin();
    $('check').disabled = !state.canCheck();
    // Join is off with captures listed only when each is a partial one not ticked.
    const unticked = !off && state.captures.length > 0 && !state.canJoin();
    $('join-hint').hidden = !unticked;
    $('join-hint').textContent = unticked
        ? 'Join is off: each capture listed is a partial one (a failed transfer), joined ' +
          'only once you tick "Join this partial capture".'
        : '';
    const note = $('run-note');
    note.hidden = !state.running;
    note.textContent = state.running ? messages.explainRunning(state.running) : '';
}

// What each area shows was drawn from: an area is drawn again only when that changed, so
// that a pager's place or a card's hashes are not lost to another change.
/**
 * @type {{image: PageState['image'] | undefined, leftOut: string | null | undefined,
 *     join: PageState['results']['join'] | undefined, offer: Offer | null | undefined,
 *     check: PageState['results']['check'] | undefined}}
 */
const drawn = {
    image: undefined,
    leftOut: undefined,
    join: undefined,
    offer: undefined,
    check: undefined,
};

// The image's card, and the note on an image left out while a join gave one.
/** @param {PageState} state @param {Client} client */
function imageInfo(state, client) {
    const {image, leftOut} = state;
    if (image === drawn.image && leftOut === drawn.leftOut) {
        return;
    }
    if (image !== drawn.image) {
        $('image-info').replaceChildren(
            ...(image
                ? [fileCard(client, image.name, image.size, image.keeping, image.label)]
                : []),
        );
    }
    for (const note of document.querySelectorAll('#image-info .left-out')) {
        note.remove();
    }
    if (leftOut !== null) {
        $('image-info').append(
            element('p', {
                class: 'note left-out',
                text: `${leftOut} arrived while the join ran, and the joined image stays here: pick or drop ${leftOut} again to check it.`,
            }),
        );
    }
    drawn.image = image;
    drawn.leftOut = leftOut;
}

// A result that is no run's: a line while it works, or the reason it could not be had.
/** @param {PlainResult} result */
function plainResult(result) {
    if (result.problem !== undefined) {
        return [element('p', {class: 'problem', text: result.problem})];
    }
    return [element('p', {text: result.working})];
}

/** @param {Client} client @param {PlainResult | JoinResult} result */
function joinResult(client, result) {
    if (!result.run) {
        return plainResult(/** @type {PlainResult} */ (result));
    }
    // The check above tells the kinds apart; the checks without strict null checks cannot.
    const joined = /** @type {JoinResult} */ (result);
    const parts = [];
    if (joined.trimmed.length) {
        parts.push(
            element('p', {
                class: 'note',
                text: `Joined without the trailing end-of-transmission bytes of ${joined.trimmed.join(', ')}; your files are unchanged.`,
            }),
        );
    }
    parts.push(
        outputView(client, 'blokjoin', joined.run.output),
        statusLine('blokjoin', joined.run.status),
    );
    return parts;
}

/** @param {Client} client @param {PlainResult | CheckResult} result */
function checkResult(client, result) {
    if (!result.runs) {
        return plainResult(/** @type {PlainResult} */ (result));
    }
    // The check above tells the kinds apart; the checks without strict null checks cannot.
    const checked = /** @type {CheckResult} */ (result);
    /** @type {HTMLElement[]} */
    const parts = checked.note ? [element('p', {class: 'note', text: checked.note})] : [];
    for (const {tester, run, unpacked} of checked.runs) {
        const block = element(
            'section',
            {class: 'tester', 'data-tester': tester, 'aria-label': tester},
            element('h3', {text: tester}),
            outputView(client, tester, run.output, {size: checked.size}),
            statusLine(tester, run.status),
        );
        if (unpacked) {
            const name = rules.unpackedName(checked.image);
            block.append(
                fileCard(client, name, unpacked.size, Promise.resolve(unpacked), 'Unpacked image'),
            );
        }
        parts.push(block);
    }
    return parts;
}

// The offer to join again without a capture's trailing bytes; rejoin(offer) takes it.
/** @param {Offer} offer @param {(offer: Offer) => void} rejoin */
function offerView(offer, rejoin) {
    return element(
        'div',
        {class: 'offer'},
        element('p', {
            text:
                `${offer.name} ends with the sender's end-of-transmission byte (0x04) or line ` +
                'ends after its last whole block, which are no block. The join can leave ' +
                'those trailing bytes out; the files on your disk stay as they are.',
        }),
        element('button', {
            type: 'button',
            id: 'rejoin',
            class: 'primary',
            text: 'Join again without the trailing bytes',
            onclick: () => rejoin(offer),
        }),
    );
}

// The join's and the check's results, and the offer to join again, as the state has them.
/**
 * @param {PageState} state @param {Client} client @param {(offer: Offer) => void} rejoin
 */
function results(state, client, rejoin) {
    const {join, check} = state.results;
    const {offer} = state;
    if (join !== drawn.join) {
        $('join-result').replaceChildren(...(join ? joinResult(client, join) : []));
        drawn.offer = undefined;
    }
    if (offer !== drawn.offer) {
        for (const shown of document.querySelectorAll('#join-result .offer')) {
            shown.remove();
        }
        if (offer) {
            $('join-result').append(offerView(offer, rejoin));
        }
    }
    if (check !== drawn.check) {
        $('check-result').replaceChildren(...(check ? checkResult(client, check) : []));
    }
    Object.assign(drawn, {join, offer, check});
}

// The progress bar of the join under way or last.
/** @param {PageState} state */
function progress(state) {
    const shown = state.progress;
    $('join-progress-row').hidden = shown === null;
    if (shown) {
        $('join-progress').value = shown.done;
        $('join-progress-text').textContent = shown.text;
    }
}

export {
    element,
    fileCard,
    outputView,
    statusLine,
    captures,
    renameError,
    controls,
    imageInfo,
    results,
    progress,
};
