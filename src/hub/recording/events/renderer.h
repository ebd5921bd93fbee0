// The clip renderer: turns one ClipPlan into one H.265 MP4 file by running ffmpeg once.
//
//   events::FFmpegRenderer renderer;
//   Status st = renderer.Render(ctx, plan, "/data/events/cam_main/event_20250307_140509.mp4");
//
// The planned segment files are joined (one file is read directly, several through a concat list
// in the temporary folder), the clip window is cut out of the decoded result, and the clip is
// scaled to at most 1920 x 1080, re-encoded to H.265 ("hvc1") at 12.5 frames per second with
// 64 kbit/s AAC at 44.1 kHz, and written with its index at the front. ffmpeg writes the clip
// under a hidden name in the same folder (".<name>.part", see PartialPath) that nothing listing
// clips ("event_*.mp4") picks up, and the file takes its own name only once it is complete.
// Cancelling the context kills ffmpeg. A failed render leaves no output file behind, neither
// under the clip's name nor the partial one; the concat list never outlives Render.
//
// FFmpegRenderer keeps no state between calls: one renderer may run any number of renders at
// the same time from different threads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "hub/recording/events/types.h"

namespace tamblo::events {

class FFmpegRenderer : public Renderer {
 public:
  // Renders plan into output_path with the ffmpeg that utils::GetFFmpegPath finds. Fails with
  // "no input segments provided" for an empty plan, "ffmpeg render cancelled: ..." when ctx
  // ended, "ffmpeg render failed: ..." when ffmpeg could not run or exited with an error, and
  // "failed to create concat file: ..." when the concat list could not be written.
  Status Render(const Context& ctx, const ClipPlan& plan, const std::string& output_path) override;
};

// The pieces of a render, exposed for tests.
namespace render_internal {

// The scaling filter: width and height each limited on their own, then YUV 4:2:0.
std::string VideoFilter();

// A duration as seconds with three decimals ("2.500").
std::string FormatSeconds(Duration d);

// Where ffmpeg writes the clip for output_path until it is complete: the same folder, the name
// with a "." before it and ".part" after it ("/e/event_1.mp4" -> "/e/.event_1.mp4.part").
std::string PartialPath(const std::string& output_path);

// The ffmpeg arguments (without the program) for a plan. With concat_list empty the input is
// the plan's only segment; otherwise it is the concat list at that path.
std::vector<std::string> BuildArgs(const ClipPlan& plan, const std::string& concat_list,
                                   const std::string& output_path);

// One concat list line ("file '<path>'\n") for path, which is made absolute first (relative
// entries of a list would be resolved against the list's own folder) and escaped for the
// list's quoting: every ' becomes '\''. Fails for a path holding a line break, which the list
// syntax cannot carry.
Result<std::string> ConcatLine(std::string_view path);

// Writes the concat list for segments as a new file in the temporary folder (created
// exclusively, readable by its owner only) and returns its path. Fails with
// "failed to create concat file: ...", leaving no file behind.
Result<std::string> WriteConcatList(const std::vector<SegmentInfo>& segments);

}  // namespace render_internal
}  // namespace tamblo::events
