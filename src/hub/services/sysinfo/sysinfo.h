// A short description of the machine the hub runs on, for product analytics: the operating
// system, the device model and the user's language and locale.
//
// On Linux the texts come from files only (no child processes): the distribution from
// os-release and the kernel release from uname, the device from the firmware's DMI strings,
// language and locale from LC_ALL or LANG. Every part has a fixed fallback, so `Collect`
// always returns four non-empty texts except for a language the environment leaves empty.
// Nothing here keeps state; any thread may call it at any time.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tamblo::sysinfo {

struct SystemInfo {
  std::string os_version;    // "Debian GNU/Linux 12 (bookworm), kernel 6.1.0-18-amd64"
  std::string device_model;  // "LENOVO 20XW0055GE", or "unknown"
  std::string language;      // "de" (from de_DE.UTF-8), "en" by default
  std::string locale;        // "de_DE" (from de_DE.UTF-8), "en_US" by default
};

// Describes this machine.
SystemInfo Collect();

// Where Collect takes its facts from; tests point it at a fixture folder.
struct Sources {
  std::filesystem::path root = "/";  // files are read below this folder
  std::string kernel_release;        // uname's release, empty when unknown
  std::string lc_all;                // value of LC_ALL
  std::string lang;                  // value of LANG
};

// The sources of this machine and process.
Sources SystemSources();

// Describes the machine given by sources.
SystemInfo CollectFrom(const Sources& sources);

// "manufacturer model", or the one that is not empty (no extra space); empty when both are.
std::string CombineManufacturerModel(std::string_view manufacturer, std::string_view model);

// The language of a locale value ("fr_CA.UTF-8" gives "fr"; empty, "C" and "POSIX" give "en").
std::string LanguageFromLocale(std::string_view value);
// The locale of a locale value without its encoding ("fr_CA.UTF-8" gives "fr_CA"); "en_US"
// for empty, "C" and "POSIX" and when nothing is left.
std::string LocaleFromLocale(std::string_view value);

}  // namespace tamblo::sysinfo
