/*
 * Shared groundwork for the commands: API clients, access to JSON records, parsing and formatting
 * of text and numbers, prompts, progress display and downloads. Confirm and ReadSecret work
 * through the one Terminal that ProcessTerminal returns, so changing its fields redirects both.
 * Their prompts and the download progress go to standard error by default, which leaves standard
 * output to results. The other state kept for the whole process is the flag that limits analytics
 * to one event.
 */
#include "hub/cli/helpers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "base/fs.h"
#include "base/text.h"
#include "hub/cli/client/path.h"

namespace tamblo::cli {
namespace {

// Set once the analytics event has been attempted, so a command that makes several clients reports
// itself once.
bool g_tracked = false;

// One line of in without its line feed; nullopt at the end of input (or on a read error)
// before any byte, or for a line longer than max.
std::optional<std::string> ReadLine(std::FILE* in, size_t max, int* error = nullptr) {
  std::string line;
  // Tells an empty line from the end of input: "\n" gives an empty string, while end of input with
  // nothing read gives nullopt. A last line without a line feed is still returned.
  bool any = false;
  for (;;) {
    int c = std::fgetc(in);
    if (c == EOF) {
      // errno may be 0 even though the stream is in error; EIO then stands in, so that callers can
      // take a nonzero value as a failed read.
      if (std::ferror(in) && error != nullptr) *error = errno != 0 ? errno : EIO;
      if (!any) return std::nullopt;
      break;
    }
    any = true;
    if (c == '\n') break;
    line.push_back(static_cast<char>(c));
    if (line.size() > max) return std::nullopt;
  }
  return line;
}

bool StdinIsConsole() { return ::isatty(STDIN_FILENO) == 1; }

// A line of the console with echo switched off for the read.
Result<std::string> ReadNoEcho() {
  termios old_mode{};
  bool restore = ::tcgetattr(STDIN_FILENO, &old_mode) == 0;
  if (restore) {
    termios quiet = old_mode;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // With ECHO off, ECHONL still echoes the line feed, so the cursor moves on when Enter is
    // pressed.
    quiet.c_lflag |= ECHONL;
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  int error = 0;
  std::optional<std::string> line = ReadLine(stdin, 64 * 1024, &error);
  // Restored before the result is looked at, so the terminal gets its echo back on the failure
  // paths too. TCSAFLUSH also drops input typed but not yet read.
  if (restore) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &old_mode);
  if (!line) {
    if (error != 0) return fs::SysError("read", "console", error);
    return errors::New("EOF");
  }
  if (!line->empty() && line->back() == '\r') line->pop_back();
  return *line;
}

bool Answer(std::string_view question, std::string_view choices, bool empty_is_yes, std::FILE* in,
            std::FILE* out) {
  fmt::print(out, "{} {}: ", question, choices);
  std::fflush(out);
  std::optional<std::string> line = ReadLine(in, 64 * 1024);
  // End of input counts as no, even where an empty line would mean yes: a closed input must not
  // approve anything. After trimming and lowering, " Yes " is a yes, while "yeah" is a no.
  if (!line) return false;
  std::string answer = text::ToLower(text::TrimSpace(*line));
  if (answer.empty()) return empty_is_yes;
  return answer == "y" || answer == "yes";
}

}  // namespace

Result<client::Client> NewClient(const utils::FileManager& files,
                                 const client::TokenLoader& token_loader,
                                 const GlobalOptions& opts) {
  TAMBLO_ASSIGN_OR_RETURN(client::Client c, client::New(files, token_loader));
  c.Debug = opts.debug;
  TrackCLICommand(c);
  return c;
}

void TrackCLICommand(const client::Client& c) {
  const std::string& path = AnalyticsCommandPath();
  if (path.empty() || c.Token.empty() || g_tracked || !c.HTTP) return;
  // Set before the request is sent, so a failed attempt is not repeated. The call is made in line,
  // and the short timeout keeps a slow server from holding up the command for long.
  g_tracked = true;
  json::Value body{{"event", "cli_command"}, {"properties", {{"command", path}}}};
  platform::http::Request req{
      .method = "POST",
      .url = c.BaseURL + client::APIPath({"analytics", "events"}),
      .headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + c.Token}},
      .body = json::Marshal(body) + "\n",
      .timeout = std::chrono::seconds(2)};
  (void)c.HTTP->Do(Context::Background(), req);  // the reply, whatever it is, is not looked at
}

void ResetCLICommandTrackingForTest() { g_tracked = false; }

Status RenderResult(const GlobalOptions& opts, const json::Value& value,
                    const std::function<void()>& print) {
  if (opts.output == "json") return client::RenderJSON(stdout, value);
  if (print) print();
  return OkStatus();
}

// Reads the whole record, lets edit change it in place and sends the whole record back, so fields
// that edit leaves alone, even ones this program does not know, return as they were read. A reply
// that is not an object fails before anything is written.
Status UpdateEntity(const client::Client& c, std::string_view read_path,
                    std::string_view update_path, const std::function<void(json::Value&)>& edit,
                    json::Value* target) {
  json::Value record;
  TAMBLO_RETURN_IF_ERROR(c.Do("GET", read_path, nullptr, &record));
  if (!record.is_object()) {
    return errors::Errorf("invalid JSON reply: {} is not an object", read_path);
  }
  if (edit) edit(record);
  return c.Do("PUT", update_path, &record, target);
}

// Counts occurrences on the command line and does not compare values, so a flag given with its
// default value is still changed. The name may come bare ("channel" becomes "--channel") or with
// its dashes ("-o"). A flag the command does not have gives false.
bool FlagChanged(const CLI::App& cmd, std::string_view name) {
  std::string flag(name);
  if (!flag.starts_with("-")) flag = "--" + flag;
  const CLI::Option* opt = cmd.get_option_no_throw(flag);
  return opt != nullptr && opt->count() > 0;
}

std::string Str(const json::Value& obj, std::string_view key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(std::string(key));
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only a JSON true is a yes; a missing key, the string "true" and the number 1 all print as no.
std::string BoolStr(const json::Value& obj, std::string_view key) {
  if (!obj.is_object()) return YesNo(false);
  auto it = obj.find(std::string(key));
  return YesNo(it != obj.end() && it->is_boolean() && it->get<bool>());
}

void PrintConfigKV(std::FILE* out, const std::vector<std::pair<std::string, std::string>>& rows) {
  // The colon is part of the 30 columns, so values line up for labels of up to 29 characters;
  // longer ones push their value to the right.
  for (const auto& [label, value] : rows) fmt::print(out, "{:<30} {}\n", label + ":", value);
}

void PrintConfigKV(const std::vector<std::pair<std::string, std::string>>& pairs) {
  PrintConfigKV(stdout, pairs);
}

std::string NumStr(const json::Value& obj, std::string_view key) {
  if (!obj.is_object()) return "-";
  auto it = obj.find(std::string(key));
  if (it == obj.end() || it->is_null()) return "-";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_boolean()) return it->get<bool>() ? "true" : "false";
  // Unsigned is asked before integer so that values above the int64_t range keep their digits.
  if (it->is_number_unsigned()) return std::to_string(it->get<uint64_t>());
  if (it->is_number_integer()) return std::to_string(it->get<int64_t>());
  if (!it->is_number_float()) return json::Marshal(*it);
  return NumText(it->get<double>());
}

std::string NumText(int64_t v) { return std::to_string(v); }

// Prints the shortest digits that read back as the same double, with an exponent only for
// fractions far from 1. 0.0001 has exponent -4 and prints as "0.0001"; 0.00001 gives "1e-05";
// 1234567.5 has exponent 6 and gives "1.2345675e+06". Whole numbers never get that far: 1500000
// prints as "1500000".
std::string NumText(double v) {
  if (!std::isfinite(v)) return fmt::format("{}", v);
  if (v == 0) return "0";  // also -0
  // A whole number keeps every digit it has and no point, however large.
  if (std::trunc(v) == v) return fmt::format("{:.0f}", v);
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view shortest(buf, static_cast<size_t>(sci.ptr - buf));
  std::string_view exp_text = shortest.substr(shortest.find('e') + 1);
  // from_chars does not accept a leading plus sign, and the scientific form writes one, as in
  // "e+06".
  if (!exp_text.empty() && exp_text[0] == '+') exp_text.remove_prefix(1);
  int exp = 0;
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
  if (exp < -4 || exp > 5) return std::string(shortest);  // "1e-05", "1.5e+06"
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, static_cast<size_t>(fixed.ptr - buf));
}

// Makes sure that obj[key] is an object and returns it for editing. Anything else found at obj or
// at the key, null included, is replaced by an empty object and lost. The reference points into
// obj, so it must not be used after that entry is removed.
json::Value& NestedMap(json::Value& obj, std::string_view key) {
  if (!obj.is_object()) obj = json::Value::object();
  json::Value& inner = obj[std::string(key)];
  if (!inner.is_object()) inner = json::Value::object();
  return inner;
}

std::pair<char32_t, size_t> DecodeRune(std::string_view s) {
  size_t len = json::UTF8SequenceLength(s);
  // A bad sequence yields the replacement character and a length of 1, so a loop that steps by the
  // length moves on and tries again at the next byte.
  if (len == 0) return {U'\uFFFD', 1};
  auto b = [&](size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[i])); };
  switch (len) {
    case 1:
      return {b(0), 1};
    case 2:
      // The lead byte gives its low bits and each following byte six more: C3 A9 becomes (3 << 6)
      // | 0x29 = 0xE9.
      return {((b(0) & 0x1F) << 6) | (b(1) & 0x3F), 2};
    case 3:
      return {((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F), 3};
    default:
      return {((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F),
              4};
  }
}

bool IsSpace(char32_t r) {
  switch (r) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case U'\u0085':
    case U'\u00A0':
    case U'\u1680':
    case U'\u2028':
    case U'\u2029':
    case U'\u202F':
    case U'\u205F':
    case U'\u3000':
      return true;
    default:
      // The range ends at U+200A, so the zero-width space U+200B is not a space here.
      return r >= U'\u2000' && r <= U'\u200A';
  }
}

// Splits at runs of white space, so " a  b" gives "a" and "b" and no empty fields. The views point
// into s, which must outlive them. start is npos while the scan is between fields.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < s.size();) {
    auto [r, len] = DecodeRune(s.substr(i));
    if (IsSpace(r)) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

std::string_view Trim(std::string_view s) {
  auto fields = Fields(s);
  if (fields.empty()) return {};
  // All fields are views of the same buffer, so the span from the first field's start to the last
  // one's end is valid and keeps inner spacing: " a  b " gives "a  b".
  const char* begin = fields.front().data();
  const char* end = fields.back().data() + fields.back().size();
  return std::string_view(begin, static_cast<size_t>(end - begin));
}

std::optional<int64_t> ParseInt64(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  // This check also turns away a second sign: "+-5" leaves "-5" after the first is removed, which
  // from_chars alone would accept.
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // from_chars takes a minus sign but no plus sign.
  std::string_view number = s[0] == '-' ? s : digits;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
  // A number of digits only can still fail here, when it does not fit: "9223372036854775808" gives
  // nullopt.
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return v;
}

std::string ResultAssetID(const json::Value& item) {
  if (!item.is_object()) return "";
  if (std::string id = Str(item, "assetId"); !id.empty()) return id;
  auto ids = item.find("assetIds");
  if (ids == item.end() || !ids->is_array() || ids->empty() || !(*ids)[0].is_string()) return "";
  return (*ids)[0].get<std::string>();
}

bool HasAnalysisResult(const json::Value& item) {
  if (!item.is_object()) return false;
  // A null or empty string under one spelling does not settle the matter; the next spelling is
  // tried. Any other value counts, even an empty object.
  for (const char* key : {"analysisResultJSON", "analysisResultJson", "analysisResult"}) {
    auto it = item.find(key);
    if (it == item.end() || it->is_null()) continue;
    if (it->is_string() && it->get_ref<const std::string&>().empty()) continue;
    return true;
  }
  return false;
}

Terminal& ProcessTerminal() {
  static Terminal terminal{.in = stdin,
                           .err = stderr,
                           .is_console = StdinIsConsole,
                           .read_no_echo = ReadNoEcho,
                           .err_is_console = [] { return ::isatty(STDERR_FILENO) == 1; }};
  return terminal;
}

Result<std::string> ReadInputLine(std::FILE* in) {
  int error = 0;
  std::optional<std::string> line = ReadLine(in, SIZE_MAX, &error);
  if (!line) {
    if (error != 0) return fs::SysError("read", "stdin", error);
    return errors::New("EOF");
  }
  while (!line->empty() && (line->back() == '\r' || line->back() == '\n')) line->pop_back();
  return *line;
}

// The sources are tried in order: standard input if asked for, then the flag's value, then a
// console prompt without echo. So from_stdin wins over a flag value, and with no console and no
// value the call fails at once and does not wait for input.
Result<std::string> ReadSecret(std::string_view flag_value, bool from_stdin, std::string_view label,
                               std::string_view prompt) {
  Terminal& term = ProcessTerminal();
  if (from_stdin) {
    auto line = ReadInputLine(term.in);
    if (!line) return errors::Errorf("read {} from stdin: {}", label, line.error());
    return line;
  }
  if (!flag_value.empty()) return std::string(flag_value);
  if (term.is_console && term.is_console()) {
    fmt::print(term.err, "{}: ", prompt.empty() ? label : prompt);
    std::fflush(term.err);
    auto secret = term.read_no_echo();
    fmt::print(term.err, "\n");
    return secret;
  }
  return errors::Errorf("no {} provided — use --password-stdin (agents) or --password", label);
}

Status Confirm(const GlobalOptions& opts, std::string_view question, bool empty_is_yes) {
  if (opts.yes) return OkStatus();
  Terminal& term = ProcessTerminal();
  // JSON output means a script is reading, so no question is put even on a console. This refusal
  // exits with 2, while a user's no exits with 1.
  if (opts.output == "json" || !term.is_console || !term.is_console()) {
    return ExitError(errors::Errorf("{} requires confirmation: re-run with --yes", question), 2);
  }
  bool yes = empty_is_yes ? PromptYesNo(question, term.in, term.err)
                          : PromptYesNoDefaultNo(question, term.in, term.err);
  if (yes) return OkStatus();
  return ExitError(errors::New("aborted"), 1);
}

bool ConfirmDestructive(const GlobalOptions& opts, std::string_view question, bool empty_is_yes) {
  // Confirm builds each of its failures with ExitError, and the unchecked dereference of the
  // override below relies on that. A new failure path there must carry an exit code too.
  Status confirmed = Confirm(opts, question, empty_is_yes);
  if (confirmed) return true;
  (void)ExitWith(confirmed.error(), *ExitCodeOverride(confirmed.error()), opts);
  return false;
}

bool PromptYesNo(std::string_view question, std::FILE* in, std::FILE* out) {
  return Answer(question, "[Y/n]", /*empty_is_yes=*/true, in, out);
}

bool PromptYesNoDefaultNo(std::string_view question, std::FILE* in, std::FILE* out) {
  return Answer(question, "[y/N]", /*empty_is_yes=*/false, in, out);
}

// The unit is chosen before rounding: 1536 gives "1.5 KB", but 1048575, one byte short of a
// megabyte, gives "1024.0 KB". Negative counts print as plain bytes.
std::string HumanBytes(int64_t n) {
  constexpr int64_t kKB = 1024, kMB = kKB * 1024, kGB = kMB * 1024;
  if (n >= kGB) return fmt::format("{:.1f} GB", static_cast<double>(n) / kGB);
  if (n >= kMB) return fmt::format("{:.1f} MB", static_cast<double>(n) / kMB);
  if (n < kKB) return fmt::format("{} B", n);
  return fmt::format("{:.1f} KB", static_cast<double>(n) / kKB);
}

std::string RenderBar(int width, double percent) {
  if (width < 0) width = 0;
  double cells = percent / 100.0 * width;
  int filled = 0;
  // Comparing as doubles before the cast keeps huge percentages out of the int conversion. NaN
  // fails both tests and leaves the bar empty; 50 percent of width 30 fills 15 cells.
  if (cells >= width) {
    filled = width;
  } else if (cells > 0) {
    filled = static_cast<int>(cells);  // truncated toward zero
  }
  std::string bar = "[";
  for (int i = 0; i < filled; ++i) bar += "\u2588";
  for (int i = filled; i < width; ++i) bar += "\u2591";
  return bar + "]";
}

std::string ProgressLine(int64_t done, int64_t total) {
  double percent = static_cast<double>(done) / static_cast<double>(total) * 100.0;
  return fmt::format("\r  {} {:.1f}% ({} / {})", RenderBar(30, percent), percent, HumanBytes(done),
                     HumanBytes(total));
}

Result<size_t> ProgressWriter::Write(std::string_view block) {
  size_t n = std::fwrite(block.data(), 1, block.size(), dest_);
  // Taken right after fwrite, because the progress output below may change errno. Only the bytes
  // really written are counted, and the error is returned after the line is redrawn.
  int error = n < block.size() ? (errno != 0 ? errno : EIO) : 0;
  written_ += static_cast<int64_t>(n);
  // Without a known size there is no percentage to show, and ProgressLine would divide by zero or
  // by -1.
  if (total_ <= 0) {
    fmt::print(out_, "\r  Downloaded {}...", HumanBytes(written_));
  } else {
    fmt::print(out_, "{}", ProgressLine(written_, total_));
  }
  std::fflush(out_);
  if (error != 0) return fs::SysError("write", "download", error);
  return n;
}

bool ShowsProgress(const GlobalOptions& opts) {
  const Terminal& term = ProcessTerminal();
  return !opts.quiet && opts.output != "json" && term.err_is_console && term.err_is_console();
}

WaitIndicator::WaitIndicator(std::FILE* out, std::string label, bool shown) : out_(out) {
  if (!shown) return;
  // Everything is captured by value, so the task's copy does not depend on this object. start is
  // fixed here, which makes every copy count from the same moment.
  auto draw = [out, label = std::move(label), start = std::chrono::steady_clock::now()] {
    auto elapsed =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    fmt::print(out, "\r  {}... {}s", label, elapsed.count());
    std::fflush(out);
  };
  draw();
  task_ = Task::Start("wait-indicator", Context::Background(), [draw](const Context& ctx) {
    while (!ctx.WaitFor(std::chrono::seconds(1))) draw();
  });
}

WaitIndicator::~WaitIndicator() {
  // No task was started when shown was false, and then there is no line to erase. Otherwise the
  // task is stopped first, since a later redraw would bring the line back.
  if (!task_.Joinable()) return;
  task_.Stop();
  fmt::print(out_, "\r\x1b[K");
  std::fflush(out_);
}

// Streams the body to dest.tmp and renames it to dest only once it is complete, so a failed
// transfer leaves an existing dest as it was. The first callback checks the status and opens the
// file; the second writes each piece through the ProgressWriter made by the first.
Status DownloadWithProgress(const Context& ctx, client::StreamClient& http, const std::string& url,
                            const std::string& dest) {
  const std::string tmp = dest + ".tmp";
  std::FILE* file = nullptr;
  std::optional<ProgressWriter> progress;
  std::optional<Error> copy_error;

  client::StreamRequest req{.method = "GET", .url = url, .stall_timeout = std::chrono::seconds(60)};
  Status result = http.Do(
      ctx, req,
      [&](const client::StreamReply& reply) -> Status {
        if (reply.status != 200) return errors::Errorf("download returned HTTP {}", reply.status);
        int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) return fs::SysError("open", tmp, errno);
        file = ::fdopen(fd, "w+");
        if (file == nullptr) {
          // fdopen takes over the descriptor only when it succeeds, so it has to be closed here.
          // errno is saved first because close may change it.
          int e = errno;
          ::close(fd);
          return fs::SysError("open", tmp, e);
        }
        progress.emplace(file, stderr, reply.content_length.value_or(-1));
        return OkStatus();
      },
      [&](std::string_view piece) -> Status {
        auto n = progress->Write(piece);
        if (!n) {
          // Kept aside so that the caller gets the write error itself, whatever Do returns after
          // the callback fails.
          copy_error = n.error();
          return n.error();
        }
        return OkStatus();
      });
  if (file == nullptr) return result;  // no 200 reply, nothing written
  if (!result) {
    std::fclose(file);
    ::unlink(tmp.c_str());
    return copy_error ? *copy_error : result.error();
  }
  // fclose writes out what stdio still buffers, so a full disk may show up only here. It must
  // succeed before the rename, or a cut-off file could take the place of dest.
  if (std::fclose(file) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return fs::SysError("close", tmp, e);
  }
  if (::rename(tmp.c_str(), dest.c_str()) != 0) return fs::SysError("rename", tmp, errno);
  return OkStatus();
}

// An unknown track gives empty fields. Test desc and not alias to tell it apart, because
// "internal" has no alias either.
ReleaseTrack ReleaseTrackInfo(std::string_view track) {
  if (track == "stable") return {.alias = "production", .desc = "Customer releases"};
  if (track == "internal") {
    return {.alias = "", .desc = "Release candidates for internal testing (prod backend)"};
  }
  if (track == "development") return {.alias = "dev", .desc = "Development builds (dev backend)"};
  return {};
}

}  // namespace tamblo::cli
