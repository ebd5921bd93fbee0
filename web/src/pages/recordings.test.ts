import { describe, expect, it } from "vitest";
import { RESULT_STATUSES, filterableChannels, hasAIResult, playsHevc, recordingTime, unplayableReason, type Recording } from "./recordings";
import type { HubChannel } from "../lib/types";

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

  it("offers only cameras whose hub channel has a workflow in the camera filter", () => {
    const hc = (id: string, wf?: string) => ({ id, name: id, externalWorkflowId: wf }) as HubChannel;
    expect(filterableChannels([hc("a", "wf-1"), hc("b"), hc("c", "")]).map((c) => c.id)).toEqual(["a"]);
    expect(filterableChannels(null)).toEqual([]);
  });
});

describe("a clip the player cannot show", () => {
  // MediaError codes: 1 aborted, 2 network, 3 decode, 4 source not supported; 0: loaded, no picture.
  it.each<[number, boolean, string]>([
    [4, false, "hevc"],
    [3, false, "hevc"],
    [0, false, "hevc"],
    [4, true, "format"],
    [0, true, "format"],
    [2, false, "load"],
    [1, true, "load"],
  ])("media error %i with H.265 playable %s is %s", (code, hevc, want) => {
    expect(unplayableReason(code, hevc)).toBe(want);
  });

  it.each<[string, boolean]>([
    ["", false],
    ["maybe", true],
    ["probably", true],
  ])("canPlayType %j for H.265 means it plays H.265: %s", (answer, want) => {
    expect(playsHevc({ canPlayType: () => answer as CanPlayTypeResult })).toBe(want);
  });
});
