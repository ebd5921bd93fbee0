import { describe, expect, it } from "vitest";
import { LineSplitter, readJSONLines } from "./lines";

function streamOf(chunks: (string | Uint8Array)[]): ReadableStream<Uint8Array> {
  const enc = new TextEncoder();
  return new ReadableStream({
    start(c) {
      for (const ch of chunks) c.enqueue(typeof ch === "string" ? enc.encode(ch) : ch);
      c.close();
    },
  });
}

describe("LineSplitter", () => {
  it("keeps a line split across chunks until its line feed arrives", () => {
    const s = new LineSplitter();
    expect(s.push('{"a":')).toEqual([]);
    expect(s.push('1}\n{"b"')).toEqual(['{"a":1}']);
    expect(s.push(":2}\r\n\n")).toEqual(['{"b":2}']);
    expect(s.flush()).toEqual([]);
  });

  it("gives a last line without a line feed on flush", () => {
    const s = new LineSplitter();
    expect(s.push('{"c":3}')).toEqual([]);
    expect(s.flush()).toEqual(['{"c":3}']);
  });
});

describe("readJSONLines", () => {
  it("parses each record as it arrives, across chunk and multi-byte boundaries, skipping a line that is not JSON", async () => {
    const bytes = new TextEncoder().encode('{"name":"Čamac"}\n');
    const got: unknown[] = [];
    await readJSONLines(
      streamOf(['{"hostname":"10.0.0.5","urn":"u1"}\n{"hos', 'tname":"h2"}\n', bytes.slice(0, 10), bytes.slice(10), "oops\n", '{"last":true}']),
      (r) => got.push(r),
    );
    expect(got).toEqual([{ hostname: "10.0.0.5", urn: "u1" }, { hostname: "h2" }, { name: "Čamac" }, { last: true }]);
  });

  it("delivers the first record before the stream ends", async () => {
    let push!: (s: string) => void;
    let end!: () => void;
    const enc = new TextEncoder();
    const body = new ReadableStream<Uint8Array>({
      start(c) {
        push = (s) => c.enqueue(enc.encode(s));
        end = () => c.close();
      },
    });
    const got: unknown[] = [];
    const done = readJSONLines(body, (r) => got.push(r));
    push('{"n":1}\n');
    await new Promise((r) => setTimeout(r, 0));
    expect(got).toEqual([{ n: 1 }]);
    end();
    await done;
  });
});
