import { afterEach, describe, expect, it, vi } from "vitest";
import { loadCameraLists } from "./cameras";
import { saveSignIn } from "./storage";

afterEach(() => vi.unstubAllGlobals());

describe("loadCameraLists", () => {
  it("reads every known camera and the current hub's, an empty reply as none", async () => {
    localStorage.clear();
    saveSignIn("tok", { email: "a@b.c" });
    const f = vi.fn(async (url: string) =>
      String(url).endsWith("/hubs/current/devices") ? new Response("", { status: 200 }) : new Response('[{"id":"d1"}]', { status: 200 }),
    );
    vi.stubGlobal("fetch", f);
    expect(await loadCameraLists()).toEqual({ devices: [{ id: "d1" }], hubDevices: [] });
    expect(f.mock.calls.map((c) => (c as unknown as [string])[0]).sort()).toEqual(["/api/v1/devices", "/api/v1/hubs/current/devices"]);
  });
});
