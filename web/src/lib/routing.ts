// Where the dashboard goes when it starts or the path changes, from the stored sign-in and
// the app settings' onboarding flag.

export type SettingsOutcome =
  | { kind: "ok"; onboardingCompleted: boolean }
  | { kind: "unauthorized" }
  | { kind: "failed" };

export function isOnboardingPath(path: string): boolean {
  return path === "/onboarding" || path.startsWith("/onboarding/");
}

// Without a user: every path but "/login" goes to "/login" (no settings are read).
export function routeWithoutUser(path: string): string | null {
  return path === "/login" ? null : "/login";
}

// With a user: the target path, or null to stay where the browser is.
export function routeWithUser(path: string, settings: SettingsOutcome): string | null {
  if (settings.kind === "unauthorized") return "/login";
  if (settings.kind === "failed" || !settings.onboardingCompleted) {
    return isOnboardingPath(path) ? null : "/onboarding";
  }
  if (path === "/" || path === "/login" || isOnboardingPath(path)) return "/cameras";
  return null;
}
