import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { render } from "preact";
import { act } from "preact/test-utils";
import { useSnapshot } from "./snapshots";
import { saveSignIn } from "./storage";

let root: HTMLElement;
let shown: (string | undefined)[];

function Probe(props: { url?: string }) {
  shown.push(useSnapshot(props.url));
  return null;
}

async function show(url?: string) {
  await act(async () => {
    render(<Probe url={url} />, root);
  });
  await act(async () => {
    await new Promise((r) => setTimeout(r, 0));
  });
}

beforeEach(() => {
  localStorage.clear();
  saveSignIn("tok", { email: "a@b.c" });
  shown = [];
  root = document.createElement("div");
  document.body.appendChild(root);
  let n = 0;
  vi.stubGlobal("URL", Object.assign(URL, { createObjectURL: vi.fn(() => `blob:picture-${++n}`), revokeObjectURL: vi.fn() }));
});

afterEach(() => {
  render(null, root);
  root.remove();
  vi.unstubAllGlobals();
});

describe("useSnapshot", () => {
  it("fetches a hub thumbnail with the token and shows it through an object URL, released when it goes", async () => {
    const fetchMock = vi.fn(async () => new Response(new Blob(["\xff\xd8"]), { status: 200 }));
    vi.stubGlobal("fetch", fetchMock);
    await show("/snapshots/d1/c1/latest.jpg");
    expect(fetchMock).toHaveBeenCalledTimes(1);
    const [url, init] = fetchMock.mock.calls[0] as unknown as [string, RequestInit];
    expect(url).toBe("/snapshots/d1/c1/latest.jpg");
    expect((init.headers as Record<string, string>).Authorization).toBe("Bearer tok");
    expect(shown.at(-1)).toBe("blob:picture-1");

    await show("/snapshots/d2/c2/latest.jpg");
    expect(URL.revokeObjectURL).toHaveBeenCalledWith("blob:picture-1");
    expect(shown.at(-1)).toBe("blob:picture-2");
    await act(async () => {
      render(null, root);
    });
    expect(URL.revokeObjectURL).toHaveBeenCalledWith("blob:picture-2");
  });

  it("shows nothing for a missing or refused thumbnail, and never sends the token elsewhere", async () => {
    const fetchMock = vi.fn(async () => new Response("", { status: 404 }));
    vi.stubGlobal("fetch", fetchMock);
    await show("/snapshots/d1/c1/latest.jpg");
    expect(shown.at(-1)).toBeUndefined();
    expect(URL.createObjectURL).not.toHaveBeenCalled();

    fetchMock.mockClear();
    for (const other of ["http://camera.example/snap.jpg", "//evil.example/snapshots/x.jpg"]) {
      await show(other);
      expect(shown.at(-1)).toBe(other);
    }
    await show(undefined);
    expect(shown.at(-1)).toBeUndefined();
    expect(fetchMock).not.toHaveBeenCalled();
  });
});
