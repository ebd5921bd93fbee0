#include "platform/http/mime_types.h"

#include <gtest/gtest.h>

#include <sstream>

namespace tamblo::platform::http {
namespace {

TEST(MimeTypesTest, ReadsTheSystemTableForm) {
  std::istringstream in(
      "# comment line\n"
      "video/mp4\t\t\tmp4 MPG4 # trailing comment\n"
      "video/x-other\t\tmp4\n"
      "application/x-empty\n"
      "not-a-type ext\n");
  auto table = ParseMimeTypes(in);
  EXPECT_EQ(table.size(), 2u);
  EXPECT_EQ(table[".mp4"], "video/mp4");  // the first line naming an extension wins
  EXPECT_EQ(table[".mpg4"], "video/mp4");
}

TEST(MimeTypesTest, KnowsTheCommonUploadTypesWhateverTheCase) {
  for (const auto& [ext, type] : BuiltinMimeTypes()) {
    SCOPED_TRACE(ext);
    std::string upper = ext;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The system's table may name another type, but of the same kind.
    std::string found = TypeByExtension(upper);
    EXPECT_EQ(found.substr(0, found.find('/')), type.substr(0, type.find('/')));
  }
  EXPECT_EQ(TypeByExtension(".no-such-extension"), "");
  EXPECT_EQ(TypeByExtension("mp4"), "");
  EXPECT_EQ(TypeByExtension("."), "");
}

}  // namespace
}  // namespace tamblo::platform::http
