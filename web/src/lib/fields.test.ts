import { describe, expect, it } from "vitest";
import { rangeRefusal } from "./fields";

const motion = ["frameRate", "targetWidth", "history"];
const capture = ["maxConcurrentStreams", "defaultFrameRate"];

describe("range refusals", () => {
  it.each<[string, readonly string[], ReturnType<typeof rangeRefusal>]>([
    ["frameRate must be between 1 and 60", motion, { field: "frameRate", low: "1", high: "60" }],
    ["history must be between 50 and 1000", motion, { field: "history", low: "50", high: "1000" }],
    // The pipeline settings name the member, capitalised.
    ["DefaultFrameRate must be between 1 and 60", capture, { field: "defaultFrameRate", low: "1", high: "60" }],
    ["Invalid update request: frameRate must be between 1 and 60", motion, { field: "frameRate", low: "1", high: "60" }],
    // Not a field of this form, or not a range refusal: the caller shows it as it is.
    ["varThreshold must be between 1 and 100", motion, null],
    ["port must be between 1 and 65535", motion, null],
    ["Failed to update config", motion, null],
    ["xframeRate must be between 1 and 60", motion, null],
    ["frameRate must be between 1 and 60 or else", motion, null],
  ])("%s", (message, fields, want) => {
    expect(rangeRefusal(message, fields)).toEqual(want);
  });
});
