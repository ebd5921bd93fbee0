import { describe, expect, it } from "vitest";
import { failedOutcome, retryDelayMs, routeOnMove, routeWithUser, routeWithoutUser, type SettingsOutcome } from "./routing";

const done: SettingsOutcome = { kind: "ok", onboardingCompleted: true };
const fresh: SettingsOutcome = { kind: "ok", onboardingCompleted: false };
const failed: SettingsOutcome = failedOutcome(0);
const answered500: SettingsOutcome = failedOutcome(500, "Failed to get config");
const refused: SettingsOutcome = { kind: "unauthorized" };

describe("start routing", () => {
  it.each([
    ["/login", null],
    ["/", "/login"],
    ["/cameras", "/login"],
    ["/onboarding/discover", "/login"],
  ])("without a user %s goes to %s", (path, want) => {
    expect(routeWithoutUser(path)).toBe(want);
  });

  it.each<[string, SettingsOutcome, string | null]>([
    ["/login", done, "/cameras"],
    ["/onboarding", done, "/cameras"],
    ["/onboarding/finish", done, "/cameras"],
    ["/", done, "/cameras"],
    ["/settings", done, null],
    ["/cameras/configure", done, null],
    ["/cameras", fresh, "/onboarding"],
    ["/login", fresh, "/onboarding"],
    ["/onboarding/discover", fresh, null],
    // A failed read decides nothing: a hub that is set up never sends its user to onboarding
    // because it could not answer.
    ["/recordings", failed, null],
    ["/cameras", failed, null],
    ["/cameras", answered500, null],
    ["/", failed, null],
    ["/onboarding", failed, null],
    ["/cameras", refused, "/login"],
    ["/onboardingx", fresh, "/onboarding"],
  ])("with a user %s and settings %j goes to %s", (path, settings, want) => {
    expect(routeWithUser(path, settings)).toBe(want);
  });

  it.each<[string | null, string, SettingsOutcome, string | null]>([
    [null, "/onboarding/finish", done, "/cameras"],
    ["/cameras", "/onboarding/finish", done, "/cameras"],
    ["/settings", "/onboarding", done, "/cameras"],
    ["/settings", "/login", done, "/cameras"],
    ["/onboarding", "/onboarding/cameras", done, null],
    ["/onboarding/hub", "/onboarding/cameras", done, null],
    ["/onboarding/cameras", "/onboarding/finish", done, null],
    ["/onboarding/hub", "/onboarding/cameras", failed, null],
    ["/onboarding/finish", "/cameras", done, null],
    ["/onboarding/finish", "/cameras", fresh, "/onboarding"],
    [null, "/cameras", refused, "/login"],
  ])("with a user, moving from %s to %s with settings %j goes to %s", (from, to, settings, want) => {
    expect(routeOnMove(from, to, settings)).toBe(want);
  });

  it.each<[number, boolean]>([
    [0, true],
    [502, true],
    [503, true],
    [504, true],
    [500, false],
    [404, false],
  ])("a read that failed with status %i is unreachable: %s", (status, unreachable) => {
    const got = failedOutcome(status, "why");
    expect(got).toMatchObject({ kind: "failed", unreachable });
    // The hub's own text is kept only when the hub answered.
    expect(got.kind === "failed" && got.message).toBe(unreachable ? undefined : "why");
  });

  it("reads again after 1 s, doubling up to 8 s", () => {
    expect([1, 2, 3, 4, 5, 9].map(retryDelayMs)).toEqual([1000, 2000, 4000, 8000, 8000, 8000]);
  });
});
