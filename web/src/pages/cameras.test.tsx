import { afterEach, describe, expect, it, vi } from "vitest";
import { render } from "preact";
import { act } from "preact/test-utils";
import { CamerasPage } from "./cameras";
import { saveSignIn } from "../lib/storage";

let root: HTMLElement;

afterEach(() => {
  render(null, root);
  root.remove();
  vi.unstubAllGlobals();
});

const json = (v: unknown) => new Response(JSON.stringify(v), { status: 200 });

describe("CamerasPage", () => {
  it("shows the online state the current hub's device list reports, and none for a stream camera", async () => {
    localStorage.clear();
    saveSignIn("tok", { email: "a@b.c" });
    const hub = [
      { id: "d1", name: "Door", isOnline: true, channels: [] },
      { id: "d2", name: "Yard", isOnline: false, channels: [] },
      { id: "d3", name: "Gate", isOnline: false, deviceType: "stream", channels: [] },
    ];
    const all = [
      { id: "d1", name: "Door", isOnline: false, channels: [] },
      { id: "d2", name: "Yard", isOnline: true, channels: [] },
    ];
    vi.stubGlobal(
      "fetch",
      vi.fn(async (url: string) => {
        if (url.endsWith("/hubs/current/devices")) return json(hub);
        if (url.endsWith("/devices")) return json(all);
        return json([]);
      }),
    );
    root = document.createElement("div");
    document.body.appendChild(root);
    await act(async () => {
      render(<CamerasPage />, root);
    });
    await act(async () => {
      await new Promise((r) => setTimeout(r, 0));
    });
    const cards = [...root.querySelectorAll(".camera-card")];
    expect(cards.map((c) => [c.querySelector("h2")?.textContent, c.querySelector(".badge")?.className])).toEqual([
      ["Door", "badge badge-on"],
      ["Yard", "badge badge-off"],
      ["Gate", undefined],
    ]);
  });
});
