// The motion mask as a grid of cells and as the rectangles (in cells) that the API stores.

export interface Zone {
  x: number;
  y: number;
  width: number;
  height: number;
}

export type Grid = boolean[][]; // [row][column]

export function emptyGrid(w: number, h: number): Grid {
  return Array.from({ length: h }, () => Array<boolean>(w).fill(false));
}

// Marks the cells of the zones, clipped to the grid.
export function zonesToGrid(zones: Zone[], w: number, h: number): Grid {
  const g = emptyGrid(w, h);
  for (const z of zones) {
    for (let y = Math.max(0, z.y); y < Math.min(h, z.y + z.height); y++) {
      for (let x = Math.max(0, z.x); x < Math.min(w, z.x + z.width); x++) g[y][x] = true;
    }
  }
  return g;
}

// Covers exactly the marked cells with rectangles: runs in each row, joined with the same
// run of the rows below.
export function gridToZones(g: Grid): Zone[] {
  const zones: Zone[] = [];
  const open = new Map<string, Zone>();
  g.forEach((row, y) => {
    const next = new Map<string, Zone>();
    let x = 0;
    while (x < row.length) {
      if (!row[x]) {
        x++;
        continue;
      }
      const start = x;
      while (x < row.length && row[x]) x++;
      const key = `${start}:${x - start}`;
      const above = open.get(key);
      if (above) {
        above.height += 1;
        next.set(key, above);
      } else {
        const z = { x: start, y, width: x - start, height: 1 };
        zones.push(z);
        next.set(key, z);
      }
    }
    open.clear();
    next.forEach((v, k) => open.set(k, v));
  });
  return zones;
}
