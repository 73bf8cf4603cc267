// Keeps the page for use without a network where the browser lets a service worker keep it:
// served over https or from localhost. Opened from the file system, the page is its folder
// already, and nothing is asked of the browser.
export function keepOffline() {
    if (location.protocol === 'file:' || !window.isSecureContext || !navigator.serviceWorker) {
        return;
    }
    // The manifest, only where the page can be installed: from the file system, a browser that
    // asks for it is refused, and says so on its console.
    const manifest = document.createElement('link');
    manifest.rel = 'manifest';
    manifest.href = 'manifest.webmanifest';
    document.head.append(manifest);
    // A browser that keeps no service worker here (a private window may not) gives the page
    // as it is served, as without one.
    navigator.serviceWorker.register('service-worker.js', {updateViaCache: 'none'}).catch(() => {});
}
