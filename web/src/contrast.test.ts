import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";

// The colours of both themes as styles.css declares them: the light theme in ":root", the dark
// one in ":root.dark" over it.
function themes(): { light: Record<string, string>; dark: Record<string, string> } {
  const css = readFileSync(join(dirname(fileURLToPath(import.meta.url)), "styles.css"), "utf8");
  const block = (selector: string) => {
    const m = css.match(new RegExp(`(^|\\n)${selector.replace(/[.]/g, "\\.")}\\s*\\{([^}]*)\\}`));
    if (!m) throw new Error(`no ${selector} block in styles.css`);
    const vars: Record<string, string> = {};
    for (const d of m[2].matchAll(/--([\w-]+)\s*:\s*([^;]+);/g)) vars[d[1]] = d[2].trim();
    return vars;
  };
  const light = block(":root");
  return { light, dark: { ...light, ...block(":root.dark") } };
}

function luminance(hex: string): number {
  const m = hex.match(/^#([0-9a-f]{6})$/i);
  if (!m) throw new Error(`not a #rrggbb colour: ${hex}`);
  const [r, g, b] = [0, 2, 4].map((i) => {
    const c = parseInt(m[1].slice(i, i + 2), 16) / 255;
    return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}

function contrast(a: string, b: string): number {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

// Foreground, background and the ratio they need: 4.5 for text, 3 for the outlines of
// controls and the focus ring.
const PAIRS: [string, string, number][] = [
  ["accent-text", "accent", 4.5],
  ["text", "bg", 4.5],
  ["text", "surface", 4.5],
  ["text", "surface-2", 4.5],
  ["muted", "bg", 4.5],
  ["muted", "surface", 4.5],
  ["muted", "surface-2", 4.5],
  ["danger", "surface", 4.5],
  ["danger", "bg", 4.5],
  ["ok", "surface", 4.5],
  ["accent", "surface", 4.5],
  ["accent", "bg", 4.5],
  ["control-border", "surface", 3],
  ["control-border", "bg", 3],
  ["focus", "bg", 3],
  ["focus", "surface", 3],
];

describe("theme contrast", () => {
  it("computes the ratio of known colours", () => {
    expect(contrast("#000000", "#ffffff")).toBeCloseTo(21, 5);
    expect(contrast("#777777", "#ffffff")).toBeCloseTo(4.48, 2);
  });

  for (const [name, vars] of Object.entries(themes())) {
    it.each(PAIRS)(`${name}: --%s on --%s reaches %d:1`, (fg, bg, need) => {
      expect(vars[fg], `--${fg}`).toBeDefined();
      expect(vars[bg], `--${bg}`).toBeDefined();
      expect(contrast(vars[fg], vars[bg])).toBeGreaterThanOrEqual(need);
    });
  }
});
