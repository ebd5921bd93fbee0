import { get } from "./api";
import type { Device } from "./types";

export interface CameraLists {
  devices: Device[];
  hubDevices: Device[];
}

// Reads every known camera and the current hub's own, an empty reply as none.
export async function loadCameraLists(): Promise<CameraLists> {
  const [devices, hubDevices] = await Promise.all([get<Device[]>("/devices"), get<Device[]>("/hubs/current/devices")]);
  return { devices: devices ?? [], hubDevices: hubDevices ?? [] };
}

// What the hub shows in place of a camera password inside a stream address.
export const HIDDEN_PASSWORD = "xxxxx";

// Whether a stream address shows its password as the hub hides it ("rtsp://admin:xxxxx@cam/1"):
// the password is what lies between the first ":" and the last "@" of the part after "//".
// Sent back so, the address keeps the saved password of that user name.
export function showsHiddenPassword(address: string): boolean {
  const m = /^[A-Za-z][A-Za-z0-9+.-]*:\/\/([^/?#]*)/.exec(address);
  if (!m) return false;
  const at = m[1].lastIndexOf("@");
  if (at < 0) return false;
  const userinfo = m[1].slice(0, at);
  const colon = userinfo.indexOf(":");
  return colon >= 0 && userinfo.slice(colon + 1) === HIDDEN_PASSWORD;
}
