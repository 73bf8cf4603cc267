// What the page's classic scripts define for one another, for the type check.
declare const romtoolsRules: typeof import('../rules.js');
declare const ROMTOOLS_WORKER_SOURCE: string;
declare const romtoolsState: typeof import('../state.js');
declare const romtools: {isPlainName(name: string): boolean};
declare const ROMTOOLS_RECORD_CORE: string;
declare const romtoolsRecorder: typeof import('../recorder.js');
declare const romtoolsRecordRules: typeof import('../record-rules.js');
declare const romtoolsRecordStore: typeof import('../record-store.js');
declare const romtoolsMessages: typeof import('../messages.js');
