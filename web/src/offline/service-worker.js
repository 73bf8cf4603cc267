// The page's service worker: it keeps one whole version of the page (its HTML, scripts, style,
// icon and manifest, the programs inside worker-source.js) so that the page opens and runs
// without a network once visited. tools/stamp-worker.js writes the kept files, each with its
// SHA-256, and the version they make into the copy in the built page, so that any changed file
// changes this script's bytes, which is what makes the browser install a new version.
//
// A version is kept whole in a cache of its own, and a tab is answered from the version that
// gave it its HTML as long as it lives. The worker that answers a tab never changes while its
// page loads (a browser lets some of that page's requests past every worker while it changes):
// a new worker waits, as browsers make it, until no tab uses the old one, and meanwhile the old
// worker gives each page opened (a reload, a new tab) the newest version kept whole, whichever
// worker kept it. A tab opened before keeps its own version for anything it loads later. A
// version no tab uses, older than the newest, is deleted.
'use strict';

// Written by tools/stamp-worker.js when the page is built.
const VERSION = 'unstamped';
/** @type {Record<string, string>} */
const KEPT = {};

const worker = /** @type {ServiceWorkerGlobalScope} */ (/** @type {unknown} */ (self));
// Every cache of this worker is named by its scope as well as by what it holds: two copies of
// the page in two folders of one host share the cache storage, and one copy's worker never
// opens, nor deletes, a cache of the other's, even when both hold the same version. The space
// ends the scope, which is a URL and has none, so that the scope of a folder is never taken
// for that of a folder inside it.
const PREFIX = `romtools-${worker.registration.scope} `;
const CACHE = PREFIX + VERSION;
// The version each tab was opened with, by the tab's client id; a cache too, so that the
// worker that follows, or this one after the browser stopped it, knows it.
const TABS = `${PREFIX}tabs`;
const VERSION_NAME = /^[0-9a-f]{64}$/;

// The version a cache of this worker's scope holds, or null for any other cache.
/** @param {string} name */
function versionIn(name) {
    const version = name.startsWith(PREFIX) ? name.slice(PREFIX.length) : '';
    return VERSION_NAME.test(version) ? version : null;
}
// When each version was kept whole, written after its last file: a version without it is being
// kept meanwhile, and is neither opened nor deleted by another worker.
const BORN = 'born-at';
/** @type {Map<string, string>} */
const tabs = new Map();
// The tabs this worker noted as it gave them their page: until it sees one open, the page may
// still be on its way.
/** @type {Set<string>} */
const opening = new Set();
// A version kept, with when it was kept whole (NaN while it is being kept).
/** @typedef {{version: string, born: number}} KeptVersion */
// The version a tab was opened with, by the tab's client id.
/** @typedef {{id: string, version: string}} TabNote */
const folder = new URL('./', worker.location.href).pathname;

/** @param {ArrayBuffer} digest */
const digestHex = (digest) =>
    [...new Uint8Array(digest)].map((byte) => byte.toString(16).padStart(2, '0')).join('');

// Every kept file, fetched past the browser's cache and checked against its SHA-256: a server
// that has gone on to another version since this script was fetched fails the install, which
// the browser tries again at a later visit, with the script of that version. A version that
// fails is deleted, unless it was kept whole before (a tab may use it). A version kept again
// (the host went back to it) is marked as being kept meanwhile, so that no worker deletes it;
// one that a worker deleted all the same, just before, fails, and is kept at a later visit.
async function keepVersion() {
    const before = await bornAt(CACHE);
    const cache = await caches.open(CACHE);
    await cache.delete(BORN);
    try {
        await keepFiles(cache);
    } catch (error) {
        if (Number.isFinite(before)) {
            await cache.put(BORN, new Response(String(before)));
        } else {
            await caches.delete(CACHE);
        }
        throw error;
    }
    await cache.put(BORN, new Response(String(Date.now())));
    if (!(await caches.has(CACHE))) {
        throw new Error(`version ${VERSION} was deleted as it was kept`);
    }
}

// Every file kept, or the first failure once none of them is still being kept: a file that
// a browser is still writing after its cache is deleted may bring the cache back.
/** @param {Cache} cache */
async function keepFiles(cache) {
    const kept = await Promise.allSettled(
        Object.entries(KEPT).map(async ([name, sha256]) => {
            const response = await fetch(name, {cache: 'no-cache'});
            if (!response.ok) {
                throw new Error(`${name}: ${response.status}`);
            }
            const bytes = await response.arrayBuffer();
            if (digestHex(await crypto.subtle.digest('SHA-256', bytes)) !== sha256) {
                throw new Error(`${name} is not of version ${VERSION}`);
            }
            const type = response.headers.get('Content-Type');
            await cache.put(
                name,
                new Response(bytes, type ? {headers: {'Content-Type': type}} : {}),
            );
        }),
    );
    for (const result of kept) {
        if (result.status === 'rejected') {
            throw result.reason;
        }
    }
}

worker.addEventListener('install', (event) => {
    event.waitUntil(keepVersion());
});

// This worker's version kept again where the browser lost it (its cache storage cleared alone):
// one keeping at a time. A host that has gone on to another version fails it, and the browser's
// look for a new worker at the same visit finds that version.
/** @type {Promise<void> | null} */
let keeping = null;
function keepAgain() {
    if (!keeping) {
        keeping = keepVersion()
            .catch(() => {})
            .then(() => {
                keeping = null;
            });
    }
    return keeping;
}

/** @param {string} id @param {string} version */
async function noteTab(id, version) {
    tabs.set(id, version);
    opening.add(id);
    const kept = await caches.open(TABS);
    await kept.put(`tabs/${id}`, new Response(version));
}

// The version that a tab was opened with; the newest kept for a tab that none noted.
/** @param {string} id */
async function versionOf(id) {
    if (!tabs.has(id)) {
        const noted = id && (await caches.match(`tabs/${id}`, {cacheName: TABS}));
        const newest = newestOf(await keptVersions());
        tabs.set(id, noted ? await noted.text() : newest ? newest.version : VERSION);
    }
    return tabs.get(id);
}

/** @param {string} name */
async function bornAt(name) {
    if (!(await caches.has(name))) {
        return NaN;
    }
    const born = await caches.match(BORN, {cacheName: name});
    return born ? Number(await born.text()) : NaN;
}

// Every version in the cache storage, with when it was kept whole (NaN while it is being kept).
async function keptVersions() {
    /** @type {KeptVersion[]} */
    const kept = [];
    for (const name of await caches.keys()) {
        const version = versionIn(name);
        if (version !== null) {
            kept.push({version, born: await bornAt(name)});
        }
    }
    return kept;
}

// The newest of the versions kept whole, {version, born}, or null when none is.
/** @param {KeptVersion[]} kept */
function newestOf(kept) {
    /** @type {KeptVersion | null} */
    let newest = null;
    for (const one of kept) {
        if (Number.isFinite(one.born) && (newest === null || one.born > newest.born)) {
            newest = one;
        }
    }
    return newest;
}

// What a worker may delete. own: {version, born}, the newest version kept whole, which pages
// opened now get; kept: [{version, born}], every version kept; notes: [{id, version}], the
// version each noted tab was opened with; open: the ids of the tabs open now; opening: the ids
// of the tabs this worker noted itself, which may not be open yet. A version is deleted when it
// is older than the newest (a newer one may be being kept by a newer worker meanwhile) and no
// open tab uses it; a time that is not known deletes nothing. A closed tab's note is forgotten.
/**
 * @param {KeptVersion} own
 * @param {KeptVersion[]} kept
 * @param {TabNote[]} notes
 * @param {Set<string>} open
 * @param {Set<string>} opening
 */
function staleOnes(own, kept, notes, open, opening) {
    const used = new Set([own.version]);
    for (const note of notes) {
        if (open.has(note.id)) {
            used.add(note.version);
        }
    }
    const versions = kept
        .filter(({version, born}) => !used.has(version) && born < own.born)
        .map(({version}) => version);
    const tabIds = notes.filter(({id}) => !open.has(id) && !opening.has(id)).map(({id}) => id);
    return {versions, tabIds};
}

async function tidy() {
    const open = new Set(
        (await worker.clients.matchAll({includeUncontrolled: true, type: 'all'})).map(
            (client) => client.id,
        ),
    );
    // Opened only where some tab was noted: a page never opened through this worker has none.
    const noted = (await caches.has(TABS)) ? await caches.open(TABS) : null;
    /** @type {TabNote[]} */
    const notes = [];
    for (const note of noted ? await noted.keys() : []) {
        // The path's last part: a split always gives one.
        const id = /** @type {string} */ (new URL(note.url).pathname.split('/').pop());
        // A note listed by the cache of notes, which is then open. Deleted since it was listed,
        // it would not be found, and this tidying would end here.
        const found = /** @type {Response} */ (await /** @type {Cache} */ (noted).match(note));
        notes.push({id, version: await found.text()});
    }
    const kept = await keptVersions();
    const own = newestOf(kept) || {version: VERSION, born: NaN};
    const {versions, tabIds} = staleOnes(own, kept, notes, open, opening);
    for (const id of open) {
        opening.delete(id);
    }
    for (const version of versions) {
        await caches.delete(PREFIX + version);
    }
    // Tabs to forget come only from the notes, so the cache of notes is open.
    for (const id of tabIds) {
        await /** @type {Cache} */ (noted).delete(`tabs/${id}`);
        tabs.delete(id);
        opening.delete(id);
    }
}

// One tidying at a time, and one more after it when asked meanwhile: a page's files come many
// at once, and the tab that a reload replaced may still be listed at the first of them.
/** @type {Promise<void> | null} */
let tidying = null;
let again = false;
/** @returns {Promise<void>} */
function tidyLater() {
    if (tidying) {
        again = true;
        return tidying;
    }
    tidying = tidy()
        .catch(() => {})
        .then(() => {
            tidying = null;
            if (again) {
                again = false;
                return tidyLater();
            }
            return undefined;
        });
    return tidying;
}

worker.addEventListener('activate', (event) => {
    event.waitUntil(tidyLater());
});

// The kept file a request asks for, by its name in KEPT, or null: the folder itself is its
// index.html, and a query is ignored, as a static host ignores it.
/** @param {Request} request */
function keptName(request) {
    const url = new URL(request.url);
    if (request.method !== 'GET' || url.origin !== worker.location.origin) {
        return null;
    }
    if (!url.pathname.startsWith(folder)) {
        return null;
    }
    const name = url.pathname.slice(folder.length) || 'index.html';
    return Object.hasOwn(KEPT, name) ? name : null;
}

/** @param {FetchEvent} event @param {string} name */
async function answer(event, name) {
    let version;
    if (event.request.mode === 'navigate') {
        const newest = newestOf(await keptVersions());
        if (newest === null) {
            event.waitUntil(keepAgain());
            return fetch(event.request);
        }
        version = newest.version;
        if (event.resultingClientId) {
            await noteTab(event.resultingClientId, version);
        }
    } else {
        version = await versionOf(event.clientId);
        event.waitUntil(tidyLater());
    }
    const kept = await caches.match(name, {cacheName: PREFIX + version});
    // A version lost with the browser's site data, or a file missing from it, comes from the
    // network as it would without this worker.
    return kept || fetch(event.request);
}

worker.addEventListener('fetch', (event) => {
    const name = keptName(event.request);
    if (name !== null) {
        event.respondWith(answer(event, name));
    }
});
