/*
 * Collects facts about a Linux machine from files below a root folder, the kernel release and two
 * locale variables, and turns them into display texts. SystemSources reads the process-wide inputs
 * once, and CollectFrom derives the result from that struct plus the files under its root, so the
 * same path works on a fixture folder. Missing or unreadable files become empty strings, and the
 * fallbacks are applied only where the final text is put together. No state is kept between calls.
 */
#include "hub/services/sysinfo/sysinfo.h"

#include <sys/utsname.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "base/text.h"

namespace tamblo::sysinfo {
namespace {

namespace fs = std::filesystem;

constexpr char kUnknown[] = "unknown";

// The whole file, or empty when it cannot be read.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A value of an os-release line: plain, or in single or double quotes (double quotes allow
// backslash escapes).
std::string Unquote(std::string_view v) {
  if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') {
    return std::string(v.substr(1, v.size() - 2));
  }
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
    v = v.substr(1, v.size() - 2);
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
      if (v[i] == '\\' && i + 1 < v.size()) ++i;
      out.push_back(v[i]);
    }
    return out;
  }
  return std::string(v);
}

// Reads KEY=value lines and skips blank lines, # comments and lines without a key or an equals
// sign. When a key occurs twice, the later line wins. The std::less<> comparator lets fields be
// looked up by string_view without building a string.
std::map<std::string, std::string, std::less<>> ParseOsRelease(std::string_view content) {
  std::map<std::string, std::string, std::less<>> fields;
  while (!content.empty()) {
    size_t nl = content.find('\n');
    std::string_view line = text::TrimSpace(content.substr(0, nl));
    // A last line without a newline is still parsed: substr(0, npos) has taken the rest, and
    // emptying content ends the loop.
    content = nl == std::string_view::npos ? std::string_view() : content.substr(nl + 1);
    if (line.empty() || line[0] == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    fields[std::string(line.substr(0, eq))] = Unquote(text::TrimSpace(line.substr(eq + 1)));
  }
  return fields;
}

// The distribution's name: PRETTY_NAME, else NAME and VERSION_ID; empty when unknown.
std::string Distribution(const fs::path& root) {
  // The path has no leading slash because joining an absolute path would discard root. The second
  // file is read only when the first is empty or unreadable; fields of the two are not mixed.
  std::string content = ReadFile(root / "etc/os-release");
  if (content.empty()) content = ReadFile(root / "usr/lib/os-release");
  auto fields = ParseOsRelease(content);
  auto field = [&](std::string_view key) -> std::string {
    auto it = fields.find(key);
    return it == fields.end() ? "" : std::string(text::TrimSpace(it->second));
  };
  if (std::string pretty = field("PRETTY_NAME"); !pretty.empty()) return pretty;
  return CombineManufacturerModel(field("NAME"), field("VERSION_ID"));
}

std::string OsVersion(const Sources& sources) {
  std::string distribution = Distribution(sources.root);
  std::string_view kernel = text::TrimSpace(sources.kernel_release);
  if (distribution.empty() && kernel.empty()) return kUnknown;
  if (distribution.empty()) return fmt::format("Linux {}", kernel);
  if (kernel.empty()) return distribution;
  return fmt::format("{}, kernel {}", distribution, kernel);
}

std::string DeviceModel(const fs::path& root) {
  std::string vendor = ReadFile(root / "sys/class/dmi/id/sys_vendor");
  std::string product = ReadFile(root / "sys/class/dmi/id/product_name");
  std::string combined =
      CombineManufacturerModel(text::TrimSpace(vendor), text::TrimSpace(product));
  return combined.empty() ? kUnknown : combined;
}

std::string Getenv(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? "" : value;
}

// The C locale, also in the encoding-qualified form Linux systems use by default (C.UTF-8).
bool IsDefaultLocale(std::string_view value) {
  std::string_view name = value.substr(0, value.find('.'));
  // The emptiness test is on the whole value, not on the part before the dot, so ".UTF-8" does not
  // count as a default locale.
  return value.empty() || name == "C" || name == "POSIX";
}

}  // namespace

std::string CombineManufacturerModel(std::string_view manufacturer, std::string_view model) {
  if (manufacturer.empty()) return std::string(model);
  if (model.empty()) return std::string(manufacturer);
  return fmt::format("{} {}", manufacturer, model);
}

std::string LanguageFromLocale(std::string_view value) {
  if (IsDefaultLocale(value)) return "en";
  value = value.substr(0, value.find('.'));
  // Cuts the encoding, then the territory: "de_DE.UTF-8" becomes "de_DE", then "de". Without a dot
  // or underscore, find gives npos and substr keeps everything.
  return std::string(value.substr(0, value.find('_')));
}

std::string LocaleFromLocale(std::string_view value) {
  if (IsDefaultLocale(value)) return "en_US";
  value = value.substr(0, value.find('.'));
  return value.empty() ? "en_US" : std::string(value);
}

Sources SystemSources() {
  Sources sources;
  struct utsname names {};
  if (uname(&names) == 0) sources.kernel_release = names.release;
  sources.lc_all = Getenv("LC_ALL");
  sources.lang = Getenv("LANG");
  return sources;
}

SystemInfo CollectFrom(const Sources& sources) {
  // An empty LC_ALL counts as unset, while "C" in LC_ALL still hides LANG.
  const std::string& locale_value = sources.lc_all.empty() ? sources.lang : sources.lc_all;
  return SystemInfo{
      .os_version = OsVersion(sources),
      .device_model = DeviceModel(sources.root),
      .language = LanguageFromLocale(locale_value),
      .locale = LocaleFromLocale(locale_value),
  };
}

SystemInfo Collect() { return CollectFrom(SystemSources()); }

}  // namespace tamblo::sysinfo
