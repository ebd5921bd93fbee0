// Checks the dashboard's record types (web/src/lib/types.ts) against the API document.
//   node check_types.mjs <document printer> <types.ts>   check the file, print every problem
//   node check_types.mjs --self-test                      check the checker on small fixtures
//
// An interface names the record it reads with a comment line right above it:
//   // API record: dtos.ProfileDTO
//   export interface Profile { ... }
// Each member of such an interface must be a member of the record's definition, with a
// compatible type: string for "string", number for "integer" and "number", boolean for
// "boolean", a list (T[] or Array<T>) for "array" with compatible items, and an object (an
// interface or an inline { ... }) for a "$ref" or an "object", whose members are checked in turn.
// An interface named as a member's type must name the same record the document refers to. A
// union is compatible when one of its parts is; unknown and any take anything. Where a
// definition lists its "required" members, a member the interface requires must be one of them.
// An interface may leave members of the record out (it lists those the dashboard uses); an
// interface without the comment is not checked. Standard library of Node only.
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";

const MARK = /^\/\/\s*API record:\s*(\S+)\s*$/;

// The text between the brace at open and its partner.
function braced(text, open) {
  let depth = 0;
  for (let i = open; i < text.length; i++) {
    if (text[i] === "{") depth++;
    else if (text[i] === "}" && --depth === 0) return text.slice(open + 1, i);
  }
  throw new Error(`unbalanced braces after offset ${open}`);
}

// s split at top-level occurrences of sep (outside braces, brackets, angles and parentheses).
function splitTop(s, sep) {
  const parts = [];
  let depth = 0;
  let start = 0;
  for (let i = 0; i < s.length; i++) {
    const c = s[i];
    if ("{[(<".includes(c)) depth++;
    else if ("}])>".includes(c)) depth--;
    else if (depth === 0 && s.startsWith(sep, i)) {
      parts.push(s.slice(start, i));
      start = i + sep.length;
    }
  }
  parts.push(s.slice(start));
  return parts.map((p) => p.trim()).filter((p) => p !== "");
}

// The members of an object type's body: [{ name, optional, type }]; index signatures are
// skipped.
function parseMembers(body) {
  const code = body.replace(/\/\/[^\n]*/g, "").replace(/\/\*[\s\S]*?\*\//g, "");
  const members = [];
  for (const part of splitTop(code.replace(/\n/g, " "), ";").flatMap((p) => splitTop(p, ","))) {
    if (part.startsWith("[")) continue;
    const m = /^(?:readonly\s+)?["']?([A-Za-z_$][\w$]*)["']?\s*(\?)?\s*:\s*([\s\S]+)$/.exec(part);
    if (!m) throw new Error(`cannot read the member ${JSON.stringify(part)}`);
    members.push({ name: m[1], optional: m[2] === "?", type: m[3].trim() });
  }
  return members;
}

// The exported interfaces of a types file: Map name -> { record, members }.
export function parseInterfaces(source) {
  const interfaces = new Map();
  const re = /export\s+interface\s+(\w+)\s*\{/g;
  for (let m; (m = re.exec(source)); ) {
    const before = source.slice(0, m.index).trimEnd().split("\n");
    const mark = MARK.exec((before.at(-1) ?? "").trim());
    const body = braced(source, m.index + m[0].length - 1);
    interfaces.set(m[1], { record: mark ? mark[1] : null, members: parseMembers(body) });
  }
  return interfaces;
}

const REF = "#/definitions/";

// The problems of ts (a type text) as the type of the schema, at path.
function checkType(ts, schema, path, ctx) {
  ts = ts.trim();
  const alternatives = splitTop(ts, "|");
  if (alternatives.length > 1) {
    const kept = alternatives.filter((a) => a !== "null" && a !== "undefined");
    const results = kept.map((a) => checkType(a, schema, path, ctx));
    if (results.some((r) => r.length === 0)) return [];
    return [`${path}: none of ${ts} fits ${describe(schema)}`];
  }
  if (ts === "unknown" || ts === "any") return [];
  if (ts.startsWith("(") && ts.endsWith(")")) return checkType(ts.slice(1, -1), schema, path, ctx);
  if (schema.$ref) {
    const name = schema.$ref.slice(REF.length);
    const target = ctx.interfaces.get(ts);
    if (target?.record && target.record !== name) {
      return [`${path}: ${ts} reads ${target.record}, the document has ${name}`];
    }
    const def = ctx.definitions[name];
    if (!def) return [`${path}: the document has no definition ${name}`];
    return checkType(ts, def, path, ctx);
  }
  const list = /^(.*)\[\]$/.exec(ts) ?? /^Array<(.*)>$/.exec(ts);
  if (list) {
    if (schema.type !== "array") return [`${path}: ${ts} is a list, the document has ${describe(schema)}`];
    return checkType(list[1], schema.items ?? {}, `${path}[]`, ctx);
  }
  const simple = { string: ["string"], number: ["integer", "number"], boolean: ["boolean"] };
  if (simple[ts]) {
    if (simple[ts].includes(schema.type)) return [];
    return [`${path}: ${ts} does not fit ${describe(schema)}`];
  }
  let members;
  if (ts.startsWith("{")) members = parseMembers(braced(ts, 0));
  else if (ctx.interfaces.has(ts)) members = ctx.interfaces.get(ts).members;
  else return [`${path}: unknown type ${ts}`];
  if (schema.type !== "object") return [`${path}: ${ts} is an object, the document has ${describe(schema)}`];
  return checkMembers(members, schema, path, ctx);
}

function checkMembers(members, def, path, ctx) {
  const problems = [];
  const properties = def.properties;
  if (!properties) return problems;  // a free-form object takes any member
  for (const m of members) {
    const at = `${path}.${m.name}`;
    const schema = properties[m.name];
    if (!schema) {
      problems.push(`${at}: not a member of the document's record`);
      continue;
    }
    if (Array.isArray(def.required) && !m.optional && !def.required.includes(m.name)) {
      problems.push(`${at}: required here, optional in the document`);
    }
    problems.push(...checkType(m.type, schema, at, ctx));
  }
  return problems;
}

function describe(schema) {
  if (schema.$ref) return schema.$ref.slice(REF.length);
  if (schema.type === "array") return `array of ${describe(schema.items ?? {})}`;
  return schema.type ?? "an untyped schema";
}

// Every problem of the interfaces in source against the document's definitions, and the
// names of the interfaces checked.
export function checkTypes(source, document) {
  const ctx = { interfaces: parseInterfaces(source), definitions: document.definitions ?? {} };
  const problems = [];
  const checked = [];
  for (const [name, iface] of ctx.interfaces) {
    if (!iface.record) continue;
    checked.push(name);
    const def = ctx.definitions[iface.record];
    if (!def) {
      problems.push(`${name}: the document has no definition ${iface.record}`);
      continue;
    }
    problems.push(...checkMembers(iface.members, def, name, ctx));
  }
  return { problems, checked };
}

function selfTest() {
  const document = {
    definitions: {
      "dtos.A": {
        type: "object",
        properties: {
          id: { type: "string" },
          count: { type: "integer" },
          on: { type: "boolean" },
          tags: { type: "array", items: { type: "string" } },
          b: { $ref: "#/definitions/dtos.B" },
          bs: { type: "array", items: { $ref: "#/definitions/dtos.B" } },
          free: { type: "object" },
        },
      },
      "dtos.B": { type: "object", properties: { name: { type: "string" } } },
      "dtos.C": {
        type: "object",
        required: ["id"],
        properties: { id: { type: "string" }, note: { type: "string" } },
      },
    },
  };
  const cases = [
    {
      what: "compatible members, left-out members and unmarked interfaces",
      source: `// API record: dtos.A
export interface A {
  id: string;
  count?: number; // a comment
  tags: string[];
  b?: B;
  bs: Array<{ name: string }>;
  free: { anything: number };
  [k: string]: unknown;
}
// API record: dtos.B
export interface B { name: string }
export interface Local { whatever: Date }`,
      problems: [],
    },
    {
      what: "misspelled members, wrong kinds and records mixed up",
      source: `// API record: dtos.A
export interface A {
  Id: string;
  count: string;
  on: number | string;
  tags: string;
  b: { name: number };
  bs: A[];
}
// API record: dtos.Missing
export interface M { x: string }`,
      problems: [
        "A.Id: not a member of the document's record",
        "A.count: string does not fit integer",
        "A.on: none of number | string fits boolean",
        "A.tags: string does not fit array of string",
        "A.b.name: number does not fit string",
        "A.bs[]: A reads dtos.A, the document has dtos.B",
        "M: the document has no definition dtos.Missing",
      ],
    },
    {
      what: "a member required here that the document marks optional",
      source: `// API record: dtos.C
export interface C { id: string; note: string }`,
      problems: ["C.note: required here, optional in the document"],
    },
  ];
  let failed = 0;
  for (const c of cases) {
    const got = checkTypes(c.source, document).problems;
    if (JSON.stringify(got) !== JSON.stringify(c.problems)) {
      failed++;
      console.error(`self-test "${c.what}": got\n  ${got.join("\n  ")}\nwant\n  ${c.problems.join("\n  ")}`);
    }
  }
  if (failed) process.exit(1);
  console.log(`self-test: ${cases.length} cases passed`);
}

function main(argv) {
  if (argv[0] === "--self-test") return selfTest();
  if (argv.length !== 2) {
    console.error("usage: check_types.mjs <document printer> <types.ts> | --self-test");
    process.exit(2);
  }
  const document = JSON.parse(execFileSync(argv[0], { encoding: "utf8", maxBuffer: 64 << 20 }));
  const { problems, checked } = checkTypes(readFileSync(argv[1], "utf8"), document);
  if (checked.length === 0) {
    console.error(`${argv[1]}: no interface names an API record`);
    process.exit(1);
  }
  for (const p of problems) console.error(p);
  if (problems.length) process.exit(1);
  console.log(`${checked.length} interfaces match the API document: ${checked.join(", ")}`);
}

main(process.argv.slice(2));
