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
