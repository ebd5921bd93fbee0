import { useEffect, useState } from "preact/hooks";
import type { Key } from "./en";
import { LANGUAGE_KEY } from "../lib/storage";

export type Language = "en" | "sr";
export const LANGUAGES: { code: Language; label: string }[] = [
  { code: "en", label: "English" },
  { code: "sr", label: "Srpski (latinica)" },
];

type Dict = Record<Key, string>;
let dict: Dict | null = null;
let current: Language = "en";
const listeners = new Set<() => void>();

// The stored choice, else the browser's first language that is one of ours, else English.
export function pickLanguage(stored: string | null, browser: readonly string[]): Language {
  if (stored === "en" || stored === "sr") return stored;
  for (const tag of browser) {
    const base = tag.toLowerCase().split("-")[0];
    if (base === "en") return "en";
    if (base === "sr" || base === "sh" || base === "hr" || base === "bs") return "sr";
  }
  return "en";
}

// Each language is its own chunk, fetched when first chosen.
async function load(lang: Language): Promise<Dict> {
  const mod = lang === "sr" ? await import("./sr") : await import("./en");
  return mod.default as Dict;
}

export async function setLanguage(lang: Language, remember = true): Promise<void> {
  dict = await load(lang);
  current = lang;
  if (remember) localStorage.setItem(LANGUAGE_KEY, lang);
  document.documentElement.lang = lang === "sr" ? "sr-Latn" : "en";
  listeners.forEach((l) => l());
}

export function initLanguage(): Promise<void> {
  return setLanguage(pickLanguage(localStorage.getItem(LANGUAGE_KEY), navigator.languages ?? []), false);
}

export function currentLanguage(): Language {
  return current;
}

export function t(key: Key, vars?: Record<string, string | number>): string {
  let s: string = dict?.[key] ?? key;
  if (vars) for (const [k, v] of Object.entries(vars)) s = s.split(`{${k}}`).join(String(v));
  return s;
}

// Redraws the calling component when the language changes.
export function useLanguage(): Language {
  const [, setN] = useState(0);
  useEffect(() => {
    const l = () => setN((n) => n + 1);
    listeners.add(l);
    return () => void listeners.delete(l);
  }, []);
  return current;
}
