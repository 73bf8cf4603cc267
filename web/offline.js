// Keeps the page for use without a network where the browser lets a service worker keep it:
// served over https or from localhost. Opened from the file system, the page is its folder
// already, and nothing is asked of the browser.
'use strict';

(() => {
    if (location.protocol === 'file:' || !window.isSecureContext || !navigator.serviceWorker) {
        return;
    }
    // A browser that keeps no service worker here (a private window may not) gives the page
    // as it is served, as without one.
    navigator.serviceWorker.register('service-worker.js', {updateViaCache: 'none'}).catch(() => {});
})();
