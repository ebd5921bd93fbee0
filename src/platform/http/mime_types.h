// Media types by file-name extension, for files that arrive without a specific type of their
// own: the system's table (/etc/mime.types) where it names the extension, else a small built-in
// table of the common video and image types.
//
//   http::TypeByExtension(".MP4")  // "video/mp4"
//
// The system's table is read once, on first use; the functions may be called from any thread.
#pragma once

#include <istream>
#include <map>
#include <string>
#include <string_view>

namespace tamblo::platform::http {

// The media type of ext (".mp4", any case), or empty when neither table knows it.
std::string TypeByExtension(std::string_view ext);

// The table of a mime.types file: lines "type ext ext ...", "#" comments; extensions
// lower-cased with their leading "." (".mp4" -> "video/mp4"); the first line naming an
// extension wins.
std::map<std::string, std::string, std::less<>> ParseMimeTypes(std::istream& in);

// The built-in table (the same form as ParseMimeTypes).
const std::map<std::string, std::string, std::less<>>& BuiltinMimeTypes();

}  // namespace tamblo::platform::http
