import { API_BASE } from "./api";
import { getToken } from "./storage";

export type PageName =
  | "login"
  | "onboarding"
  | "settings"
  | "recordings"
  | "cameras"
  | "camera_detail"
  | "other";

function under(path: string, prefix: string): boolean {
  return path === prefix || path.startsWith(prefix + "/");
}

export function pageName(path: string): PageName {
  const p = path.split(/[?#]/)[0].replace(/\/+$/, "") || "/";
  if (under(p, "/login")) return "login";
  if (under(p, "/onboarding")) return "onboarding";
  if (under(p, "/settings")) return "settings";
  if (under(p, "/recordings")) return "recordings";
  if (under(p, "/cameras/configure")) return "camera_detail";
  if (under(p, "/cameras")) return "cameras";
  return "other";
}

// Sends one usage event when signed in; failures are dropped. It goes around the API
// wrapper so that a refused event never signs the user out.
export function track(event: string, properties: Record<string, unknown> = {}): void {
  const token = getToken();
  if (!token) return;
  fetch(`${API_BASE}/analytics/events`, {
    method: "POST",
    headers: { "Content-Type": "application/json", Authorization: `Bearer ${token}` },
    body: JSON.stringify({ event, properties }),
  }).catch(() => {});
}

export function trackPageView(path: string): void {
  track("page_viewed", { page: pageName(path) });
}
