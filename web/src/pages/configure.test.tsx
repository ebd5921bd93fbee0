import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { render } from "preact";
import { act } from "preact/test-utils";
import { CameraConfigurePage, formToProfile, motionFormValues, profileToForm } from "./configure";
import { saveSignIn } from "../lib/storage";
import { setLanguage } from "../i18n";
import type { Profile } from "../lib/types";

let root: HTMLElement;

const tick = () => act(async () => void (await new Promise((r) => setTimeout(r, 0))));
const json = (v: unknown, status = 200) => new Response(JSON.stringify(v), { status });

// A daemon holding one hub channel and the account's workflows, answering the routes the page
// calls as the local API does: creating a workflow links it to the hub channel, deleting it
// unlinks it, and PUT hub-channels/:id stores the body as sent.
function fakeDaemon(opts: { workflowsFail?: boolean; refuseProfile?: string } = {}) {
  const profile: Profile = { id: "p1", channelId: "c1", name: "Main", url: "rtsp://admin:xxxxx@10.0.0.5/main", token: "tok1", width: 1920, height: 1080, transport: "tcp" };
  const state = {
    hc: {
      id: "hc1",
      name: "Door",
      hubId: "h1",
      channelId: "c1",
      isDeviceRecordingEnabled: false,
      isMotionDetectionEnabled: true,
      allowRemoteAccess: false,
      isEventAnalysisNotificationEnabled: false,
      isMotionDetectionNotificationEnabled: false,
      channels: { id: "c1", name: "ch", deviceId: "d1", profiles: [profile] },
    } as Record<string, unknown>,
    workflows: [] as Record<string, unknown>[],
  };
  const calls: { method: string; path: string; body?: unknown }[] = [];
  const fetch = vi.fn(async (url: string, init?: RequestInit) => {
    const method = init?.method ?? "GET";
    const path = String(url).replace(/^\/api\/v1/, "");
    const body = init?.body ? JSON.parse(String(init.body)) : undefined;
    calls.push({ method, path, body });
    if (path === "/hub-channels/hc1" && method === "GET") return json(state.hc);
    if (path === "/hub-channels/hc1" && method === "PUT") {
      state.hc = body;
      return json(body);
    }
    if (path === "/workflows" && method === "GET") return opts.workflowsFail ? json({ message: "platform down" }, 500) : json(state.workflows);
    if (path === "/workflows" && method === "POST") {
      state.workflows.push({ id: "w1", name: "Parcels", configurationId: "cfg1", sourcePrompt: body.description, ingest: { video: true, image: false, stream: true } });
      state.hc = { ...state.hc, externalWorkflowId: "w1" };
      return json({ workflowId: "w1", name: "Parcels", prompt: "p", schema: "{}" }, 201);
    }
    const gen = path.match(/^\/workflows\/([^/]+)\/generate$/);
    if (gen && method === "PATCH") {
      const w = state.workflows.find((x) => x.id === gen[1])!;
      w.sourcePrompt = body.userPrompt;
      return json(w);
    }
    const one = path.match(/^\/workflows\/([^/]+)$/);
    if (one && method === "DELETE") {
      state.workflows = state.workflows.filter((x) => x.id !== one[1]);
      const { externalWorkflowId: _, ...rest } = state.hc;
      state.hc = rest;
      return json({ message: "Workflow deleted" });
    }
    const prof = path.match(/^\/profiles\/([^/]+)$/);
    if (prof && method === "PUT" && opts.refuseProfile) return json({ message: opts.refuseProfile, status: "error" }, 400);
    if (prof && method === "PUT") return json(body);
    return json({ message: "no route" }, 404);
  });
  vi.stubGlobal("fetch", fetch);
  return { state, calls, sent: (method: string) => calls.filter((c) => c.method === method) };
}

async function openTab(label: string) {
  history.replaceState(null, "", "/cameras/configure?hubChannelId=hc1");
  await act(async () => render(<CameraConfigurePage />, root));
  await tick();
  const tab = [...root.querySelectorAll<HTMLButtonElement>('[role="tab"]')].find((b) => b.textContent === label);
  expect(tab, label).toBeDefined();
  await act(async () => tab!.click());
  await tick();
}

function typeInto(el: HTMLInputElement | HTMLTextAreaElement, text: string) {
  act(() => {
    el.value = text;
    el.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

async function submit(form: HTMLFormElement | null) {
  await act(async () => void form!.dispatchEvent(new Event("submit", { bubbles: true, cancelable: true })));
  await tick();
  await tick();
}

const button = (text: string) => [...root.querySelectorAll<HTMLButtonElement>("button")].find((b) => b.textContent === text);

beforeEach(async () => {
  await setLanguage("en", false);
  localStorage.clear();
  saveSignIn("tok", { email: "a@b.c" });
  root = document.createElement("div");
  document.body.appendChild(root);
});

afterEach(() => {
  render(null, root);
  root.remove();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe("AI workflow tab", () => {
  it("creates a workflow for the hub channel from the typed description, then shows it", async () => {
    const d = fakeDaemon();
    await openTab("AI workflow");
    expect(root.querySelector(".empty")?.textContent).toContain("no AI workflow");
    typeInto(root.querySelector("textarea")!, "Tell me about parcels");
    await submit(root.querySelector("form"));
    expect(d.sent("POST")).toEqual([{ method: "POST", path: "/workflows", body: { description: "Tell me about parcels", hubChannelId: "hc1" } }]);
    expect(root.querySelector(".facts")?.textContent).toContain("Parcels");
    expect(root.querySelector("textarea")!.value).toBe("Tell me about parcels");
  });

  it("generates the linked workflow again from the edited description", async () => {
    const d = fakeDaemon();
    d.state.workflows.push({ id: "w9", name: "Cars", configurationId: "c", sourcePrompt: "cars", ingest: { video: true, image: true, stream: false } });
    d.state.hc.externalWorkflowId = "w9";
    await openTab("AI workflow");
    expect(root.querySelector("textarea")!.value).toBe("cars");
    typeInto(root.querySelector("textarea")!, "red cars only");
    await submit(root.querySelector("form"));
    expect(d.sent("PATCH")).toEqual([{ method: "PATCH", path: "/workflows/w9/generate", body: { userPrompt: "red cars only" } }]);
    expect(d.sent("POST")).toEqual([]);
  });

  it("deletes only after confirmation, and a later save of the hub channel does not link the deleted workflow again", async () => {
    const d = fakeDaemon();
    d.state.workflows.push({ id: "w9", name: "Cars", configurationId: "c", ingest: { video: true, image: false, stream: false } });
    d.state.hc.externalWorkflowId = "w9";
    await openTab("AI workflow");
    const confirm = vi.spyOn(window, "confirm").mockReturnValueOnce(false).mockReturnValueOnce(true);
    await act(async () => button("Delete")!.click());
    expect(d.sent("DELETE")).toEqual([]);
    await act(async () => button("Delete")!.click());
    await tick();
    await tick();
    expect(confirm).toHaveBeenCalledTimes(2);
    expect(d.sent("DELETE").map((c) => c.path)).toEqual(["/workflows/w9"]);
    expect(root.querySelector(".empty")).not.toBeNull();

    const tab = [...root.querySelectorAll<HTMLButtonElement>('[role="tab"]')].find((b) => b.textContent === "Recording")!;
    await act(async () => tab.click());
    await act(async () => root.querySelector<HTMLButtonElement>('[role="switch"]')!.click());
    await tick();
    const saved = d.sent("PUT").at(-1)!.body as Record<string, unknown>;
    expect(saved.id).toBe("hc1");
    expect(saved.externalWorkflowId).toBeUndefined();
  });

  it("shows the error of a failed list and reads it again on retry", async () => {
    const d = fakeDaemon({ workflowsFail: true });
    await openTab("AI workflow");
    expect(root.querySelector('[role="alert"]')?.textContent).toContain("platform down");
    expect(root.querySelector("textarea")).toBeNull();
    await act(async () => button("Try again")!.click());
    await tick();
    expect(d.calls.filter((c) => c.path === "/workflows").length).toBe(2);
  });
});

describe("stream profiles tab", () => {
  const p: Profile = { id: "p1", channelId: "c1", name: "Main", url: "rtsp://x", token: "t", snapshotUrl: "http://s", width: 640, height: 480, transport: "udp" };

  it.each<[string, Partial<ReturnType<typeof profileToForm>>, ReturnType<typeof formToProfile>]>([
    ["keeps the other fields as read", { name: "Sub" }, { ok: true, profile: { ...p, name: "Sub" } }],
    ["reads sizes as whole pixels", { width: " 1280 ", height: "720" }, { ok: true, profile: { ...p, width: 1280, height: 720 } }],
    ["drops a cleared size", { width: "" }, { ok: true, profile: (({ width: _, ...r }) => r)(p) }],
    ["refuses sizes that are no whole number", { width: "12.5", height: "7x" }, { ok: false, bad: ["width", "height"] }],
  ])("%s", (_name, change, want) => {
    expect(formToProfile({ ...profileToForm(p), ...change }, p)).toEqual(want);
  });

  it("saves one profile with the whole record, the edited fields changed", async () => {
    const d = fakeDaemon();
    await openTab("Stream profiles");
    const inputs = [...root.querySelectorAll<HTMLInputElement>("form input")];
    expect(inputs.map((i) => i.value)).toEqual(["Main", "rtsp://admin:xxxxx@10.0.0.5/main", "1920", "1080"]);
    typeInto(inputs[0], "Main stream");
    typeInto(inputs[3], "");
    await submit(root.querySelector("form"));
    expect(d.sent("PUT")).toEqual([
      { method: "PUT", path: "/profiles/p1", body: { id: "p1", channelId: "c1", name: "Main stream", url: "rtsp://admin:xxxxx@10.0.0.5/main", token: "tok1", width: 1920, transport: "tcp" } },
    ]);
    expect(root.querySelector(".notice-ok")).not.toBeNull();

    typeInto(root.querySelectorAll<HTMLInputElement>("form input")[2], "wide");
    await submit(root.querySelector("form"));
    expect(d.sent("PUT").length).toBe(1);
    expect(root.querySelector(".field-error")?.textContent).toContain("whole number");
  });
});

describe("stream address with a hidden password", () => {
  const help = () => root.querySelector("form .field-help")?.textContent ?? "";

  it("tells that the placeholder keeps the saved password while the address shows it", async () => {
    const d = fakeDaemon();
    await openTab("Stream profiles");
    expect(help()).toContain("xxxxx");
    const url = root.querySelectorAll<HTMLInputElement>("form input")[1];
    typeInto(url, "rtsp://admin:xxxxx@10.0.0.5/sub");
    expect(help()).toContain("xxxxx");
    await submit(root.querySelector("form"));
    expect(d.sent("PUT")[0].body).toMatchObject({ url: "rtsp://admin:xxxxx@10.0.0.5/sub" });
    typeInto(url, "rtsp://admin:n3w@10.0.0.5/sub");
    expect(help()).toBe("");
  });

  it("shows the daemon's refusal on the form", async () => {
    fakeDaemon({ refuseProfile: 'url: "xxxxx" stands for the saved password of user "admin" only' });
    await openTab("Stream profiles");
    typeInto(root.querySelectorAll<HTMLInputElement>("form input")[1], "rtsp://viewer:xxxxx@10.0.0.5/main");
    await submit(root.querySelector("form"));
    expect(root.querySelector("form .notice-error")?.textContent).toContain('saved password of user "admin"');
    expect(root.querySelector("form .notice-ok")).toBeNull();
  });
});

describe("motion settings form", () => {
  const form = (over: Partial<Record<string, string>> = {}) => ({
    frameRate: "2", targetWidth: "320", history: "500", varThreshold: "16", frameSkipCount: "0", maxProcessingTimeMs: "100", ...over,
  });
  it.each<[Partial<Record<string, string>>, unknown]>([
    [{}, { ok: true, values: { frameRate: 2, targetWidth: 320, history: 500, varThreshold: 16, frameSkipCount: 0, maxProcessingTimeMs: 100 } }],
    [{ varThreshold: "12.5", history: " 300 " }, { ok: true, values: { frameRate: 2, targetWidth: 320, history: 300, varThreshold: 12.5, frameSkipCount: 0, maxProcessingTimeMs: 100 } }],
    [{ frameRate: "", targetWidth: "" }, { ok: true, values: { history: 500, varThreshold: 16, frameSkipCount: 0, maxProcessingTimeMs: 100 } }],
    [{ frameRate: "2.5", history: "1e3", varThreshold: "abc" }, { ok: false, bad: ["frameRate", "history", "varThreshold"] }],
    [{ frameSkipCount: "-1", maxProcessingTimeMs: "0x10" }, { ok: false, bad: ["frameSkipCount", "maxProcessingTimeMs"] }],
  ])("%j reads as %j", (over, want) => {
    expect(motionFormValues(form(over) as never)).toEqual(want);
  });
});
