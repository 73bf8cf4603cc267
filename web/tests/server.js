// A static server of one folder on 127.0.0.1, as any static host would serve the page; it
// notes every path asked of it. A file named in `held` is answered only once release() is
// called, as a slow line gives its last file.
'use strict';
const fs = require('fs');
const http = require('http');
const path = require('path');

const TYPES = {
    '.html': 'text/html; charset=utf-8',
    '.css': 'text/css; charset=utf-8',
    '.js': 'text/javascript; charset=utf-8',
    '.wasm': 'application/wasm',
    '.png': 'image/png',
    '.svg': 'image/svg+xml',
    '.webmanifest': 'application/manifest+json',
};

// Resolves to {url, requests, held, release(), close()} once the server listens: on `port`, or
// on a free one; `held` lists the paths held so far. Closing it drops the connections that the
// browser keeps open, as a server that stops does.
function serve(root, port = 0, hold = []) {
    const requests = [];
    const held = [];
    let waiting = [];
    const server = http.createServer((request, response) => {
        const urlPath = decodeURIComponent(new URL(request.url, 'http://localhost').pathname);
        requests.push(urlPath);
        const file = path.join(root, path.normalize(urlPath === '/' ? '/index.html' : urlPath));
        if (!file.startsWith(root) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
            response.writeHead(404);
            response.end();
            return;
        }
        const send = () => {
            response.writeHead(200, {
                'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream',
            });
            fs.createReadStream(file).pipe(response);
        };
        if (hold.includes(urlPath.slice(1)) && waiting) {
            held.push(urlPath);
            waiting.push(send);
            return;
        }
        send();
    });
    return new Promise((resolve) => {
        server.listen(port, '127.0.0.1', () =>
            resolve({
                url: `http://127.0.0.1:${server.address().port}/`,
                port: server.address().port,
                requests,
                held,
                release: () => {
                    const sends = waiting || [];
                    waiting = null;
                    sends.forEach((send) => send());
                },
                close: () =>
                    new Promise((done) => {
                        server.close(done);
                        server.closeAllConnections();
                    }),
            }),
        );
    });
}

module.exports = {serve};
