// Helpers every command handler shares: the API client of the command, result rendering,
// read-modify-write updates, reply fields, secrets and confirmations, byte counts and download
// progress, and the one usage event per process.
//
//   Status RunGet(CLI::App&, const std::vector<std::string>& args) {
//     GlobalOptions opts = GlobalOpts();
//     auto files = utils::NewFileManager();
//     TAMBLO_ASSIGN_OR_RETURN(client::Client c,
//                             NewClient(*files, client::LoadToken(*files), opts));
//     json::Value device;
//     TAMBLO_RETURN_IF_ERROR(c.Do("GET", client::APIPath({"devices", id}), nullptr, &device));
//     return RenderResult(opts, device, [&] { fmt::print("Name: {}\n", Str(device, "name")); });
//
// A handler returns every failure as its error; the command tree prints it and ends the process.
//   }
//
// Results go to standard output; prompts, progress and notices to standard error. Everything
// here runs on the command's one thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/task.h"
#include "hub/api/dtos/fields.h"
#include "hub/cli/client/client.h"
#include "hub/cli/command.h"
#include "hub/utils/file_manager.h"

namespace tamblo::cli {

// The client of the running daemon for this command: client::New with files and token_loader
// (its error unchanged; empty loader: environment tokens only), debug traces from opts, and the
// process's usage event sent (TrackCLICommand).
Result<client::Client> NewClient(const utils::FileManager& files,
                                 const client::TokenLoader& token_loader,
                                 const GlobalOptions& opts);

// Sends {"event":"cli_command","properties":{"command":<AnalyticsCommandPath()>}} to the
// daemon, at most once per process and only from a client with a token and once the command
// path is known. Waits at most 2 s; every failure is ignored silently.
void TrackCLICommand(const client::Client& c);
// Forgets that the event was sent (tests only).
void ResetCLICommandTrackingForTest();

// With JSON output writes value (client::RenderJSON) on standard output and returns its error;
// otherwise runs print.
Status RenderResult(const GlobalOptions& opts, const json::Value& value,
                    const std::function<void()>& print);

// Read-modify-write of one record: GETs read_path, lets edit change the members the user gave
// flags for, PUTs the whole object to update_path and decodes the reply into target (when not
// null). Members edit does not touch go back exactly as read.
Status UpdateEntity(const client::Client& c, std::string_view read_path,
                    std::string_view update_path, const std::function<void(json::Value&)>& edit,
                    json::Value* target = nullptr);

// True when the flag named name ("--name" or "name") was given on cmd's command line.
bool FlagChanged(const CLI::App& cmd, std::string_view name);

// obj[key] when it is a text, else "".
std::string Str(const json::Value& obj, std::string_view key);
// "yes" when obj[key] is true, else "no".
std::string BoolStr(const json::Value& obj, std::string_view key);

namespace internal {

// Whether a JSON value of any kind fits a member of type T as api::dtos::FromJSON reads it.
template <class T>
bool Fits(const json::Value& v);

// v with every member that does not fit R left out, recursively: a record member that is no
// object and an item of a record list that is no object read as an empty record.
template <api::dtos::ApiRecord R>
json::Value FitToRecord(const json::Value& v);

template <class T>
json::Value FitMember(const json::Value& v) {
  if constexpr (api::dtos::IsOptional<T>::value) {
    return FitMember<typename T::value_type>(v);
  } else if constexpr (api::dtos::ApiRecord<T>) {
    return FitToRecord<T>(v);
  } else if constexpr (api::dtos::IsVector<T>::value) {
    using Item = typename T::value_type;
    json::Value out = json::Value::array();
    for (const json::Value& item : v) {
      if constexpr (api::dtos::ApiRecord<Item>) {
        out.push_back(FitToRecord<Item>(item));
      } else if (Fits<Item>(item)) {
        out.push_back(item);
      }
    }
    return out;
  } else {
    return v;
  }
}

template <class T>
bool Fits(const json::Value& v) {
  if constexpr (api::dtos::IsOptional<T>::value) {
    return Fits<typename T::value_type>(v);
  } else if constexpr (std::is_same_v<T, json::Value>) {
    return true;
  } else if constexpr (api::dtos::ApiRecord<T>) {
    return true;  // FitToRecord reads anything else as an empty record
  } else if constexpr (api::dtos::IsVector<T>::value) {
    return v.is_array();
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v.is_string();
  } else if constexpr (std::is_same_v<T, bool>) {
    return v.is_boolean();
  } else if constexpr (std::is_same_v<T, double>) {
    return v.is_number();
  } else {
    static_assert(std::is_same_v<T, int> || std::is_same_v<T, int64_t>);
    if (!v.is_number_integer()) return false;
    if (v.is_number_unsigned()) {
      return v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<T>::max());
    }
    const int64_t n = v.get<int64_t>();
    return n >= std::numeric_limits<T>::min() && n <= std::numeric_limits<T>::max();
  }
}

template <api::dtos::ApiRecord R>
json::Value FitToRecord(const json::Value& v) {
  json::Value out = json::Value::object();
  if (!v.is_object()) return out;
  api::dtos::ForEachField<R>([&](const auto& field) {
    using T = typename std::remove_cvref_t<decltype(field)>::value_type;
    auto it = v.find(std::string(field.spec.json));
    if (it == v.end() || it->is_null() || !Fits<T>(*it)) return;
    out[std::string(field.spec.json)] = FitMember<T>(*it);
  });
  return out;
}

}  // namespace internal

// The reply of the daemon read into its record (api::dtos::FromJSON) the way a listing shows a
// reply: a member missing, null or of a kind the record does not take reads as missing, so the
// field keeps its default (an optional stays empty); a reply that is no object reads as an
// empty record.
template <api::dtos::ApiRecord R>
R ReadReply(const json::Value& reply) {
  R record;
  // Every member left fits its field, so reading cannot fail.
  (void)api::dtos::FromJSON(internal::FitToRecord<R>(reply), &record);
  return record;
}
// Each item of a list reply read into its record (ReadReply); anything but a list is none.
template <api::dtos::ApiRecord R>
std::vector<R> ReadReplyList(const json::Value& list) {
  std::vector<R> records;
  if (!list.is_array()) return records;
  for (const json::Value& item : list) records.push_back(ReadReply<R>(item));
  return records;
}

// RenderResult of a reply that has a record: JSON output writes value exactly as it came;
// otherwise print shows value read into R (ReadReply).
template <api::dtos::ApiRecord R>
Status RenderReply(const GlobalOptions& opts, const json::Value& value,
                   const std::function<void(const R&)>& print) {
  return RenderResult(opts, value, [&] { print(ReadReply<R>(value)); });
}
// RenderReply of a list reply (ReadReplyList).
template <api::dtos::ApiRecord R>
Status RenderReplyList(const GlobalOptions& opts, const json::Value& list,
                       const std::function<void(const std::vector<R>&)>& print) {
  return RenderResult(opts, list, [&] { print(ReadReplyList<R>(list)); });
}

// "yes" or "no".
inline std::string YesNo(bool on) { return on ? "yes" : "no"; }
// The listing text of a number, as NumStr writes a JSON number: whole numbers without a point,
// others in their shortest digits ("12.5", "1e-05").
std::string NumText(double v);
std::string NumText(int64_t v);
inline std::string NumText(int v) { return NumText(static_cast<int64_t>(v)); }
// NumText of the value, "-" when there is none (as NumStr for a missing member).
template <class T>
std::string NumText(const std::optional<T>& v) {
  return v ? NumText(*v) : "-";
}

// Prints one line "<label>: <value>" per pair on out, the label and its colon padded to 30
// characters so that the values line up (a longer label is not cut).
void PrintConfigKV(std::FILE* out, const std::vector<std::pair<std::string, std::string>>& rows);
// PrintConfigKV on standard output.
void PrintConfigKV(const std::vector<std::pair<std::string, std::string>>& pairs);

// The text shown for obj[key] in a listing: "-" when it is missing or null (or obj is no
// object); a whole number without a point ("12", "-3", "0"); any other number in the shortest
// digits that read back to it, plainly when its decimal exponent is -4 to 5 ("12.5", "0.0001"),
// else with a signed exponent of at least two digits ("1e-05"); a text unchanged; "true" or
// "false"; a list or an object as its compact JSON text.
std::string NumStr(const json::Value& obj, std::string_view key);

// The object stored in obj under key; when the key is missing or holds anything but an object,
// a new empty object is stored there first. An obj that is no object becomes an empty one.
json::Value& NestedMap(json::Value& obj, std::string_view key);

// The code point that s starts with and its length in bytes; an invalid byte is one character
// of its own (U+FFFD).
std::pair<char32_t, size_t> DecodeRune(std::string_view s);
// White space as Unicode defines it (the property White_Space).
bool IsSpace(char32_t r);
// The pieces of s between runs of white space, in order.
std::vector<std::string_view> Fields(std::string_view s);
// s without white space at either end.
std::string_view Trim(std::string_view s);
// A base-10 signed 64-bit integer: an optional sign, then digits only (no white space); nullopt
// for anything else or a value out of range.
std::optional<int64_t> ParseInt64(std::string_view s);

// Whether a result record of the platform carries its analysis: one of "analysisResultJSON",
// "analysisResultJson" or "analysisResult" holds something other than null or the empty text.
bool HasAnalysisResult(const json::Value& item);

// The asset a platform result names: its "assetId" when that is a non-empty text, else the
// first element of its "assetIds" list (the platform's own form) when that is a text, else "".
std::string ResultAssetID(const json::Value& item);

// Where ReadSecret and ConfirmDestructive read and write; the process's standard streams by
// default. Tests replace them.
struct Terminal {
  std::FILE* in = stdin;
  std::FILE* err = stderr;
  // Whether `in` is a console.
  std::function<bool()> is_console;
  // Reads one line from the console without echo (line end removed).
  std::function<Result<std::string>()> read_no_echo;
  // Whether `err` is a console.
  std::function<bool()> err_is_console;
};
Terminal& ProcessTerminal();

// The secret named label: a line of standard input with from_stdin (ReadInputLine; nothing to
// read fails with "read <label> from stdin: <cause>"), else flag_value when not empty, else a
// prompt "<prompt>: " (prompt defaults to label) without echo on a console, else "no <label>
// provided — use --password-stdin (agents) or --password".
Result<std::string> ReadSecret(std::string_view flag_value, bool from_stdin, std::string_view label,
                               std::string_view prompt = {});

// One line of in (up to and including its line feed) with every trailing carriage return and
// line feed removed; a last line without a line feed counts. Fails with the read error, or
// "EOF", when not one byte could be read.
Result<std::string> ReadInputLine(std::FILE* in);

// Success when the user confirmed question (or --yes was given). Otherwise the error for the
// command to return (ExitError): exit code 2 with "<question> requires confirmation: re-run with
// --yes" when no prompt can be shown (JSON output or no console), exit code 1 with "aborted" on
// a refusal. The prompt is PromptYesNo, or, with empty_is_yes false, PromptYesNoDefaultNo (for
// what cannot be undone).
Status Confirm(const GlobalOptions& opts, std::string_view question, bool empty_is_yes = true);
// Confirm, reporting a refusal itself (ExitWith) and returning false; true when confirmed.
bool ConfirmDestructive(const GlobalOptions& opts, std::string_view question,
                        bool empty_is_yes = true);

// Asks "<question> [Y/n]: " on out and reads one line of in: an empty answer, "y" or "yes" (any
// case, blanks around) is yes; anything else, or no line at all, is no.
bool PromptYesNo(std::string_view question, std::FILE* in, std::FILE* out);
// The same, refusing an empty answer: only "y" or "yes" is yes. For questions whose yes cannot
// be undone, where the prompt reads "[y/N]".
bool PromptYesNoDefaultNo(std::string_view question, std::FILE* in, std::FILE* out);

// "512 B", "1.5 KB", "3.2 MB", "1.0 GB" (units of 1024, one decimal).
std::string HumanBytes(int64_t n);
// "[███░░░]": width cells, percent of them full (truncated, at most width).
std::string RenderBar(int width, double percent);

// Counts what passes to dest and rewrites a progress line on out after every block:
// "\r  Downloaded 1.5 MB..." without a total, else "\r  [bar] 42.0% (1.5 MB / 3.6 MB)".
class ProgressWriter {
 public:
  ProgressWriter(std::FILE* dest, std::FILE* out, int64_t total)
      : dest_(dest), out_(out), total_(total) {}
  // Writes block to dest; returns the bytes written, or the write error.
  Result<size_t> Write(std::string_view block);
  int64_t written() const { return written_; }

 private:
  std::FILE* dest_;
  std::FILE* out_;
  int64_t total_;  // 0 or negative: unknown
  int64_t written_ = 0;
};

// The progress line of a transfer of done out of total bytes (total above 0), rewritten in place
// by its leading carriage return: "\r  [bar] 42.0% (1.5 MB / 3.6 MB)".
std::string ProgressLine(int64_t done, int64_t total);

// Whether a command may draw progress: standard error is a console, and neither --quiet nor
// JSON output was asked for.
bool ShowsProgress(const GlobalOptions& opts);

// While it lives, keeps the line "\r  <label>... <elapsed>" on out, drawn at once and redrawn
// every second by a task of its own, and clears the line when it goes; with shown false it
// draws nothing. For a command that waits on one long request.
class WaitIndicator {
 public:
  WaitIndicator(std::FILE* out, std::string label, bool shown);
  ~WaitIndicator();
  WaitIndicator(const WaitIndicator&) = delete;
  WaitIndicator& operator=(const WaitIndicator&) = delete;

 private:
  std::FILE* out_;
  Task task_;  // not started when nothing is shown
};

// GETs url into dest (through dest + ".tmp", renamed at the end) with progress on standard
// error. A status other than 200 fails with "download returned HTTP <status>"; on failure the
// temporary file is removed (except when the final rename fails).
Status DownloadWithProgress(const Context& ctx, client::StreamClient& http, const std::string& url,
                            const std::string& dest);

// A release track of the update commands: its other name and description ("" for both when the
// track is unknown).
struct ReleaseTrack {
  std::string alias;
  std::string desc;
};
ReleaseTrack ReleaseTrackInfo(std::string_view track);

}  // namespace tamblo::cli
