import { useRef, useState } from "preact/hooks";
import type { Grid } from "../lib/mask";
import { t } from "../i18n";

// The mask over the camera's picture: one button-like cell per grid cell in a roving-focus
// grid. Pointer: press and drag paints the state opposite to the first cell's. Keyboard: the
// arrow keys move, Home/End go to the row's ends, Space or Enter toggles the cell.
export function MaskEditor(props: { picture: string; grid: Grid; onChange: (g: Grid) => void }) {
  const h = props.grid.length;
  const w = props.grid[0]?.length ?? 0;
  const [focus, setFocus] = useState({ x: 0, y: 0 });
  const paint = useRef<boolean | null>(null);
  const cells = useRef<(HTMLDivElement | null)[]>([]);

  const setCell = (x: number, y: number, v: boolean) => {
    if (props.grid[y][x] === v) return;
    const g = props.grid.map((row) => row.slice());
    g[y][x] = v;
    props.onChange(g);
  };
  const moveTo = (x: number, y: number) => {
    const nx = Math.max(0, Math.min(w - 1, x));
    const ny = Math.max(0, Math.min(h - 1, y));
    setFocus({ x: nx, y: ny });
    cells.current[ny * w + nx]?.focus();
  };
  const onKey = (e: KeyboardEvent, x: number, y: number) => {
    const moves: Record<string, [number, number]> = {
      ArrowLeft: [x - 1, y],
      ArrowRight: [x + 1, y],
      ArrowUp: [x, y - 1],
      ArrowDown: [x, y + 1],
      Home: [0, y],
      End: [w - 1, y],
    };
    if (moves[e.key]) {
      e.preventDefault();
      moveTo(...moves[e.key]);
    } else if (e.key === " " || e.key === "Enter") {
      e.preventDefault();
      setCell(x, y, !props.grid[y][x]);
    }
  };
  const count = props.grid.reduce((n, row) => n + row.filter(Boolean).length, 0);

  return (
    <div class="mask">
      <div
        class="mask-frame"
        style={{ backgroundImage: props.picture ? `url("${props.picture}")` : undefined }}
        onPointerUp={() => (paint.current = null)}
        onPointerLeave={() => (paint.current = null)}
      >
        <div
          class="mask-grid"
          role="grid"
          aria-label={t("configure.maskGrid", { w, h })}
          style={{ gridTemplateColumns: `repeat(${w}, 1fr)` }}
        >
          {props.grid.map((row, y) => (
            <div role="row" class="mask-row" key={y}>
              {row.map((on, x) => (
                <div
                  role="gridcell"
                  key={x}
                  ref={(el) => {
                    cells.current[y * w + x] = el;
                  }}
                  class={`mask-cell ${on ? "on" : ""}`}
                  tabIndex={focus.x === x && focus.y === y ? 0 : -1}
                  aria-selected={on ? "true" : "false"}
                  aria-label={t("configure.maskCell", { x: x + 1, y: y + 1 })}
                  onKeyDown={(e) => onKey(e, x, y)}
                  onPointerDown={(e) => {
                    e.preventDefault();
                    (e.target as HTMLElement).releasePointerCapture?.(e.pointerId);
                    paint.current = !on;
                    setFocus({ x, y });
                    setCell(x, y, !on);
                  }}
                  onPointerEnter={() => {
                    if (paint.current !== null) setCell(x, y, paint.current);
                  }}
                />
              ))}
            </div>
          ))}
        </div>
      </div>
      <p class="muted" aria-live="polite">
        {t("configure.maskCount", { n: count, total: w * h })}
      </p>
    </div>
  );
}

