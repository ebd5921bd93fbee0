// Where the dashboard goes when it starts or the path changes, from the stored sign-in and
// the app settings' onboarding flag. The flag decides on entry only: a move from one
// onboarding page to another stays where it is, even once the hub reports onboarding done.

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

// Moving between onboarding pages is no entry to the app: no settings check applies.
export function isOnboardingMove(from: string | null, to: string): boolean {
  return from !== null && isOnboardingPath(from) && isOnboardingPath(to);
}

// With a user, the move from the last settled path (null on first load) to the new one.
export function routeOnMove(from: string | null, to: string, settings: SettingsOutcome): string | null {
  return isOnboardingMove(from, to) ? null : routeWithUser(to, settings);
}
