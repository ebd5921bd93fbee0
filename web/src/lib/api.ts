import { clearSignIn, getToken } from "./storage";

export const API_BASE = "/api/v1";

export class ApiError extends Error {
  constructor(
    readonly status: number,
    message: string,
    readonly code?: string,
  ) {
    super(message);
  }
}

// The auth group answers 401 for refused credentials (a wrong password on sign-in or on a
// password change); those replies are the form's business and never sign the user out.
export function signsOut(path: string, status: number): boolean {
  if (status !== 401 && status !== 403) return false;
  const p = path.split("?")[0].replace(/^\/api\/v1/, "");
  return !(p === "/auth" || p.startsWith("/auth/"));
}

let onSignedOut: () => void = () => {
  window.location.assign("/login");
};

// Lets the application replace the full-page load of "/login" (tests use it too).
export function setSignedOutHandler(fn: () => void): void {
  onSignedOut = fn;
}

async function errorOf(res: Response): Promise<ApiError> {
  let message = res.statusText || `HTTP ${res.status}`;
  let code: string | undefined;
  try {
    const body = await res.json();
    if (body && typeof body === "object") {
      if (typeof body.message === "string" && body.message) message = body.message;
      else if (typeof body.error === "string" && body.error) message = body.error;
      if (typeof body.code === "string") code = body.code;
    }
  } catch {
    // Not JSON: keep the status text.
  }
  return new ApiError(res.status, message, code);
}

// Sends one request to the local API with the stored token and returns the raw reply when it
// succeeded. A 401 or 403 outside the auth group clears the sign-in and loads "/login".
// Aborting the signal, when given, stops the request and the reading of its reply.
export async function request(method: string, path: string, body?: unknown, signal?: AbortSignal): Promise<Response> {
  const headers: Record<string, string> = {};
  const token = getToken();
  if (token) headers.Authorization = `Bearer ${token}`;
  if (body !== undefined) headers["Content-Type"] = "application/json";
  const res = await fetch(API_BASE + path, {
    method,
    headers,
    body: body === undefined ? undefined : JSON.stringify(body),
    signal,
  });
  if (!res.ok) {
    if (signsOut(path, res.status)) {
      clearSignIn();
      onSignedOut();
    }
    throw await errorOf(res);
  }
  return res;
}

export async function api<T = unknown>(method: string, path: string, body?: unknown): Promise<T> {
  const res = await request(method, path, body);
  const text = await res.text();
  if (text === "") return undefined as T;
  try {
    return JSON.parse(text) as T;
  } catch {
    return text as T;
  }
}

export const get = <T>(path: string) => api<T>("GET", path);
export const post = <T>(path: string, body?: unknown) => api<T>("POST", path, body ?? {});
export const put = <T>(path: string, body: unknown) => api<T>("PUT", path, body);
export const patch = <T>(path: string, body: unknown) => api<T>("PATCH", path, body);
export const del = <T>(path: string) => api<T>("DELETE", path);
