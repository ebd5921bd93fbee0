import { afterEach, describe, expect, it } from "vitest";
import { render } from "preact";
import { useState } from "preact/hooks";
import { act } from "preact/test-utils";
import { MaskEditor } from "./mask-editor";
import { emptyGrid, gridToZones, type Grid } from "../lib/mask";

let root: HTMLElement;
let last: Grid;

function Harness() {
  const [g, setG] = useState<Grid>(emptyGrid(16, 16));
  last = g;
  return <MaskEditor picture="" grid={g} onChange={setG} />;
}

function mount() {
  root = document.createElement("div");
  document.body.appendChild(root);
  act(() => render(<Harness />, root));
  return root;
}

const key = (el: Element, k: string) => act(() => void el.dispatchEvent(new KeyboardEvent("keydown", { key: k, bubbles: true })));
const focused = () => document.activeElement as HTMLElement;

afterEach(() => {
  render(null, root);
  root.remove();
});

describe("MaskEditor", () => {
  it("moves with the arrow keys, clamped at the edges, and toggles with Space and Enter", () => {
    const r = mount();
    const cells = r.querySelectorAll('[role="gridcell"]');
    expect(cells).toHaveLength(256);
    expect(r.querySelectorAll('[tabindex="0"]')).toHaveLength(1);
    (cells[0] as HTMLElement).focus();
    key(focused(), "ArrowLeft");
    key(focused(), "ArrowUp");
    key(focused(), "ArrowRight");
    key(focused(), "ArrowDown");
    key(focused(), " ");
    expect(gridToZones(last)).toEqual([{ x: 1, y: 1, width: 1, height: 1 }]);
    key(focused(), "End");
    key(focused(), "Enter");
    expect(gridToZones(last)).toEqual([
      { x: 1, y: 1, width: 1, height: 1 },
      { x: 15, y: 1, width: 1, height: 1 },
    ]);
    key(focused(), "Enter");
    key(focused(), "Home");
    key(focused(), " ");
    expect(gridToZones(last)).toEqual([{ x: 0, y: 1, width: 2, height: 1 }]);
    expect(focused().getAttribute("aria-selected")).toBe("true");
  });

  it("paints by dragging in the state opposite to the first cell's", () => {
    const r = mount();
    const cell = (x: number, y: number) => r.querySelectorAll('[role="gridcell"]')[y * 16 + x];
    const down = (el: Element) => act(() => void el.dispatchEvent(new Event("pointerdown", { bubbles: true, cancelable: true })));
    const enter = (el: Element) => act(() => void el.dispatchEvent(new Event("pointerenter")));
    const up = () => act(() => void r.querySelector(".mask-frame")!.dispatchEvent(new Event("pointerup", { bubbles: true })));
    down(cell(2, 3));
    enter(cell(3, 3));
    enter(cell(4, 3));
    up();
    enter(cell(5, 3));
    expect(gridToZones(last)).toEqual([{ x: 2, y: 3, width: 3, height: 1 }]);
    down(cell(3, 3));
    enter(cell(4, 3));
    up();
    expect(gridToZones(last)).toEqual([{ x: 2, y: 3, width: 1, height: 1 }]);
  });

  it("toggles on a tap, paints on a drag and leaves the mask alone on a swipe, by touch", () => {
    const r = mount();
    const cell = (x: number, y: number) => r.querySelectorAll('[role="gridcell"]')[y * 16 + x];
    const touch = (el: Element, type: string, bubbles = true) => {
      const e = new Event(type, { bubbles, cancelable: true });
      Object.defineProperty(e, "pointerType", { value: "touch" });
      act(() => void el.dispatchEvent(e));
    };
    // A tap: nothing until the finger lifts on the same cell.
    touch(cell(1, 1), "pointerdown");
    expect(gridToZones(last)).toEqual([]);
    touch(cell(1, 1), "pointerup");
    expect(gridToZones(last)).toEqual([{ x: 1, y: 1, width: 1, height: 1 }]);
    // A swipe: the browser scrolls and cancels the pointer; no cell changes.
    touch(cell(5, 5), "pointerdown");
    touch(r.querySelector(".mask-frame")!, "pointercancel");
    touch(cell(6, 5), "pointerenter", false);
    touch(cell(6, 5), "pointerup");
    expect(gridToZones(last)).toEqual([{ x: 1, y: 1, width: 1, height: 1 }]);
    // A drag that the browser leaves to the page paints from the first cell on.
    touch(cell(3, 2), "pointerdown");
    touch(cell(3, 3), "pointerenter", false);
    touch(cell(3, 4), "pointerenter", false);
    touch(cell(3, 4), "pointerup");
    expect(gridToZones(last)).toEqual([
      { x: 1, y: 1, width: 1, height: 1 },
      { x: 3, y: 2, width: 1, height: 3 },
    ]);
  });
});

