import { afterEach, describe, expect, it, vi } from "vitest";
import { render } from "preact";
import { act } from "preact/test-utils";
import { AddCameraWizard } from "./wizard";
import { saveSignIn } from "../lib/storage";

let root: HTMLElement;

afterEach(() => {
  root.remove();
  vi.unstubAllGlobals();
});

describe("the wizard's network search", () => {
  it("is aborted when the wizard closes", async () => {
    localStorage.clear();
    saveSignIn("tok", { email: "a@b.c" });
    const signals: (AbortSignal | undefined)[] = [];
    vi.stubGlobal(
      "fetch",
      vi.fn((url: string, init?: RequestInit) => {
        if (String(url).endsWith("/onvif/discover")) signals.push(init?.signal ?? undefined);
        return new Promise<Response>(() => {});
      }),
    );
    root = document.createElement("div");
    document.body.appendChild(root);
    act(() => render(<AddCameraWizard devices={[]} hubDeviceIds={new Set()} onClose={() => {}} />, root));
    const choice = root.querySelector("button.choice") as HTMLButtonElement;
    await act(async () => choice.click());
    expect(signals).toHaveLength(1);
    expect(signals[0]?.aborted).toBe(false);
    act(() => render(null, root));
    expect(signals[0]?.aborted).toBe(true);
  });
});
