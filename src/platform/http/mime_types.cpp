/*
 * Finds a media type by looking up the lower-cased extension in the system's table, parsed once
 * from its file, and then in a fixed built-in one.
 */
#include "platform/http/mime_types.h"

#include <fstream>
#include <sstream>

#include "base/text.h"

namespace tamblo::platform::http {

namespace {

constexpr char kSystemTable[] = "/etc/mime.types";

using Table = std::map<std::string, std::string, std::less<>>;

const Table& SystemTable() {
  // Initialized once even when threads race; later changes to the file are not seen.
  static const Table table = [] {
    std::ifstream in(kSystemTable);
    // A file that cannot be opened gives an empty table, which leaves every lookup to the built-in
    // one.
    return in ? ParseMimeTypes(in) : Table();
  }();
  return table;
}

}  // namespace

Table ParseMimeTypes(std::istream& in) {
  Table out;
  std::string line;
  while (std::getline(in, line)) {
    if (size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream fields(line);
    std::string type;
    // Skips blank lines, comment-only lines and those whose first word has no "/".
    if (!(fields >> type) || type.find('/') == std::string::npos) continue;
    // try_emplace keeps the entry of an earlier line.
    for (std::string ext; fields >> ext;) out.try_emplace("." + text::ToLower(ext), type);
  }
  return out;
}

const Table& BuiltinMimeTypes() {
  static const Table table = {
      {".mp4", "video/mp4"},   {".mov", "video/quicktime"}, {".mkv", "video/x-matroska"},
      {".webm", "video/webm"}, {".avi", "video/x-msvideo"}, {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"}, {".png", "image/png"},       {".gif", "image/gif"},
      {".webp", "image/webp"}, {".bmp", "image/bmp"},       {".heic", "image/heic"},
  };
  return table;
}

std::string TypeByExtension(std::string_view ext) {
  // Rejects "mp4" and "." before any lookup.
  if (ext.size() < 2 || ext.front() != '.') return {};
  std::string key = text::ToLower(ext);
  for (const Table* table : {&SystemTable(), &BuiltinMimeTypes()}) {
    if (auto it = table->find(key); it != table->end()) return it->second;
  }
  return {};
}

}  // namespace tamblo::platform::http
