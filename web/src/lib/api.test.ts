import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ApiError, get, post, setSignedOutHandler, signsOut } from "./api";
import { getToken, getUser, saveSignIn } from "./storage";

describe("signsOut", () => {
  it.each([
    ["/devices", 401, true],
    ["/config/", 403, true],
    ["/hub-channels/x?y=1", 401, true],
    ["/analytics/events", 403, true],
    ["/auth/login", 401, false],
    ["/auth/password/change", 401, false],
    ["/auth/cli-token", 403, false],
    ["/authors", 401, true],
    ["/devices", 400, false],
    ["/devices", 500, false],
  ])("%s answered %i signs out: %s", (path, status, want) => {
    expect(signsOut(path, status)).toBe(want);
  });
});

describe("request", () => {
  const signedOut = vi.fn();
  beforeEach(() => {
    localStorage.clear();
    saveSignIn("tok-1", { email: "a@b.c" });
    setSignedOutHandler(signedOut);
    signedOut.mockReset();
  });
  afterEach(() => vi.unstubAllGlobals());

  function answer(status: number, body: unknown) {
    const fetchMock = vi.fn(async () => new Response(JSON.stringify(body), { status }));
    vi.stubGlobal("fetch", fetchMock);
    return fetchMock;
  }

  it("sends the stored token as a bearer token", async () => {
    const f = answer(200, { ok: 1 });
    await expect(get("/devices")).resolves.toEqual({ ok: 1 });
    const init = (f.mock.calls[0] as unknown[])[1] as RequestInit;
    expect((init.headers as Record<string, string>).Authorization).toBe("Bearer tok-1");
  });

  it("clears the sign-in on a 403 outside the auth group", async () => {
    answer(403, { message: "forbidden", status: "error" });
    await expect(get("/devices")).rejects.toBeInstanceOf(ApiError);
    expect(getToken()).toBeNull();
    expect(getUser()).toBeNull();
    expect(signedOut).toHaveBeenCalledOnce();
  });

  it("keeps the sign-in when a password change is refused and shows the server's message", async () => {
    answer(401, { message: "invalid current password", status: "error" });
    await expect(post("/auth/password/change", {})).rejects.toMatchObject({
      status: 401,
      message: "invalid current password",
    });
    expect(getToken()).toBe("tok-1");
    expect(signedOut).not.toHaveBeenCalled();
  });
});

describe("storage", () => {
  it("stores the token JSON-encoded and only the user's non-secret fields", () => {
    localStorage.clear();
    saveSignIn("t", { email: "a@b.c", name: "Ana", password: "pw", phoneNumber: "1" } as never);
    expect(localStorage.getItem("access_token")).toBe('"t"');
    expect(JSON.parse(localStorage.getItem("user")!)).toEqual({ email: "a@b.c", name: "Ana" });
    expect(Object.keys(localStorage).sort()).toEqual(["access_token", "user"]);
  });
});
