import { afterEach, describe, expect, it, vi } from "vitest";
import { pageName, track } from "./analytics";
import { saveSignIn } from "./storage";

describe("pageName", () => {
  it.each([
    ["/login", "login"],
    ["/onboarding", "onboarding"],
    ["/onboarding/discover", "onboarding"],
    ["/settings", "settings"],
    ["/settings/", "settings"],
    ["/recordings?page=2", "recordings"],
    ["/cameras", "cameras"],
    ["/cameras/configure", "camera_detail"],
    ["/cameras/configure?hubChannelId=1", "camera_detail"],
    ["/camerasx", "other"],
    ["/", "other"],
    ["/swagger/index.html", "other"],
  ])("%s is %s", (path, want) => {
    expect(pageName(path)).toBe(want);
  });
});

describe("track", () => {
  afterEach(() => vi.unstubAllGlobals());

  it("sends nothing without a stored token and swallows failures with one", async () => {
    const f = vi.fn(() => Promise.reject(new Error("down")));
    vi.stubGlobal("fetch", f);
    localStorage.clear();
    track("page_viewed", { page: "login" });
    expect(f).not.toHaveBeenCalled();
    saveSignIn("tok", { email: "a@b.c" });
    track("recording_played", { has_ai_result: true });
    expect(f).toHaveBeenCalledOnce();
    const [url, init] = f.mock.calls[0] as unknown as [string, RequestInit];
    expect(url).toBe("/api/v1/analytics/events");
    expect(JSON.parse(init.body as string)).toEqual({ event: "recording_played", properties: { has_ai_result: true } });
    await new Promise((r) => setTimeout(r, 0));
  });
});
