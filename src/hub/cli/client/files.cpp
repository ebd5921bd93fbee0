/*
 * Stores the command line's login and its last camera discovery as JSON files, and looks cameras
 * up in the latter. Saving resolves the path, serialises and hands the text to WriteFileAtomic;
 * loading reads, parses and checks the shape before filling the structs. Nothing is cached in
 * memory, so each call sees the file as it is at that moment.
 */
#include "hub/cli/client/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>

#include "base/fs.h"
#include "base/random.h"
#include "base/text.h"

namespace tamblo::cli::client {
namespace {

// Avoids a doubled slash: "/" and "x" give "/x". An empty dir would also give "/x", a path under
// the root, which is why WriteFileAtomic starts from "." instead.
std::string Join(const std::string& dir, std::string_view name) {
  if (!dir.empty() && dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

// Parses without exceptions and reports bad input as an error naming only the path, so no file
// content, such as a token, ends up in the message.
Result<json::Value> ParseJSON(const std::string& content, const std::string& path) {
  json::Value v = json::Value::parse(content, nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return errors::Errorf("decode {}: invalid JSON", path);
  return v;
}

std::string TextMember(const json::Value& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A decimal integer with an optional sign, digits only, within 64 bits.
std::optional<int64_t> ParseIndex(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  // Checked apart from from_chars, which would accept the "-2" left over from "+-2".
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  int64_t value = 0;
  // from_chars takes a leading "-" but not a "+", so only the plus is cut: "+2" becomes "2", "-2"
  // stays. s is not empty here, since digits was not.
  std::string_view num = s.front() == '+' ? s.substr(1) : s;
  auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), value);
  // A number beyond 64 bits, such as 9223372036854775808, ends here, and FindInDiscoveryCache then
  // treats it as a URN.
  if (ec != std::errc() || end != num.data() + num.size()) return std::nullopt;
  return value;
}

}  // namespace

// The keys must match those LoadDiscoveryCache reads: a text key it does not find is silently left
// empty.
json::Value ToJSON(const DiscoveredCamera& c) {
  return json::Value{{"index", c.Index}, {"hostname", c.Hostname}, {"port", c.Port},
                     {"path", c.Path},   {"urn", c.URN},           {"mac", c.MAC},
                     {"name", c.Name}};
}

Status WriteFileAtomic(const std::string& path, std::string_view content, unsigned mode) {
  std::string dir = ".";
  std::string base = path;
  // "a/b" splits into "a" and "b", "/b" into "/" and "b", and a bare "b" stays in ".". The
  // temporary file has to share the target's folder because rename cannot cross file systems.
  if (size_t slash = path.find_last_of('/'); slash != std::string::npos) {
    dir = slash == 0 ? "/" : path.substr(0, slash);
    base = path.substr(slash + 1);
  }
  // The temporary file gets the final mode at creation (O_EXCL: never someone else's file), and
  // fchmod makes it exact whatever the umask.
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 10 && fd < 0; ++attempt) {
    tmp = Join(dir, "." + base + "." + random::Hex(6) + ".tmp");
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
    // Only a name that is already taken is worth another random one; other causes, such as a
    // missing folder, would fail again.
    if (fd < 0 && errno != EEXIST) return fs::SysError("create", tmp, errno);
  }
  if (fd < 0) return fs::SysError("create", tmp, EEXIST);
  // The caller's errno arrives by value as code, so close and unlink cannot overwrite it before it
  // is reported.
  auto fail = [&](std::string_view op, int code) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fs::SysError(op, tmp, code);
  };
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail("chmod", errno);
  std::string_view rest = content;
  // write may take only part of the data: if 60 of 100 bytes are written, the next round sends the
  // remaining 40. An interrupted call is repeated unchanged.
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write", errno);
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // Synced before the rename, so that after a crash path does not name a file whose content never
  // reached the disk.
  if (::fsync(fd) != 0) return fail("sync", errno);
  // Does not go through fail, which would close fd a second time; by then the number could belong
  // to another thread's file.
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return fs::SysError("close", tmp, e);
  }
  // Replaces path in one step: a reader that already has the old file open keeps the old content.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return fs::SysError("replace", path, e);
  }
  return OkStatus();
}

// Loading and deleting come through here as well, so they too create the folder.
Result<std::string> CredentialsPath(const utils::FileManager& files) {
  TAMBLO_ASSIGN_OR_RETURN(std::string dir, files.GetBasePath(utils::kPathTypeData));
  TAMBLO_RETURN_IF_ERROR(files.EnsureDirectoryExists(dir));
  return Join(dir, kCredentialsFileName);
}

Status SaveCredentials(const utils::FileManager& files, std::string_view token,
                       std::string_view email) {
  TAMBLO_ASSIGN_OR_RETURN(std::string path, CredentialsPath(files));
  json::Value doc{{"token", token}, {"email", email}};
  return WriteFileAtomic(path, json::Marshal(doc), 0600);
}

Result<Credentials> LoadCredentials(const utils::FileManager& files) {
  TAMBLO_ASSIGN_OR_RETURN(std::string path, CredentialsPath(files));
  TAMBLO_ASSIGN_OR_RETURN(std::string content, fs::ReadFile(path));
  TAMBLO_ASSIGN_OR_RETURN(json::Value doc, ParseJSON(content, path));
  // Valid JSON of another shape, such as a list, gets past ParseJSON and is refused here.
  if (!doc.is_object()) return errors::Errorf("decode {}: not a JSON object", path);
  return Credentials{.Token = TextMember(doc, "token"), .Email = TextMember(doc, "email")};
}

Status DeleteCredentials(const utils::FileManager& files) {
  TAMBLO_ASSIGN_OR_RETURN(std::string path, CredentialsPath(files));
  if (auto removed = fs::RemoveIfExists(path); !removed) return removed.error();
  return OkStatus();
}

TokenLoader LoadToken(const utils::FileManager& files) {
  // Reads the file at each call, so a login stored later is picked up. A file without a text
  // "token" gives an empty token, not an error.
  return [&files]() -> Result<std::string> {
    TAMBLO_ASSIGN_OR_RETURN(Credentials creds, LoadCredentials(files));
    return creds.Token;
  };
}

Result<std::string> DiscoveryCachePath(const utils::FileManager& files) {
  TAMBLO_ASSIGN_OR_RETURN(std::string dir, files.GetBasePath(utils::kPathTypeData));
  return Join(dir, kDiscoveryCacheFileName);
}

Status SaveDiscoveryCache(const utils::FileManager& files,
                          const std::vector<DiscoveredCamera>& cameras) {
  TAMBLO_ASSIGN_OR_RETURN(std::string path, DiscoveryCachePath(files));
  json::Value list = json::Value::array();
  for (const auto& c : cameras) list.push_back(ToJSON(c));
  std::string text = IndentJSON(list);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return WriteFileAtomic(path, text, 0644);
}

Result<std::vector<DiscoveredCamera>> LoadDiscoveryCache(const utils::FileManager& files) {
  TAMBLO_ASSIGN_OR_RETURN(std::string path, DiscoveryCachePath(files));
  TAMBLO_ASSIGN_OR_RETURN(std::string content, fs::ReadFile(path));
  TAMBLO_ASSIGN_OR_RETURN(json::Value doc, ParseJSON(content, path));
  std::vector<DiscoveredCamera> out;
  // A file holding just null counts as an empty list, not as malformed.
  if (doc.is_null()) return out;
  if (!doc.is_array()) return errors::Errorf("decode {}: not a JSON list", path);
  for (const auto& item : doc) {
    // One bad entry fails the whole load; no partial list is returned.
    if (!item.is_object()) return errors::Errorf("decode {}: an entry is not an object", path);
    DiscoveredCamera c;
    auto index = item.find("index");
    // A missing or null index stays 0, while 2.5 or "2" in quotes is an error. The text members
    // below are more lenient and become empty when they have another type.
    if (index != item.end() && !index->is_null()) {
      if (!index->is_number_integer()) {
        return errors::Errorf("decode {}: \"index\" is not an integer", path);
      }
      c.Index = index->get<int64_t>();
    }
    c.Hostname = TextMember(item, "hostname");
    c.Port = TextMember(item, "port");
    c.Path = TextMember(item, "path");
    c.URN = TextMember(item, "urn");
    c.MAC = TextMember(item, "mac");
    c.Name = TextMember(item, "name");
    out.push_back(std::move(c));
  }
  return out;
}

Result<DiscoveredCamera> FindInDiscoveryCache(const utils::FileManager& files,
                                              std::string_view selector) {
  auto cameras = LoadDiscoveryCache(files);
  // Covers a malformed cache as well as a missing one; the appended cause tells them apart.
  if (!cameras) {
    return errors::Errorf("no discovery cache — run 'tamblo cameras discover' first: {}",
                          cameras.error());
  }
  // A selector that reads as a number is settled here and never tried as a URN, even when no index
  // matches. "02" finds index 2, and of several entries with the same index the first wins.
  if (std::optional<int64_t> index = ParseIndex(selector)) {
    for (const auto& c : *cameras) {
      if (c.Index == *index) return c;
    }
    return errors::Errorf("no discovered camera with index {} — run 'tamblo cameras discover'",
                          *index);
  }
  for (const auto& c : *cameras) {
    if (text::EqualsIgnoreCaseUnicode(c.URN, selector)) return c;
  }
  return errors::Errorf("no discovered camera with URN {} — run 'tamblo cameras discover'",
                        text::Quote(selector));
}

}  // namespace tamblo::cli::client
