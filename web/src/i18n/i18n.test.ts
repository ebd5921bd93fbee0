import { describe, expect, it } from "vitest";
import en from "./en";
import sr from "./sr";
import { pickLanguage } from "./index";

describe("language", () => {
  it.each<[string | null, string[], string]>([
    [null, ["sr-Latn-RS", "en"], "sr"],
    [null, ["de-DE", "en-GB"], "en"],
    [null, ["de-DE", "fr"], "en"],
    [null, [], "en"],
    ["sr", ["en-US"], "sr"],
    ["xx", ["sr"], "sr"],
  ])("stored %s with browser %j picks %s", (stored, browser, want) => {
    expect(pickLanguage(stored, browser)).toBe(want);
  });

  it("keeps the same placeholders in both languages", () => {
    const vars = (s: string) => (s.match(/\{\w+\}/g) ?? []).sort();
    for (const key of Object.keys(en) as (keyof typeof en)[]) {
      expect([key, vars(sr[key])]).toEqual([key, vars(en[key])]);
    }
  });
});
