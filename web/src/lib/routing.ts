// Where the dashboard goes when it starts or the path changes, from the stored sign-in and
// the app settings' onboarding flag. The flag decides on entry only: a move from one
// onboarding page to another stays where it is, even once the hub reports onboarding done.
// Only a settings read that succeeded decides: a failed one keeps the browser where it is
// (the application says the hub cannot be reached and reads again), so that a hub that is
// set up never sends its user back to onboarding because it could not answer.

export type SettingsOutcome =
  | { kind: "ok"; onboardingCompleted: boolean }
  | { kind: "unauthorized" }
  // unreachable: no answer from the hub (no connection, or a gateway's 502, 503 or 504);
  // otherwise the hub answered with a failure, whose text is message.
  | { kind: "failed"; unreachable: boolean; message?: string };

// The outcome of a settings read that failed with a reply of status (0: no reply at all).
export function failedOutcome(status: number, message?: string): SettingsOutcome {
  const unreachable = status === 0 || status === 502 || status === 503 || status === 504;
  return unreachable ? { kind: "failed", unreachable } : { kind: "failed", unreachable, message };
}

// The wait before the next read after attempt failed reads (1, 2, ...): 1 s, doubling, at most 8 s.
export function retryDelayMs(attempt: number): number {
  return Math.min(8000, 1000 * 2 ** Math.max(0, attempt - 1));
}

export function isOnboardingPath(path: string): boolean {
  return path === "/onboarding" || path.startsWith("/onboarding/");
}

// Without a user: every path but "/login" goes to "/login" (no settings are read).
export function routeWithoutUser(path: string): string | null {
  return path === "/login" ? null : "/login";
}

// With a user: the target path, or null to stay where the browser is (after a failed read, too:
// the settings decide nothing until they are read).
export function routeWithUser(path: string, settings: SettingsOutcome): string | null {
  if (settings.kind === "unauthorized") return "/login";
  if (settings.kind === "failed") return null;
  if (!settings.onboardingCompleted) {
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
