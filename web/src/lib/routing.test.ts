import { describe, expect, it } from "vitest";
import { routeOnMove, routeWithUser, routeWithoutUser, type SettingsOutcome } from "./routing";

const done: SettingsOutcome = { kind: "ok", onboardingCompleted: true };
const fresh: SettingsOutcome = { kind: "ok", onboardingCompleted: false };
const failed: SettingsOutcome = { kind: "failed" };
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
    ["/recordings", failed, "/onboarding"],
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
});
