import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { render } from "preact";
import { act } from "preact/test-utils";
import { RecordEditor, formToRecord, recordToForm } from "./settings";
import { saveSignIn } from "../lib/storage";
import { setLanguage } from "../i18n";

let root: HTMLElement | undefined;

beforeAll(() => setLanguage("en", false));

afterEach(() => {
  if (root) {
    render(null, root);
    root.remove();
    root = undefined;
  }
  vi.unstubAllGlobals();
});

const tick = () => act(async () => void (await new Promise((r) => setTimeout(r, 0))));

function type(input: HTMLInputElement, text: string) {
  act(() => {
    input.value = text;
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

describe("pipeline settings record", () => {
  it("keeps number fields as typed text and converts them on save", () => {
    const rec = { fps: 5, name: "cap", on: true };
    const form = recordToForm(rec);
    expect(form).toEqual({ fps: "5", name: "cap", on: true });
    expect(formToRecord({ ...form, fps: " 12.5 " }, rec)).toEqual({ ok: true, record: { fps: 12.5, name: "cap", on: true } });
    expect(formToRecord({ ...form, fps: "" }, rec)).toEqual({ ok: false, bad: ["fps"] });
    expect(formToRecord({ ...form, fps: "12x" }, rec)).toEqual({ ok: false, bad: ["fps"] });
  });

  it("lets a number field be cleared and retyped, and saves the typed number", async () => {
    localStorage.clear();
    saveSignIn("tok", { email: "a@b.c" });
    const puts: unknown[] = [];
    vi.stubGlobal(
      "fetch",
      vi.fn(async (url: string, init?: RequestInit) => {
        if (String(url).endsWith("/config/frame-capture") && init?.method === "PUT") {
          puts.push(JSON.parse(String(init.body)));
          return new Response("", { status: 200 });
        }
        if (String(url).endsWith("/config/frame-capture")) return new Response(JSON.stringify({ fps: 5, label: "a" }), { status: 200 });
        return new Response("", { status: 200 });
      }),
    );
    const el = document.createElement("div");
    root = el;
    document.body.appendChild(el);
    await act(async () => render(<RecordEditor title="Capture" path="/config/frame-capture" />, el));
    await tick();
    const input = root!.querySelector("input") as HTMLInputElement;
    expect(input.value).toBe("5");
    type(input, "");
    expect((root!.querySelector("input") as HTMLInputElement).value).toBe("");
    const form = root!.querySelector("form") as HTMLFormElement;
    await act(async () => void form.dispatchEvent(new Event("submit", { bubbles: true, cancelable: true })));
    expect(puts).toEqual([]);
    type(root!.querySelector("input") as HTMLInputElement, "12");
    expect((root!.querySelector("input") as HTMLInputElement).value).toBe("12");
    await act(async () => void form.dispatchEvent(new Event("submit", { bubbles: true, cancelable: true })));
    await tick();
    expect(puts).toEqual([{ fps: 12, label: "a" }]);
  });

  it("shows a range refusal beside the field it names, and only there", async () => {
    localStorage.clear();
    saveSignIn("tok", { email: "a@b.c" });
    vi.stubGlobal(
      "fetch",
      vi.fn(async (_url: string, init?: RequestInit) => {
        if (init?.method === "PUT") {
          return new Response(JSON.stringify({ error: "VALIDATION_ERROR", message: "DefaultFrameRate must be between 1 and 60" }), { status: 400 });
        }
        return new Response(JSON.stringify({ maxConcurrentStreams: 4, defaultFrameRate: 5 }), { status: 200 });
      }),
    );
    const el = document.createElement("div");
    root = el;
    document.body.appendChild(el);
    await act(async () => render(<RecordEditor title="Capture" path="/config/frame-capture" />, el));
    await tick();
    const inputs = () => [...el.querySelectorAll("input")] as HTMLInputElement[];
    type(inputs()[1], "100");
    const form = el.querySelector("form") as HTMLFormElement;
    await act(async () => void form.dispatchEvent(new Event("submit", { bubbles: true, cancelable: true })));
    await tick();
    const alerts = [...el.querySelectorAll('[role="alert"]')];
    expect(alerts.map((a) => a.textContent)).toEqual(["Must be between 1 and 60"]);
    const rate = inputs()[1];
    expect(rate.getAttribute("aria-invalid")).toBe("true");
    expect(document.getElementById(rate.getAttribute("aria-describedby")!)?.textContent).toBe("Must be between 1 and 60");
    expect(inputs()[0].getAttribute("aria-invalid")).toBeNull();
  });
});

