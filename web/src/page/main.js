// The page's one script (page.js in the built page): the page wired to its controls, then kept
// for use offline where it is served. Each part stands alone, as two scripts of the page did:
// a page that cannot be wired is still kept.
import {keepOffline} from '../offline/offline.js';
import {startPage} from './page.js';

try {
    startPage();
} finally {
    keepOffline();
}
