// What the page's classic scripts define for one another, for the type check.
declare const romtoolsRules: typeof import('../rules.js');
declare const romtools: {
    run(
        program: string,
        args: string[],
        files: Map<
            string,
            | Uint8Array
            | {folder: true}
            | {size: number; packed?: boolean}
            | {size: number; head: Uint8Array}
        >,
        options?: {
            onOutput?: (stdout: Uint8Array) => void;
            handOver?: boolean;
            fileRoom?: Uint8Array;
            outputRoom?: Uint8Array;
        },
    ): Promise<{
        stdout: Uint8Array;
        status: number;
        files: Record<string, Uint8Array>;
        opened: string[];
    }>;
};
