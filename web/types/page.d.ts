// What the page's classic scripts define for one another, for the type check.
declare const romtoolsRules: typeof import('../rules.js');
declare const ROMTOOLS_WORKER_SOURCE: string;
declare const romtoolsState: typeof import('../state.js');
declare const romtools: {isPlainName(name: string): boolean};
