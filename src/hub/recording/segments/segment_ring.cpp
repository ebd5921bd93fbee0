/*
 * Keeps finished segment files listed by start time and deletes the ones no longer wanted. Entries
 * come in through Add or, for files already on disk, through LoadExisting, which walks the folder
 * tree and decodes start times from the paths. Add sorts the list, as does a completed scan, and
 * trimming depends on that order because it takes the front entries as the oldest. When a deletion
 * fails, trimming still drops the entry, while Remove keeps it.
 */
#include "hub/recording/segments/segment_ring.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <unordered_set>

#include "base/fs.h"
#include "hub/logger/logger.h"
#include "hub/recording/segments/path.h"

namespace tamblo::segments {
namespace {

Time ModificationTime(const struct stat& st) {
  return Time(std::chrono::duration_cast<Time::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// Walks the tree below dir in lexical order, calling visit for every entry that is not a
// folder. The first folder that cannot be read ends the walk with its error; an entry whose
// information cannot be read is skipped.
Status Walk(const std::string& dir,
            const std::function<void(const std::string&, const struct stat&)>& visit) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return fs::SysError("open", dir, errno);
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, and only errno tells them apart, so it is
  // cleared before each call.
  errno = 0;
  while (struct dirent* entry = ::readdir(d)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  // Saved before closedir, which may change errno.
  int read_errno = errno;
  ::closedir(d);
  if (read_errno != 0) return fs::SysError("readdirent", dir, read_errno);
  std::sort(names.begin(), names.end());

  // The folder handle is closed by now, so a deep tree does not hold one open per level.
  for (const std::string& name : names) {
    std::string path = dir;
    if (!path.empty() && path.back() != '/') path += '/';
    path += name;
    struct stat st {};
    // lstat does not follow links, so a link to a folder goes to visit like a file and a link
    // cycle cannot trap the walk.
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      TAMBLO_RETURN_IF_ERROR(Walk(path, visit));
    } else {
      visit(path, st);
    }
  }
  return OkStatus();
}

}  // namespace

Status RemoveFileIfExists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return OkStatus();
    return fs::SysError("stat", path, errno);
  }
  if (::remove(path.c_str()) != 0) return fs::SysError("remove", path, errno);
  return OkStatus();
}

void SegmentRing::Sort() {
  // Stable, so segments with equal start times keep their order in the list.
  std::stable_sort(
      segments_.begin(), segments_.end(),
      [](const SegmentInfo& a, const SegmentInfo& b) { return a.StartTime < b.StartTime; });
}

void SegmentRing::Add(const SegmentInfo& info) {
  // A file found by the scan at start may still have been in writing; its completion report
  // replaces the scanned entry instead of listing the file twice.
  auto same = std::find_if(segments_.begin(), segments_.end(),
                           [&](const SegmentInfo& s) { return s.Path == info.Path; });
  if (same != segments_.end()) {
    *same = info;
  } else {
    segments_.push_back(info);
  }
  Sort();
}

Time SegmentRing::LatestEndTime() const {
  if (segments_.empty()) return Time{};
  return segments_.back().EndTime;
}

void SegmentRing::TrimIdle() { TrimIdleExcept(nullptr); }

void SegmentRing::TrimIdleExcept(const std::function<bool(const SegmentInfo&)>& in_use) {
  // Returning here when the list is small enough also keeps the unsigned subtraction below from
  // wrapping. With 7 segments and a size of 5, excess is 2, so indexes 0 and 1 are candidates; if
  // in_use holds index 0, 6 remain and no newer segment goes in its place.
  if (idle_max_size_ <= 0 || Count() <= idle_max_size_) return;
  const size_t excess = segments_.size() - static_cast<size_t>(idle_max_size_);
  std::vector<SegmentInfo> kept;
  kept.reserve(segments_.size());
  for (size_t i = 0; i < segments_.size(); ++i) {
    const SegmentInfo& seg = segments_[i];
    if (i >= excess || (in_use && in_use(seg))) {
      kept.push_back(seg);
      continue;
    }
    if (Status st = RemoveFileIfExists(seg.Path); !st) {
      logger::Warning(log_tag_, "Failed to remove idle segment {}: {}", seg.Path, st.error());
    }
  }
  segments_ = std::move(kept);
}

Status SegmentRing::LoadExisting(const std::string& path_format, RecordFormat format) {
  const std::string pattern = path_format + std::string(FileExtension(format));
  const std::string root = CommonPath(pattern);
  if (root.empty()) return OkStatus();

  struct stat root_st {};
  if (::lstat(root.c_str(), &root_st) != 0) return fs::SysError("lstat", root, errno);
  auto visit = [&](const std::string& path, const struct stat& st) {
    Path decoded;
    // Files that do not match the pattern stay unlisted, so trimming cannot delete them.
    if (!decoded.Decode(pattern, path)) return;
    SegmentInfo info;
    info.Path = path;
    info.StartTime = decoded.SegmentStart;
    info.EndTime = ModificationTime(st);
    info.Duration = info.EndTime - info.StartTime;
    if (info.Duration < Duration::zero()) info.Duration = Duration::zero();
    segments_.push_back(std::move(info));
  };
  if (S_ISDIR(root_st.st_mode)) {
    TAMBLO_RETURN_IF_ERROR(Walk(root, visit));
  } else {
    visit(root, root_st);
  }
  Sort();
  TrimIdle();
  return OkStatus();
}

void SegmentRing::Remove(const std::vector<SegmentInfo>& used) {
  std::unordered_set<std::string> paths;
  for (const SegmentInfo& seg : used) paths.insert(seg.Path);
  std::vector<SegmentInfo> kept;
  kept.reserve(segments_.size());
  for (const SegmentInfo& seg : segments_) {
    // Only the path is compared, so an entry whose times were replaced since the caller copied it
    // still matches.
    if (!paths.contains(seg.Path)) {
      kept.push_back(seg);
      continue;
    }
    if (Status st = RemoveFileIfExists(seg.Path); !st) {
      logger::Warning(log_tag_, "Failed to remove used segment {}: {}", seg.Path, st.error());
      kept.push_back(seg);
    }
  }
  segments_ = std::move(kept);
}

}  // namespace tamblo::segments
