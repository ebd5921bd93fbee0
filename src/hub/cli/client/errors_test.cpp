/*
 * Checks the client errors from the outside: their texts, their exit codes and the exact bytes
 * PrintError writes. The exit code and table form tests run over lists of named cases, and the
 * printing tests go through Printed, which captures the output in a temporary file. Wrapped errors
 * appear among the cases because callers add context before an error is reported.
 */
#include "hub/cli/client/errors.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tamblo::cli::client {
namespace {

// What PrintError writes, read back from a temporary file.
std::string Printed(const Error& err, std::string_view format, int code) {
  std::FILE* f = std::tmpfile();
  EXPECT_NE(f, nullptr);
  PrintError(f, err, format, code);
  // Needed between writing and reading on one stream: it flushes the output and goes back to the
  // start.
  std::rewind(f);
  std::string out;
  char buf[512];
  // Appends exactly the n bytes read, so a short last block adds nothing stale from buf; a count
  // of 0 ends the loop.
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  std::fclose(f);
  return out;
}

TEST(ErrorsTest, TextsOfTheErrorKinds) {
  EXPECT_EQ(NewAPIError(404, "device not found").message(), "API error 404: device not found");
  EXPECT_EQ(NewAPIError(500, "").message(), "API error 500");
  // Made from the payload alone, without a text, so the message has to come from the payload's own
  // Message().
  EXPECT_EQ(errors::Make(AmbiguousNameError{"cam", {"a (Cam)", "b (cam)"}}).message(),
            "\"cam\" is ambiguous — matches 2 items: a (Cam), b (cam)");
  EXPECT_EQ(errors::Make(NameNotFoundError{"cam", "tamblo cameras list"}).message(),
            "no item matches \"cam\" — run 'tamblo cameras list'");
  EXPECT_EQ(errors::Make(NameNotFoundError{"cam", ""}).message(), "no item matches \"cam\"");
}

TEST(ErrorsTest, ExitCodeForLooksThroughWrapping) {
  struct Case {
    const char* name;
    Error err;
    int code;
  };
  // The 403 and 500 rows show that a status outside the listed ones gives 1 even when its
  // neighbours 401, 404 or 502 have a code of their own. The last two rows wrap an error with Wrap
  // and with Errorf; the kind must survive both.
  const std::vector<Case> cases = {
      {"daemon not running", ErrDaemonNotRunning, 3},
      {"ambiguous", errors::Make(AmbiguousNameError{"x", {"1 (x)", "2 (X)"}}), 6},
      {"name not found", errors::Make(NameNotFoundError{"x", ""}), 5},
      {"bad request", NewAPIError(400, "bad"), 6},
      {"conflict", NewAPIError(409, ""), 6},
      {"unprocessable", NewAPIError(422, "invalid"), 6},
      {"unauthorised", NewAPIError(401, "no token"), 4},
      {"not found", NewAPIError(404, "gone"), 5},
      {"forbidden", NewAPIError(403, "no"), 1},
      {"server error", NewAPIError(500, ""), 1},
      {"bad gateway", NewAPIError(502, "cloud error"), 7},
      {"cloud unreachable", NewAPIError(503, "cloud unreachable"), 7},
      {"cloud timeout", NewAPIError(504, "cloud timeout"), 7},
      {"plain error", errors::New("boom"), 1},
      // A text that merely reads like a known kind is no such kind.
      {"look-alike", errors::New("daemon is not running — start it with 'tamblo serve'"), 1},
      {"wrapped sentinel", errors::Wrap(errors::Wrap(ErrDaemonNotRunning, "list"), "cameras"), 3},
      {"wrapped API error", errors::Errorf("update: {}", NewAPIError(401, "")), 4},
  };
  for (const auto& c : cases) EXPECT_EQ(ExitCodeFor(c.err), c.code) << c.name;
  EXPECT_EQ(ExitCodeFor(OkStatus()), 0);
  // The explicit Status selects the overload for statuses, which passes the contained error on:
  // 404 gives 5.
  EXPECT_EQ(ExitCodeFor(Status(NewAPIError(404, ""))), 5);
}

TEST(ErrorsTest, PrintErrorTableForm) {
  struct Case {
    const char* name;
    Error err;
    std::string want;
  };
  // In the wrapped row the added prefix shows up in the error line, yet the hint is still that of
  // the inner error.
  const std::vector<Case> cases = {
      {"no hint", errors::New("boom"), "Error: boom\n"},
      {"daemon hint", errors::Wrap(ErrDaemonNotRunning, "list cameras"),
       "Error: list cameras: daemon is not running — start it with 'tamblo serve'\n"
       "Hint: start the hub with 'tamblo serve' (or check 'tamblo status')\n"},
      {"login hint", NewAPIError(401, "unauthorized"),
       "Error: API error 401: unauthorized\nHint: run 'tamblo auth login'\n"},
      // The hub hint wins over the hint of the status.
      {"hub hint", NewAPIError(401, "no hub", "hub_required"),
       "Error: API error 401: no hub\nHint: run 'tamblo hub create --name <name>'\n"},
      {"other code, no hint", NewAPIError(404, "gone", "not_found"),
       "Error: API error 404: gone\n"},
      {"cloud hint", NewAPIError(503, "cloud unreachable"),
       "Error: API error 503: cloud unreachable\nHint: the hub could not get an answer from "
       "Tamblo cloud; try again later, or see the hub's log\n"},
  };
  // Code 1 is passed for each row, even the 401 whose own exit code is 4: the table form does not
  // print the code, and the hint does not depend on it.
  for (const auto& c : cases) EXPECT_EQ(Printed(c.err, "table", 1), c.want) << c.name;
  // Any format other than "json" is the table form.
  EXPECT_EQ(Printed(errors::New("boom"), "", 1), "Error: boom\n");
}

TEST(ErrorsTest, PrintErrorJSONForm) {
  std::string with_hint = Printed(ErrDaemonNotRunning, "json", 3);
  EXPECT_EQ(with_hint,
            "{\n"
            "  \"error\": \"daemon is not running — start it with 'tamblo serve'\",\n"
            "  \"code\": 3,\n"
            "  \"hint\": \"start the hub with 'tamblo serve' (or check 'tamblo status')\"\n"
            "}\n");

  // No hint: exactly the keys "error" and "code"; the code is the one given, not a computed one.
  std::string plain =
      Printed(errors::New("unknown output format \"x<y>\"; use table or json"), "json", 2);
  EXPECT_EQ(plain,
            "{\n"
            "  \"error\": \"unknown output format \\\"x\\u003cy\\u003e\\\"; use table or json\",\n"
            "  \"code\": 2\n"
            "}\n");
  // Parsing the output back shows that the escapes are lossless, and the size of 2 that no "hint"
  // key was written, not even an empty one.
  auto doc = nlohmann::json::parse(plain);
  EXPECT_EQ(doc.size(), 2u);
  EXPECT_EQ(doc["error"], "unknown output format \"x<y>\"; use table or json");
  EXPECT_EQ(doc["code"], 2);
}

}  // namespace
}  // namespace tamblo::cli::client
