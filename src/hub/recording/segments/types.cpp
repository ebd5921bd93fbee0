/*
 * Creates segment files for the container writers and words the track descriptions they log.
 * CreateSegmentFile derives the path from the start time, makes the folder, opens the file and
 * only then tells the sink, so a failed step is returned without a report. The remaining functions
 * are plain lookups from a format or codec to text.
 */
#include "hub/recording/segments/types.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <cerrno>

#include "base/fs.h"
#include "hub/logger/logger.h"
#include "hub/recording/segments/path.h"

namespace tamblo::segments {

Result<SegmentFile> CreateSegmentFile(const FormatParams& params, Time start,
                                      std::string_view tag) {
  SegmentFile file;
  file.path = Path{.SegmentStart = start, .StreamPath = ""}.Encode(params.path_format);
  logger::Debug(tag, "creating segment {}", file.path);
  if (const std::string dir = fs::ParentDir(file.path); !dir.empty()) {
    TAMBLO_RETURN_IF_ERROR(fs::MakeDirs(dir, 0755));
  }
  // O_TRUNC empties a file already at this path, and O_CLOEXEC keeps the descriptor out of
  // programs the process executes. The caller receives the descriptor open and has to close it.
  file.fd = ::open(file.path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (file.fd < 0) return fs::SysError("open", file.path, errno);
  params.sink->SegmentCreated(file.path);
  return file;
}

std::string_view FileExtension(RecordFormat format) {
  return format == RecordFormat::kMPEGTS ? ".ts" : ".mp4";
}

std::string_view CodecName(platform::rtsp::format::Codec codec) {
  using platform::rtsp::format::Codec;
  switch (codec) {
    case Codec::kGeneric:
      return "Generic";
    case Codec::kAV1:
      return "AV1";
    case Codec::kMPEG1Audio:
      return "MPEG-1/2 Audio";
    case Codec::kAC3:
      return "AC-3";
    case Codec::kG711:
      return "G711";
    case Codec::kH265:
      return "H265";
    case Codec::kH264:
      return "H264";
    case Codec::kMPEG4Audio:
      return "MPEG-4 Audio";
    case Codec::kVP9:
      return "VP9";
    case Codec::kLPCM:
      return "LPCM";
    case Codec::kMPEG1Video:
      return "MPEG-1/2 Video";
    case Codec::kOpus:
      return "Opus";
    case Codec::kVP8:
      return "VP8";
    case Codec::kMPEG4Video:
      return "MPEG-4 Video";
    case Codec::kMJPEG:
      return "M-JPEG";
  }
  // Reached only by a value outside the enumerators listed above.
  return "Generic";
}

std::string FormatsInfo(const std::vector<const platform::rtsp::format::Format*>& formats) {
  std::string names;
  for (const auto* format : formats) {
    if (!names.empty()) names += ", ";
    names += CodecName(format->codec());
  }
  // No formats gives "0 tracks ()"; a single one gives the singular, as in "1 track (H264)".
  return fmt::format("{} {} ({})", formats.size(), formats.size() == 1 ? "track" : "tracks", names);
}

}  // namespace tamblo::segments
