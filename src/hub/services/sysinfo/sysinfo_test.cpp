/*
 * Checks the collected texts against fixture folders and given locale values, and once against the
 * real machine. The table tests build a FakeRoot, pass its path to CollectFrom as the root and
 * compare one or two fields of the result. Sources that a case does not set stay empty, which also
 * exercises the fallbacks. Only the last test goes through Collect and so depends on the host.
 */
#include "hub/services/sysinfo/sysinfo.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

namespace tamblo::sysinfo {
namespace {

namespace fs = std::filesystem;

// A fresh folder standing in for the file system root, filled with the given files.
class FakeRoot {
 public:
  // Must be constructed inside a running test, since the folder name is taken from the current
  // test's info. Paths in files have to be relative, because joining an absolute one would leave
  // the fixture folder.
  explicit FakeRoot(const std::map<std::string, std::string>& files) {
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    root_ = fs::path(testing::TempDir()) / (std::string("sysinfo_") + info->test_suite_name() +
                                            "_" + info->name() + "_" + std::to_string(counter_++));
    // Clears what an earlier, aborted run may have left under the same name, as the counter starts
    // at 0 again in each process.
    fs::remove_all(root_);
    fs::create_directories(root_);
    for (const auto& [path, content] : files) {
      fs::create_directories((root_ / path).parent_path());
      // The stream is a temporary, so the file is flushed and closed at the end of this statement,
      // before the test reads it.
      std::ofstream(root_ / path, std::ios::binary) << content;
    }
  }
  ~FakeRoot() { fs::remove_all(root_); }
  const fs::path& path() const { return root_; }

 private:
  // Gives each root its own folder when one test builds several, as the loops over cases do.
  static inline int counter_ = 0;
  fs::path root_;
};

constexpr char kDebianOsRelease[] =
    "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"
    "NAME=\"Debian GNU/Linux\"\n"
    "VERSION_ID=\"12\"\n"
    "ID=debian\n";

TEST(CollectFromTest, OsVersion) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;
    std::string kernel, want;
  };
  const Case cases[] = {
      {"pretty name and kernel",
       {{"etc/os-release", kDebianOsRelease}},
       "6.1.0-18-amd64",
       "Debian GNU/Linux 12 (bookworm), kernel 6.1.0-18-amd64"},
      {"name and version from the vendor copy",
       {{"usr/lib/os-release", "# comment\nNAME=\"Fedora Linux\"\nVERSION_ID='39'\n"}},
       "6.5.6-300.fc39.x86_64",
       "Fedora Linux 39, kernel 6.5.6-300.fc39.x86_64"},
      {"/etc wins over /usr/lib",
       {{"etc/os-release", "NAME=\"Alpine Linux\"\n"}, {"usr/lib/os-release", kDebianOsRelease}},
       "",
       "Alpine Linux"},
      {"escaped quote in double quotes",
       {{"etc/os-release", "PRETTY_NAME=\"My \\\"OS\\\"\"\n"}},
       "6.0",
       "My \"OS\", kernel 6.0"},
      {"no os-release", {}, "6.1.0-18-amd64", "Linux 6.1.0-18-amd64"},
      {"nothing known", {{"etc/os-release", "ID=x\n"}}, "", "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so the files of one case cannot supply a fallback for the next.
    FakeRoot root(c.files);
    SystemInfo info = CollectFrom({.root = root.path(), .kernel_release = c.kernel});
    EXPECT_EQ(info.os_version, c.want);
  }
}

TEST(CollectFromTest, DeviceModel) {
  struct Case {
    std::string vendor, product;  // "-": file absent
    std::string want;
  };
  const Case cases[] = {
      {"LENOVO\n", "20XW0055GE\n", "LENOVO 20XW0055GE"},
      {"-", "Virtual Machine\n", "Virtual Machine"},  // no leading space
      {"QEMU\n", "", "QEMU"},
      {" \n", " \n", "unknown"},
      {"-", "-", "unknown"},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> files;
    // An absent file and an empty one reach the code under test by different ways but both have to
    // count as no value; "-" selects the absent one.
    if (c.vendor != "-") files["sys/class/dmi/id/sys_vendor"] = c.vendor;
    if (c.product != "-") files["sys/class/dmi/id/product_name"] = c.product;
    FakeRoot root(files);
    EXPECT_EQ(CollectFrom({.root = root.path()}).device_model, c.want)
        << c.vendor << "/" << c.product;
  }
}

TEST(CollectFromTest, LanguageAndLocale) {
  struct Case {
    std::string lc_all, lang, language, locale;
  };
  const Case cases[] = {
      {"", "fr_CA.UTF-8", "fr", "fr_CA"},
      {"", "de_DE.UTF-8", "de", "de_DE"},
      {"", "C", "en", "en_US"},
      {"", "POSIX", "en", "en_US"},
      {"", "C.UTF-8", "en", "en_US"},
      {"", "", "en", "en_US"},
      {"", ".UTF-8", "", "en_US"},  // the language is left empty, the locale falls back
      {"", "pt", "pt", "pt"},
      {"", "sr_RS@latin", "sr", "sr_RS@latin"},
      {"ja_JP.eucJP", "fr_CA.UTF-8", "ja", "ja_JP"},  // LC_ALL comes first
      {"C", "fr_CA.UTF-8", "en", "en_US"},            // also when it is the default locale
  };
  // One empty root serves all cases, since language and locale do not depend on files.
  FakeRoot root({});
  for (const Case& c : cases) {
    SystemInfo info = CollectFrom({.root = root.path(), .lc_all = c.lc_all, .lang = c.lang});
    EXPECT_EQ(info.language, c.language) << c.lc_all << " / " << c.lang;
    EXPECT_EQ(info.locale, c.locale) << c.lc_all << " / " << c.lang;
  }
}

// Asserts only what holds on any host. The language is left out because an environment value such
// as ".UTF-8" makes it empty.
TEST(CollectTest, DescribesThisMachine) {
  SystemInfo info = Collect();
  EXPECT_FALSE(info.os_version.empty());
  EXPECT_NE(info.os_version, "unknown");  // uname always answers
  EXPECT_FALSE(info.device_model.empty());
  EXPECT_FALSE(info.locale.empty());
}

}  // namespace
}  // namespace tamblo::sysinfo
