import { afterEach, describe, expect, it, vi } from "vitest";
import { discover } from "./discovery";
import { saveSignIn } from "./storage";

afterEach(() => vi.unstubAllGlobals());

describe("discover", () => {
  it("sorts cameras by known URN as lines arrive and passes on an error record", async () => {
    localStorage.clear();
    saveSignIn("tok", { email: "a@b.c" });
    const body =
      '{"hostname":"10.0.0.5","port":"80","urn":"urn:uuid:a"}\n\n' +
      '{"hostname":"10.0.0.6","port":"8080","urn":"urn:uuid:b","name":"Gate"}\n' +
      '{"message":"discovery unavailable","status":"error"}\n';
    const f = vi.fn(async () => new Response(body, { status: 200 }));
    vi.stubGlobal("fetch", f);
    const seen: [string, boolean][] = [];
    const errors: string[] = [];
    await discover(new Set(["urn:uuid:b"]), (c, existing) => seen.push([c.hostname, existing]), (m) => errors.push(m));
    expect(seen).toEqual([
      ["10.0.0.5", false],
      ["10.0.0.6", true],
    ]);
    expect(errors).toEqual(["discovery unavailable"]);
    const [url, init] = f.mock.calls[0] as unknown as [string, RequestInit];
    expect(url).toBe("/api/v1/onvif/discover");
    expect((init.headers as Record<string, string>).Authorization).toBe("Bearer tok");
  });
});

describe("discover stopping", () => {
  it("hands its signal to the request and stops reading once it is aborted", async () => {
    localStorage.clear();
    saveSignIn("tok", { email: "a@b.c" });
    const enc = new TextEncoder();
    let push!: (s: string) => void;
    let cancelled = false;
    const body = new ReadableStream<Uint8Array>({
      start(c) {
        push = (s) => c.enqueue(enc.encode(s));
      },
      cancel() {
        cancelled = true;
      },
    });
    const f = vi.fn(async () => new Response(body, { status: 200 }));
    vi.stubGlobal("fetch", f);
    const ctl = new AbortController();
    const seen: string[] = [];
    const done = discover(new Set(), (c) => seen.push(c.hostname), () => {}, ctl.signal);
    push('{"hostname":"10.0.0.5","urn":"a"}\n');
    await vi.waitFor(() => expect(seen).toEqual(["10.0.0.5"]));
    ctl.abort();
    await done.catch(() => {});
    expect(cancelled).toBe(true);
    const [, init] = f.mock.calls[0] as unknown as [string, RequestInit];
    expect(init.signal).toBe(ctl.signal);
    expect(seen).toEqual(["10.0.0.5"]);
  });
});
