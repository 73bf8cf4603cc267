// ESLint for the page, its worker, the runner, the tests and the tools: the recommended rules,
// each file with the globals of where it runs.
'use strict';
const js = require('@eslint/js');
const globals = require('globals');

// What the page's scripts define for one another, in the order index.html loads them.
const PAGE_SCRIPTS = {
    ROMTOOLS_WORKER_SOURCE: 'readonly',
    romtools: 'readonly',
    romtoolsRules: 'readonly',
    romtoolsMessages: 'readonly',
    romtoolsState: 'readonly',
    romtoolsWorkerClient: 'readonly',
    romtoolsRender: 'readonly',
    ROMTOOLS_RECORD_CORE: 'readonly',
    romtoolsRecorder: 'readonly',
    romtoolsRecordRules: 'readonly',
    romtoolsRecordStore: 'readonly',
    romtoolsRecordPage: 'readonly',
};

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
        files: [
            'page.js',
            'state.js',
            'worker-client.js',
            'render.js',
            'messages.js',
            'recorder.js',
            'record-rules.js',
            'record-store.js',
            'record-page.js',
            'offline.js',
        ],
        languageOptions: {globals: {...globals.browser, ...PAGE_SCRIPTS}},
        // Each script defines one of PAGE_SCRIPTS for the others.
        rules: {'no-redeclare': ['error', {builtinGlobals: false}]},
    },
    {
        files: ['state.js', 'messages.js', 'recorder.js', 'record-rules.js', 'record-store.js'],
        languageOptions: {globals: {module: 'readonly'}},
    },
    {
        // The tests hand functions to the page, where they run.
        files: ['tests/*.js'],
        languageOptions: {globals: {...globals.browser, ...globals.node}},
    },
    {
        // Loaded by the page, by the worker and under Node.
        files: ['rules.js', 'romtools.js'],
        languageOptions: {globals: {...globals.browser, ...globals.worker, ...globals.node}},
        rules: {strict: ['error', 'function']},
    },
    {
        files: ['worker.js'],
        languageOptions: {
            globals: {...globals.worker, romtools: 'readonly', romtoolsRules: 'readonly'},
        },
    },
    {
        files: ['service-worker.js'],
        languageOptions: {globals: {...globals.serviceworker}},
    },
];
