// What the dashboard keeps in the browser: the access token and the signed-in user (both
// JSON-encoded), the theme and the language. Nothing else of the user's is stored.

export const TOKEN_KEY = "access_token";
export const USER_KEY = "user";
export const THEME_KEY = "theme";
export const LANGUAGE_KEY = "language";

export interface StoredUser {
  id?: string;
  email: string;
  name?: string;
}

function read<T>(key: string): T | null {
  try {
    const raw = localStorage.getItem(key);
    return raw == null ? null : (JSON.parse(raw) as T);
  } catch {
    return null;
  }
}

export function getToken(): string | null {
  const t = read<unknown>(TOKEN_KEY);
  return typeof t === "string" && t !== "" ? t : null;
}

export function getUser(): StoredUser | null {
  const u = read<StoredUser>(USER_KEY);
  return u && typeof u === "object" ? u : null;
}

// Keeps only the non-secret fields of the user, whatever the caller passes in.
export function saveSignIn(token: string, user: StoredUser): void {
  localStorage.setItem(TOKEN_KEY, JSON.stringify(token));
  const kept: StoredUser = { email: user.email };
  if (user.id) kept.id = user.id;
  if (user.name) kept.name = user.name;
  localStorage.setItem(USER_KEY, JSON.stringify(kept));
}

export function clearSignIn(): void {
  localStorage.removeItem(TOKEN_KEY);
  localStorage.removeItem(USER_KEY);
}

export type Theme = "light" | "dark" | "system";

export function getTheme(): Theme {
  const t = localStorage.getItem(THEME_KEY);
  return t === "light" || t === "system" ? t : "dark";
}

export function applyTheme(theme: Theme): void {
  localStorage.setItem(THEME_KEY, theme);
  const dark =
    theme === "dark" ||
    (theme === "system" && window.matchMedia?.("(prefers-color-scheme: dark)").matches);
  document.documentElement.classList.toggle("dark", !!dark);
}
