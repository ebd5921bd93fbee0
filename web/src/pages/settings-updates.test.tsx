import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { render } from "preact";
import { act } from "preact/test-utils";
import { UpdatePanel } from "./settings";
import type { UpdateInfo } from "../lib/types";
import { setLanguage } from "../i18n";

let root: HTMLElement;

beforeAll(() => setLanguage("en", false));

afterEach(() => {
  render(null, root);
  root.remove();
  vi.unstubAllGlobals();
});

async function panelText(info: UpdateInfo): Promise<string> {
  vi.stubGlobal(
    "fetch",
    vi.fn(async () => new Response(JSON.stringify(info), { status: 200 })),
  );
  root = document.createElement("div");
  document.body.appendChild(root);
  await act(async () => {
    render(<UpdatePanel />, root);
  });
  // The status arrives after a few turns of the event loop.
  for (let i = 0; i < 5; i++) {
    await act(async () => {
      await new Promise((r) => setTimeout(r, 0));
    });
  }
  return root.textContent ?? "";
}

describe("UpdatePanel", () => {
  // Only a check that found no newer version says this one is the newest.
  it.each([
    [{ status: "up_to_date", currentVersion: "1.2.0", newVersion: "1.2.0" }, true],
    [{ status: "error", currentVersion: "1.2.0", error: "fetching manifest: refused" }, false],
    [{ status: "idle", currentVersion: "1.2.0" }, false],
    [{ status: "checking", currentVersion: "1.2.0" }, false],
  ])("with %j says it is the newest version: %s", async (info, newest) => {
    expect((await panelText(info)).includes("This is the newest version.")).toBe(newest);
  });

  it("names a newer version the check found", async () => {
    const text = await panelText({ status: "available", currentVersion: "1.2.0", newVersion: "1.3.0" });
    expect(text).toContain("1.3.0");
    expect(text).not.toContain("This is the newest version.");
  });

  it("shows one box for one failed check", async () => {
    const failed: UpdateInfo = { status: "error", currentVersion: "1.2.0", error: "fetching manifest: status 500" };
    vi.stubGlobal(
      "fetch",
      vi.fn(async (url: string, init?: RequestInit) => {
        if (init?.method === "POST") {
          return new Response(JSON.stringify({ message: "Update check failed: fetching manifest: status 500", status: "error" }), { status: 500 });
        }
        return new Response(JSON.stringify(String(url).endsWith("/update-status") ? failed : {}), { status: 200 });
      }),
    );
    root = document.createElement("div");
    document.body.appendChild(root);
    await act(async () => {
      render(<UpdatePanel />, root);
    });
    const settle = async () => {
      for (let i = 0; i < 5; i++) await act(async () => void (await new Promise((r) => setTimeout(r, 0))));
    };
    await settle();
    // Before the check: the status's own error.
    expect(root.querySelectorAll('[role="alert"]')).toHaveLength(1);
    const check = [...root.querySelectorAll("button")].find((b) => b.textContent === "Check for updates")!;
    await act(async () => void check.click());
    await settle();
    const alerts = root.querySelectorAll('[role="alert"]');
    expect(alerts).toHaveLength(1);
    expect(alerts[0].textContent).toContain("Update check failed: fetching manifest: status 500");
  });
});

