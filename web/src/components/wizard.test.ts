import { describe, expect, it } from "vitest";
import { manualDeviceBody, onvifAddBody } from "./wizard";

const form = (address: string, port = "") => ({ name: "", address, port, username: "u", password: "p" });

describe("manual camera body", () => {
  it.each<[string, string, string, string]>([
    ["10.0.0.7:8080", "", "10.0.0.7", "8080"],
    ["http://10.0.0.7:8080", "", "10.0.0.7", "8080"],
    ["http://10.0.0.7:8080/", "", "10.0.0.7", "8080"],
    ["cam.local:554", "8000", "cam.local", "554"],
    ["10.0.0.7", "8000", "10.0.0.7", "8000"],
    ["10.0.0.7", "", "10.0.0.7", "80"],
    [" 10.0.0.7:81 ", "", "10.0.0.7", "81"],
  ])("%s with port field %j is an ONVIF camera at %s port %s", (address, port, host, wantPort) => {
    const plan = manualDeviceBody(form(address, port));
    expect(plan.kind).toBe("onvif");
    expect(plan.body).toEqual(onvifAddBody({ hostname: host, port: wantPort, urn: "", name: host }, "u", "p"));
  });

  it("keeps the given name and sends stream addresses as streams", () => {
    expect(manualDeviceBody({ ...form("10.0.0.7:8080"), name: "Gate" }).body).toMatchObject({ name: "Gate", hostname: "10.0.0.7", port: "8080" });
    expect(manualDeviceBody(form("rtsp://10.0.0.7:554/s1"))).toMatchObject({ kind: "stream", body: { url: "rtsp://10.0.0.7:554/s1" } });
  });
});
