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
