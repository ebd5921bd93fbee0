import { useRef, useState } from "preact/hooks";
import type { Grid } from "../lib/mask";
import { t } from "../i18n";

// The mask over the camera's picture: one button-like cell per grid cell in a roving-focus
// grid. Mouse or pen: press and drag paints the state opposite to the first cell's. Touch: a
// tap toggles the cell and an up or down drag paints, while a sideways swipe scrolls the
// picture (on a phone it is laid out wider than the screen, so that a cell is at least 24 px
// each way), so a touch toggles nothing until it is known to be no swipe. Keyboard: the arrow
// keys move, Home/End go to the row's ends, Space or Enter toggles the cell.
export function MaskEditor(props: { picture: string; grid: Grid; onChange: (g: Grid) => void }) {
  const h = props.grid.length;
  const w = props.grid[0]?.length ?? 0;
  const [focus, setFocus] = useState({ x: 0, y: 0 });
  const paint = useRef<boolean | null>(null);
  // A touch that has not yet moved to another cell: its cell and the state a tap gives it.
  const pending = useRef<{ x: number; y: number; v: boolean } | null>(null);
  const cells = useRef<(HTMLDivElement | null)[]>([]);

  const setCells = (at: [number, number][], v: boolean) => {
    if (at.every(([x, y]) => props.grid[y][x] === v)) return;
    const g = props.grid.map((row) => row.slice());
    for (const [x, y] of at) g[y][x] = v;
    props.onChange(g);
  };
  const setCell = (x: number, y: number, v: boolean) => setCells([[x, y]], v);
  const endStroke = () => {
    paint.current = null;
    pending.current = null;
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
      <p class="muted mask-swipe">{t("configure.maskSwipe")}</p>
      <div class="mask-scroll">
        <div
          class="mask-frame"
          style={{ backgroundImage: props.picture ? `url("${props.picture}")` : undefined }}
          onPointerUp={endStroke}
          onPointerLeave={endStroke}
          onPointerCancel={endStroke}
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
                      (e.target as HTMLElement).releasePointerCapture?.(e.pointerId);
                      setFocus({ x, y });
                      if (e.pointerType === "touch") {
                        pending.current = { x, y, v: !on };
                        return;
                      }
                      e.preventDefault();
                      paint.current = !on;
                      setCell(x, y, !on);
                    }}
                    onPointerEnter={() => {
                      const p = pending.current;
                      if (p && (p.x !== x || p.y !== y)) {
                        // The touch moved on without scrolling: it paints, from its first cell.
                        pending.current = null;
                        paint.current = p.v;
                        setCells([[p.x, p.y], [x, y]], p.v);
                      } else if (paint.current !== null) {
                        setCell(x, y, paint.current);
                      }
                    }}
                    onPointerUp={() => {
                      const p = pending.current;
                      if (p && p.x === x && p.y === y) setCell(x, y, p.v);
                      pending.current = null;
                    }}
                  />
                ))}
              </div>
            ))}
          </div>
        </div>
      </div>
      <p class="muted" aria-live="polite">
        {t("configure.maskCount", { n: count, total: w * h })}
      </p>
    </div>
  );
}

