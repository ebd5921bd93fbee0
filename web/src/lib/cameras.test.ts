import { afterEach, describe, expect, it, vi } from "vitest";
import { loadCameraLists, showsHiddenPassword } from "./cameras";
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

describe("showsHiddenPassword", () => {
  it.each<[string, boolean]>([
    ["rtsp://admin:xxxxx@10.0.0.5:554/live", true],
    ["RTSP://admin:xxxxx@cam/live?x=1", true],
    ["rtsp://us@er:xxxxx@cam/live", true],
    ["http://admin:xxxxx@cam", true],
    ["rtsp://admin:xxxxxy@cam/live", false],
    ["rtsp://admin:secret@cam/live", false],
    ["rtsp://xxxxx@cam/live", false],
    ["rtsp://admin:@cam/live", false],
    ["rtsp://cam/live?u=admin:xxxxx@x", false],
    ["rtsp://cam/a:xxxxx@b", false],
    ["admin:xxxxx@cam", false],
    ["", false],
  ])("%s: %s", (address, want) => {
    expect(showsHiddenPassword(address)).toBe(want);
  });
});
