import { describe, expect, it } from "vitest";
import { routeWithUser, routeWithoutUser, type SettingsOutcome } from "./routing";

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
});
