import { request } from "./api";
import { readJSONLines } from "./lines";
import type { DiscoveredCamera } from "./types";

// Streams the network search: each camera is handed on as its line arrives, sorted into new
// ones and ones whose URN an added camera already carries. An error record in the stream
// (a ResponseDTO with status "error") is passed to onError. Aborting the signal stops the
// search: the request or the reading of its reply ends and no more cameras are handed on.
export async function discover(
  knownURNs: ReadonlySet<string>,
  onCamera: (cam: DiscoveredCamera, existing: boolean) => void,
  onError: (message: string) => void,
  signal?: AbortSignal,
): Promise<void> {
  const res = await request("GET", "/onvif/discover", undefined, signal);
  if (!res.body) return;
  await readJSONLines(res.body, (rec) => {
    const r = rec as Record<string, unknown>;
    if (r && r.status === "error") {
      onError(String(r.message ?? "error"));
      return;
    }
    if (!r || typeof r.hostname !== "string") return;
    const cam = r as unknown as DiscoveredCamera;
    onCamera(cam, !!cam.urn && knownURNs.has(cam.urn));
  }, signal);
}
