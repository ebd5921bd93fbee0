import { describe, expect, it } from "vitest";
import { gridToZones, zonesToGrid, type Zone } from "./mask";

const cells = (g: boolean[][]) => g.flatMap((row, y) => row.flatMap((v, x) => (v ? [`${x},${y}`] : [])));

describe("mask zones", () => {
  it.each<[string, Zone[]]>([
    ["one cell", [{ x: 3, y: 4, width: 1, height: 1 }]],
    ["a block", [{ x: 0, y: 0, width: 4, height: 3 }]],
    ["an L shape", [{ x: 0, y: 0, width: 1, height: 5 }, { x: 1, y: 4, width: 6, height: 1 }]],
    ["overlapping zones", [{ x: 2, y: 2, width: 5, height: 5 }, { x: 4, y: 4, width: 6, height: 6 }]],
    ["the whole grid", [{ x: 0, y: 0, width: 16, height: 16 }]],
  ])("covers exactly the same cells after a round trip: %s", (_, zones) => {
    const g = zonesToGrid(zones, 16, 16);
    const back = gridToZones(g);
    expect(cells(zonesToGrid(back, 16, 16))).toEqual(cells(g));
    for (const z of back) expect(z.width * z.height).toBeGreaterThan(0);
  });

  it("joins equal runs of neighbouring rows into one rectangle", () => {
    expect(gridToZones(zonesToGrid([{ x: 0, y: 0, width: 16, height: 16 }], 16, 16))).toEqual([
      { x: 0, y: 0, width: 16, height: 16 },
    ]);
  });

  it("clips zones that reach past the grid and gives no zones for an empty grid", () => {
    const g = zonesToGrid([{ x: 14, y: 15, width: 5, height: 5 }], 16, 16);
    expect(cells(g)).toEqual(["14,15", "15,15"]);
    expect(gridToZones(zonesToGrid([], 16, 16))).toEqual([]);
  });
});
