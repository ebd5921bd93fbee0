import { afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { render } from "preact";
import { act } from "preact/test-utils";
import { SecurityTab } from "./settings";
import { setLanguage } from "../i18n";

let root: HTMLElement;

beforeAll(() => setLanguage("en", false));

afterEach(() => {
  render(null, root);
  root.remove();
  vi.unstubAllGlobals();
});

const tick = () => act(async () => void (await new Promise((r) => setTimeout(r, 0))));

function type(input: HTMLInputElement, text: string) {
  act(() => {
    input.value = text;
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

describe("SecurityTab", () => {
  // What the form shows for the reply to a change: the alerts, and the current password's error.
  it.each<[number, unknown, string[], string]>([
    [400, { message: "Failed to change password: current password is incorrect", status: "error" }, ["The current password is not right."], "The current password is not right."],
    [400, { message: "Failed to change password: new password must be at least 6 characters long", status: "error" }, ["Something went wrong: Failed to change password: new password must be at least 6 characters long"], ""],
    [500, { message: "Failed to change password", status: "error" }, ["Something went wrong: Failed to change password"], ""],
  ])("answered %i %j shows %j", async (status, body, alerts, fieldError) => {
    vi.stubGlobal("fetch", vi.fn(async () => new Response(JSON.stringify(body), { status })));
    root = document.createElement("div");
    document.body.appendChild(root);
    await act(async () => render(<SecurityTab />, root));
    const inputs = [...root.querySelectorAll("input")] as HTMLInputElement[];
    type(inputs[0], "not the password");
    type(inputs[1], "battery staple");
    type(inputs[2], "battery staple");
    const form = root.querySelector("form") as HTMLFormElement;
    await act(async () => void form.dispatchEvent(new Event("submit", { bubbles: true, cancelable: true })));
    await tick();
    expect([...root.querySelectorAll('[role="alert"]')].map((a) => a.textContent)).toEqual(alerts);
    const current = root.querySelector("input") as HTMLInputElement;
    const described = current.getAttribute("aria-describedby");
    expect(described ? document.getElementById(described)?.textContent : "").toBe(fieldError);
    // A refused change keeps what was typed.
    expect(current.value).toBe("not the password");
  });
});
