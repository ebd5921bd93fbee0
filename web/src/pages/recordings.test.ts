import { describe, expect, it } from "vitest";
import { RESULT_STATUSES, hasAIResult, recordingTime, type Recording } from "./recordings";

describe("recordings", () => {
  it("offers the result statuses the platform writes", () => {
    expect(RESULT_STATUSES).toEqual(["Pending", "Success", "Failed"]);
  });

  it.each<[Recording, boolean]>([
    [{ analysisResultJson: '{"people":1}' }, true],
    [{ analysisResultJSON: '{"people":1}' }, true],
    [{ analysisResult: '{"people":1}' }, true],
    [{ analysisResult: { people: 1 } }, true],
    [{ analysisResultJson: "" }, false],
    [{ analysisResultJson: null }, false],
    [{ analysisResultJson: null, analysisResult: "x" }, true],
    [{}, false],
    [{ aiResult: "x", result: "y" }, false],
  ])("%j has an analysis result: %s", (r, want) => {
    expect(hasAIResult(r)).toBe(want);
  });

  it("reads the time field and nothing else", () => {
    expect(recordingTime({ createdAt: 1000 })).toBeNull();
    expect(recordingTime({})).toBeNull();
    expect(recordingTime({ time: 1700000000000 })?.getTime()).toBe(1700000000000);
    expect(recordingTime({ time: "2024-01-02T03:04:05Z" })?.toISOString()).toBe("2024-01-02T03:04:05.000Z");
  });
});
