import type { UpdateInfo } from "./types";

// The latest "updateStatus" push, for the settings page to show.
const listeners = new Set<(u: UpdateInfo) => void>();

export function publishUpdateStatus(u: UpdateInfo): void {
  listeners.forEach((l) => l(u));
}

export function onUpdateStatus(l: (u: UpdateInfo) => void): () => void {
  listeners.add(l);
  return () => void listeners.delete(l);
}
