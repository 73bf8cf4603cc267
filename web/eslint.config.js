// ESLint for the page's sources, the tests and the tools: the recommended rules, each file with
// the globals of where it runs. The page's sources are ES modules that name what they use by
// import; the tests and tools are Node's scripts.
'use strict';
const js = require('@eslint/js');
const globals = require('globals');

module.exports = [
    {ignores: ['node_modules/']},
    js.configs.recommended,
    {
        files: ['**/*.js'],
        languageOptions: {sourceType: 'script', ecmaVersion: 2022, globals: {...globals.node}},
        rules: {
            'no-unused-vars': ['error', {caughtErrors: 'none'}],
            eqeqeq: ['error', 'always', {null: 'ignore'}],
            'no-var': 'error',
            'prefer-const': 'error',
            strict: ['error', 'global'],
        },
    },
    {
        files: ['src/**/*.js'],
        languageOptions: {sourceType: 'module', globals: {...globals['shared-node-browser']}},
    },
    {
        // On the page's own thread.
        files: ['src/page/**/*.js', 'src/record/**/*.js', 'src/offline/offline.js'],
        languageOptions: {globals: {...globals.browser}},
    },
    {
        // In a worker, and the runner under Node too (romtools.js).
        files: ['src/worker/**/*.js'],
        languageOptions: {globals: {...globals.worker, ...globals.node}},
    },
    {
        // Imports nothing: its source is a classic script as it is, which the tests stamp and
        // run as the build stamps its bundle.
        files: ['src/offline/service-worker.js'],
        languageOptions: {sourceType: 'script', globals: {...globals.serviceworker}},
    },
    {
        // The tests hand functions to the page, where they run.
        files: ['tests/*.js'],
        languageOptions: {globals: {...globals.browser, ...globals.node}},
    },
];
