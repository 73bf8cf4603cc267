// The recorder's names for the core's numbers against the core's own header: EVENTS, FAULTS and
// ENDS must list XmodemEvent, XmodemFault and XmodemEnd one name per enumerator in value order,
// and the functions the page calls must be the ones the core's build exports.
'use strict';
const {EVENTS, FAULTS, ENDS} = require('../src/record/recorder.js');
const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');

const ROOT = path.join(__dirname, '..', '..');
const HEADER = fs.readFileSync(path.join(ROOT, 'xmodem', 'xmodem_receiver.hpp'), 'utf8');
const CORE = fs.readFileSync(path.join(ROOT, 'web', 'xmodem_core.cpp'), 'utf8');
const BUILD = fs.readFileSync(path.join(ROOT, 'web', 'CMakeLists.txt'), 'utf8');
const RECORDER = fs.readFileSync(path.join(ROOT, 'web', 'src', 'record', 'recorder.js'), 'utf8');

// Each enum the recorder decodes, with the prefix its enumerators share. The name the page gives
// an enumerator is the rest of it in lower case, its underscores as hyphens
// (XMODEM_EVENT_START_NAK is 'start-nak', XMODEM_GOING is 'going'); no enumerator is named
// otherwise.
const DECODED = [
    {names: EVENTS, what: 'EVENTS', cEnum: 'XmodemEvent', prefix: 'XMODEM_EVENT_'},
    {names: FAULTS, what: 'FAULTS', cEnum: 'XmodemFault', prefix: 'XMODEM_FAULT_'},
    {names: ENDS, what: 'ENDS', cEnum: 'XmodemEnd', prefix: 'XMODEM_'},
];
const pageName = (enumerator, prefix) =>
    enumerator.slice(prefix.length).toLowerCase().replace(/_/g, '-');

// C and C++ source without its comments, each replaced by a space.
const uncommented = (text) => text.replace(/\/\*[\s\S]*?\*\/|\/\/[^\n]*/g, ' ');

// Every enum of a header's text: name -> [{name, value}] in the order declared. An enumerator
// without `= N` is one more than the one before (the first is 0); a value other than a plain
// number is refused, since this check could not tell its order.
function parseEnums(text) {
    const enums = new Map();
    const found = /\benum\s+(?:class\s+|struct\s+)?(\w+)\s*(?::\s*[\w:\s]+?)?\{([^}]*)\}/g;
    const code = uncommented(text);
    for (let match; (match = found.exec(code));) {
        let next = 0;
        const enumerators = [];
        for (const item of match[2].split(',').map((part) => part.trim())) {
            if (!item) {
                continue;
            }
            const parts = /^(\w+)\s*(?:=\s*(.+))?$/.exec(item);
            if (!parts) {
                throw new Error(`${match[1]}: cannot read "${item}"`);
            }
            if (parts[2] !== undefined) {
                if (!/^-?(?:0x[0-9a-f]+|\d+)$/i.test(parts[2].trim())) {
                    throw new Error(`${match[1]}: ${parts[1]} = ${parts[2]} is not a number`);
                }
                const written = parts[2].trim();
                const sign = written.startsWith('-') ? -1 : 1;
                next = sign * Number(written.replace(/^-/, ''));
            }
            enumerators.push({name: parts[1], value: next});
            next += 1;
        }
        enums.set(match[1], enumerators);
    }
    return enums;
}

// Where the page's names and the enum's enumerators disagree, one sentence each; none when the
// names are exactly the enumerators', indexed by their values.
function disagreements(enumerators, prefix, names, what) {
    const problems = [];
    const byValue = [...enumerators].sort((a, b) => a.value - b.value);
    byValue.forEach(({name, value}, at) => {
        if (value !== at) {
            problems.push(`${name} is ${value}, where the names hold index ${at}`);
        }
    });
    if (names.length !== enumerators.length) {
        problems.push(`${what} has ${names.length} names for ${enumerators.length} enumerators`);
    }
    for (const {name, value} of byValue) {
        if (!name.startsWith(prefix)) {
            problems.push(`${name} lacks the prefix ${prefix}`);
        } else if (names[value] !== pageName(name, prefix)) {
            problems.push(`${what}[${value}] is '${names[value]}' for ${name}`);
        }
    }
    return problems;
}

// All the disagreements of a header's text and the page's arrays, each enum's under its name.
function check(header, arrays = {}) {
    const enums = parseEnums(header);
    const problems = [];
    for (const {names, what, cEnum, prefix} of DECODED) {
        if (!enums.has(cEnum)) {
            problems.push(`${cEnum} is missing`);
            continue;
        }
        for (const problem of disagreements(
            enums.get(cEnum),
            prefix,
            arrays[what] || names,
            what,
        )) {
            problems.push(`${cEnum}: ${problem}`);
        }
    }
    return problems;
}

// The header's text with `from` replaced by `to` (each once), failing if `from` is not there:
// a mutant that changes nothing would prove nothing.
function mutated(text, ...pairs) {
    let result = text;
    for (let i = 0; i < pairs.length; i += 2) {
        assert.ok(result.includes(pairs[i]), `the header no longer holds ${pairs[i]}`);
        result = result.replace(pairs[i], pairs[i + 1]);
    }
    return result;
}

// Two lines of a text exchanged, each given by the start of its trimmed text.
function swapped(text, first, second) {
    const lines = text.split('\n');
    const at = (start) => {
        const index = lines.findIndex((line) => line.trim().startsWith(start));
        assert.ok(index >= 0, `no line starts with ${start}`);
        return index;
    };
    const [a, b] = [at(first), at(second)];
    [lines[a], lines[b]] = [lines[b], lines[a]];
    return lines.join('\n');
}

const swappedNames = (names, a, b) => {
    const copy = [...names];
    [copy[a], copy[b]] = [copy[b], copy[a]];
    return copy;
};

test('a header is read into its enums, with explicit values and comments', () => {
    for (const [text, expected] of [
        [
            'enum A { X, Y, Z };',
            {
                A: [
                    ['X', 0],
                    ['Y', 1],
                    ['Z', 2],
                ],
            },
        ],
        [
            'enum A {\n    X,  // a comma, here\n    Y /* = 7, */\n};',
            {
                A: [
                    ['X', 0],
                    ['Y', 1],
                ],
            },
        ],
        [
            'enum A { X = 2, Y, Z = 0x10, W };',
            {
                A: [
                    ['X', 2],
                    ['Y', 3],
                    ['Z', 16],
                    ['W', 17],
                ],
            },
        ],
        [
            'enum class B : int { X = -1, Y };',
            {
                B: [
                    ['X', -1],
                    ['Y', 0],
                ],
            },
        ],
        [
            'enum A { X };\nstruct S { int a; };\nenum C { Y, Z, };',
            {
                A: [['X', 0]],
                C: [
                    ['Y', 0],
                    ['Z', 1],
                ],
            },
        ],
    ]) {
        const read = Object.fromEntries(
            [...parseEnums(text)].map(([name, list]) => [name, list.map((e) => [e.name, e.value])]),
        );
        assert.deepStrictEqual(read, expected, text);
    }
    assert.throws(() => parseEnums('enum A { X = 1 << 2 };'), /A: X = 1 << 2 is not a number/);
});

test("the recorder's names follow the core's header", () => {
    const enums = parseEnums(HEADER);
    for (const {cEnum} of DECODED) {
        assert.ok(enums.get(cEnum).length > 1, `${cEnum} has its enumerators`);
    }
    assert.deepStrictEqual(check(HEADER), []);
});

test('an enumerator added, removed or moved on either side is caught', () => {
    for (const [what, header, arrays, expected] of [
        [
            'an enumerator added to the header',
            mutated(
                HEADER,
                'XMODEM_FAULT_DAMAGED_BYTE,',
                'XMODEM_FAULT_DAMAGED_BYTE,\nXMODEM_FAULT_NOISE,',
            ),
            {},
            [
                'XmodemFault: FAULTS has 6 names for 7 enumerators',
                "XmodemFault: FAULTS[6] is 'undefined' for XMODEM_FAULT_NOISE",
            ],
        ],
        [
            'an enumerator removed from the header',
            mutated(HEADER, 'XMODEM_EVENT_REPEAT,', ''),
            {},
            [
                'XmodemEvent: EVENTS has 7 names for 6 enumerators',
                "XmodemEvent: EVENTS[4] is 'repeat' for XMODEM_EVENT_RESEND",
                "XmodemEvent: EVENTS[5] is 'resend' for XMODEM_EVENT_END",
            ],
        ],
        [
            'two enumerators swapped in the header',
            swapped(HEADER, 'XMODEM_DONE,', 'XMODEM_NO_SENDER,'),
            {},
            [
                "XmodemEnd: ENDS[1] is 'done' for XMODEM_NO_SENDER",
                "XmodemEnd: ENDS[2] is 'no-sender' for XMODEM_DONE",
            ],
        ],
        [
            'an explicit value that leaves a gap',
            mutated(HEADER, 'XMODEM_FAULT_DAMAGED_BYTE,', 'XMODEM_FAULT_DAMAGED_BYTE = 9,'),
            {},
            [
                'XmodemFault: XMODEM_FAULT_DAMAGED_BYTE is 9, where the names hold index 5',
                "XmodemFault: FAULTS[9] is 'undefined' for XMODEM_FAULT_DAMAGED_BYTE",
            ],
        ],
        [
            'the values written out, the order kept',
            mutated(
                HEADER,
                'XMODEM_EVENT_NONE,',
                'XMODEM_EVENT_NONE = 0,',
                'XMODEM_EVENT_KEPT,',
                'XMODEM_EVENT_KEPT = 3,',
            ),
            {},
            [],
        ],
        [
            'an enum renamed in the header',
            mutated(HEADER, 'enum XmodemEnd {', 'enum XmodemFinish {'),
            {},
            ['XmodemEnd is missing'],
        ],
        [
            'two names swapped in the page',
            HEADER,
            {ENDS: swappedNames(ENDS, 4, 5)},
            [
                "XmodemEnd: ENDS[4] is 'long-blocks' for XMODEM_OUT_OF_STEP",
                "XmodemEnd: ENDS[5] is 'out-of-step' for XMODEM_LONG_BLOCKS",
            ],
        ],
        [
            'a name added in the page',
            HEADER,
            {EVENTS: [...EVENTS, 'stopped']},
            ['XmodemEvent: EVENTS has 8 names for 7 enumerators'],
        ],
        [
            'a name removed from the page',
            HEADER,
            {FAULTS: FAULTS.filter((name) => name !== 'complement')},
            [
                'XmodemFault: FAULTS has 5 names for 6 enumerators',
                "XmodemFault: FAULTS[3] is 'checksum' for XMODEM_FAULT_COMPLEMENT",
                "XmodemFault: FAULTS[4] is 'damaged-byte' for XMODEM_FAULT_CHECKSUM",
                "XmodemFault: FAULTS[5] is 'undefined' for XMODEM_FAULT_DAMAGED_BYTE",
            ],
        ],
    ]) {
        assert.deepStrictEqual(check(header, arrays), expected, what);
    }
});

// The core's functions for the page: those xmodem_core.cpp defines in its extern "C" part.
function coreFunctions(source) {
    const code = uncommented(source);
    const open = code.indexOf('extern "C" {');
    assert.ok(open >= 0, 'the core has its extern "C" part');
    const functions = [];
    const defined = /^[A-Za-z_][\w:<>\s*&]*?\b(xmodem_page_\w+)\s*\([^)]*\)\s*\{/gm;
    const part = code.slice(open);
    for (let match; (match = defined.exec(part));) {
        functions.push(match[1]);
    }
    return functions.sort();
}

// The functions the core's link exports, without the leading underscore of their symbols.
function exported(cmake) {
    const list = /-sEXPORTED_FUNCTIONS=\[([^\]]*)\]/.exec(cmake);
    assert.ok(list, 'the core is linked with its list of exports');
    return list[1]
        .split(',')
        .map((item) => /^'_(\w+)'$/.exec(item.trim()))
        .map((match, at) => {
            assert.ok(match, `export ${at} is not a quoted symbol`);
            return match[1];
        })
        .sort();
}

// The functions of the core that the page calls.
const called = (source) => [...new Set(source.match(/\bxmodem_page_\w+(?=\()/g))].sort();

test("the core's functions for the page are all exported, and only they", () => {
    assert.ok(coreFunctions(CORE).length > 1, 'the core defines its functions');
    assert.deepStrictEqual(exported(BUILD), coreFunctions(CORE));
    // Nothing the page calls is missing from the exports.
    assert.ok(called(RECORDER).length > 1, 'the recorder calls the core');
    assert.deepStrictEqual(
        called(RECORDER).filter((name) => !exported(BUILD).includes(name)),
        [],
    );
    for (const [what, core, build, caught] of [
        [
            'a function added to the core alone',
            mutated(
                CORE,
                'int xmodem_page_end() {',
                'int xmodem_page_retries() {\n    return 0;\n}\n\nint xmodem_page_end() {',
            ),
            BUILD,
            true,
        ],
        [
            'a function dropped from the exports',
            CORE,
            mutated(BUILD, "'_xmodem_page_tries',", ''),
            true,
        ],
        [
            'a function renamed in the exports',
            CORE,
            mutated(BUILD, "'_xmodem_page_deadline'", "'_xmodem_page_deadlines'"),
            true,
        ],
        [
            'a comment naming a function',
            mutated(
                CORE,
                '// Where the page writes',
                '// xmodem_page_old() {} Where the page writes',
            ),
            BUILD,
            false,
        ],
    ]) {
        const differ = JSON.stringify(exported(build)) !== JSON.stringify(coreFunctions(core));
        assert.strictEqual(differ, caught, what);
    }
});

// The phase is the core's own: no function hands it to the page, so no names of the page
// follow XmodemPhase. A function that did would need its names checked here as the others are.
test('the core hands the page no phase', () => {
    assert.deepStrictEqual(
        coreFunctions(CORE).filter((name) => /phase/.test(name)),
        [],
    );
    assert.ok(!/XmodemPhase|\.phase\b/.test(uncommented(CORE)), 'xmodem_core.cpp reads no phase');
});
