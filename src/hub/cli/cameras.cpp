/*
 * Implements the `cameras` commands on top of the daemon's HTTP API. RegisterCamerasCommand builds
 * the command tree and binds each command to a handler; a handler checks its flags, opens an
 * ApiSession, resolves a name or ID where one is given, sends its request and renders the result.
 * Changes that leave a camera behind are shown by fetching it again through EchoDevice. `discover`
 * numbers the cameras it finds and saves them in a cache, from which `add onvif --from-discovery`
 * later picks one; at a console it can also add them right away.
 */
#include "hub/cli/cameras.h"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/text.h"
#include "hub/api/dtos/dtos.h"
#include "hub/cli/client/errors.h"
#include "hub/cli/client/files.h"
#include "hub/cli/client/path.h"
#include "hub/cli/helpers.h"

namespace tamblo::cli {
namespace {

namespace dtos = api::dtos;

constexpr char kDevices[] = "devices";
constexpr char kDevicesHint[] = "tamblo cameras list";
constexpr char kPasswordLabel[] = "ONVIF password";
// Longer than the daemon's probe of about 3 seconds, so the default does not cut off late answers.
// The "5s" shown in the help is a separate text that has to be changed along with it.
constexpr Duration kDefaultDiscoverTimeout = std::chrono::seconds(5);
// Used when --port is not given. AddOnvifCamera has its own "80" for a discovered camera without a
// port, and the help text repeats it, so a new default means changing all three.
constexpr int kDefaultOnvifPort = 80;

std::string DevicesPath() { return client::APIPath({kDevices}); }
std::string DevicePath(std::string_view id) { return client::APIPath({kDevices, id}); }

// One camera of the discovery stream, as the daemon sends it.
struct Discovery {
  // The port is a text as well, in the form in which it is cached and later sent back to the
  // daemon. A member the daemon left out stays empty.
  std::string Hostname, Port, Path, URN, MAC, Name;
};

// Decodes one stream line; nullopt when it is not an object whose six members are texts (or
// missing, or null).
std::optional<Discovery> DecodeDiscovery(std::string_view line) {
  // With exceptions off, invalid JSON yields a discarded value, which is not an object, so the
  // check below covers malformed lines as well as other JSON types.
  json::Value v = json::Value::parse(line, nullptr, /*allow_exceptions=*/false);
  if (!v.is_object()) return std::nullopt;
  Discovery d;
  // Pairs each key of the stream with the member it fills. A new text member needs its entry here,
  // or it is silently left empty.
  const std::pair<const char*, std::string*> fields[] = {
      {"hostname", &d.Hostname}, {"port", &d.Port}, {"path", &d.Path},
      {"urn", &d.URN},           {"mac", &d.MAC},   {"name", &d.Name}};
  for (const auto& [key, out] : fields) {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) continue;
    // One member of a wrong type rejects the whole line: {"hostname":"cam","port":80} gives
    // nullopt because the port is a number.
    if (!it->is_string()) return std::nullopt;
    *out = it->get<std::string>();
  }
  return d;
}

// What an ONVIF add sends besides the user name.
struct OnvifAddOptions {
  // Path, URN and MAC are known only for discovered cameras; for a camera added by --host they are
  // sent as empty texts.
  std::string Hostname, Port, Path, URN, MAC, Password, Name;
};

// Reads one line of in (the line feed included); a read error keeps what was read. False when
// nothing at all could be read.
bool ReadLine(std::FILE* in, std::string* line) {
  line->clear();
  bool any = false;
  // c has to be an int: stored in a char, the byte 0xFF could not be told from EOF. Input that
  // ends without a line feed, such as "abc", is returned as it is and counts as read.
  for (int c; (c = std::fgetc(in)) != EOF;) {
    any = true;
    line->push_back(static_cast<char>(c));
    if (c == '\n') break;
  }
  return any;
}

// Drops line feeds and carriage returns at the end and nothing else: "admin\r\n" becomes "admin",
// while " admin \n" keeps both blanks, as they may belong to the value.
std::string TrimLineEnd(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// Fetches the camera id and prints it as the result of a change ("Added camera ...").
Status EchoDevice(const ApiSession& api, const std::string& id, std::string_view verb) {
  // The camera is fetched again so that the line shows the name and ID the daemon now holds, not
  // what was typed. The change has already happened here, so an error means only that it could not
  // be shown.
  json::Value device;
  TAMBLO_RETURN_IF_ERROR(api.GetObject(DevicePath(id), &device));
  return RenderReply<dtos::DeviceDTO>(api.opts(), device, [&](const dtos::DeviceDTO& d) {
    fmt::print(stdout, "{} camera {} ({})\n", verb, d.Name, d.ID);
  });
}

// The new camera's ID from the reply of an add.
Result<std::string> NewCameraID(const json::Value& reply) {
  // The daemon answers an add with a bare JSON text, such as "dev-1", and not with an object.
  // Anything else is an error, because there would be no ID to fetch the camera by.
  if (!reply.is_string()) {
    return errors::New("unexpected reply to a camera add: the new camera's ID is not a JSON text");
  }
  return reply.get<std::string>();
}

// Sends one ONVIF add and echoes the new camera. The request's failure is returned; *echoed is
// the result of echoing the camera (success when the request failed), whose failure ends the
// command.
Status AddOnvifCamera(const ApiSession& api, const std::string& username, const OnvifAddOptions& o,
                      Status* echoed) {
  *echoed = OkStatus();
  // The password goes into the request body and nowhere else.
  json::Value body = {
      {"name", o.Name},       {"hostname", o.Hostname}, {"port", o.Port.empty() ? "80" : o.Port},
      {"path", o.Path},       {"urn", o.URN},           {"mac", o.MAC},
      {"username", username}, {"password", o.Password}};
  json::Value reply;
  // Returns with *echoed still a success, which lets AddSelectedCameras treat this as the failure
  // of one camera and go on to the next.
  TAMBLO_RETURN_IF_ERROR(
      api.client().Do("POST", client::APIPath({kDevices, "onvif", "add"}), &body, &reply));
  // A reply without a usable ID counts as a failure of the request, not of the echo.
  TAMBLO_ASSIGN_OR_RETURN(std::string id, NewCameraID(reply));
  *echoed = EchoDevice(api, id, "Added");
  // Success here says only that the camera was added. Callers have to look at *echoed too, or a
  // failed fetch goes unnoticed.
  return OkStatus();
}

// Adds each camera over ONVIF, going on after a failure. The exit code of the first failure, 0
// when all were added, or the error of echoing one, which ends the command.
Result<int> AddSelectedCameras(const ApiSession& api,
                               const std::vector<client::DiscoveredCamera>& cameras,
                               const std::string& username, const std::string& password) {
  // Only the first failure decides the exit code. If camera 1 fails with a code of 4, camera 2 is
  // added and camera 3 fails with 7, the result is 4, with both failures printed.
  std::optional<Error> first;
  for (const auto& cam : cameras) {
    OnvifAddOptions o{.Hostname = cam.Hostname,
                      .Port = cam.Port,
                      .Path = cam.Path,
                      .URN = cam.URN,
                      .MAC = cam.MAC,
                      .Password = password};
    Status echoed;
    Status s = AddOnvifCamera(api, username, o, &echoed);
    // Checked before s, because a failed echo ends the loop. After a failed request echoed is a
    // success, so control passes on to the check of s.
    TAMBLO_RETURN_IF_ERROR(std::move(echoed));
    if (!s) {
      fmt::print(stderr, "Failed to add {}: {}\n", cam.Hostname, s.error().message());
      if (!first) first = s.error();
    }
  }
  return first ? client::ExitCodeFor(*first) : 0;
}

// ---- handlers ----

Status RunCamerasList(CLI::App&, const std::vector<std::string>&) {
  auto api = ApiSession::Open(GlobalOpts());
  if (!api) return std::move(api).error();
  json::Value list;
  TAMBLO_RETURN_IF_ERROR(api->GetList(DevicesPath(), &list));
  return RenderReplyList<dtos::DeviceDTO>(
      api->opts(), list, [&](const std::vector<dtos::DeviceDTO>& devices) {
        // The cells of a row have to stay in the order of the column titles passed to RenderTable.
        std::vector<std::vector<std::string>> rows;
        for (const auto& d : devices) {
          rows.push_back({d.ID, d.Name, d.DeviceType, d.URL, YesNo(d.IsOnline)});
        }
        client::RenderTable(stdout, {"ID", "NAME", "TYPE", "URL", "ONLINE"}, rows);
      });
}

Status RunCamerasGet(CLI::App&, const std::vector<std::string>& args) {
  auto api = ApiSession::Open(GlobalOpts());
  if (!api) return std::move(api).error();
  std::string id;
  // Turns the argument, an ID or a name, into the ID the device path needs. args[0] is read
  // unchecked here and in the other handlers that take a camera; the ExactArgs(1) of their
  // registration makes sure it exists.
  TAMBLO_RETURN_IF_ERROR(api->Resolve(DevicesPath(), args[0], kDevicesHint, &id));
  json::Value d;
  TAMBLO_RETURN_IF_ERROR(api->GetObject(DevicePath(id), &d));
  return RenderReply<dtos::DeviceDTO>(api->opts(), d, [&](const dtos::DeviceDTO& device) {
    fmt::print(stdout, "ID:     {}\nName:   {}\nType:   {}\nURL:    {}\nOnline: {}\n", device.ID,
               device.Name, device.DeviceType, device.URL, YesNo(device.IsOnline));
  });
}

// Holds the flag values only. An empty text does not tell whether a flag was given, which is why
// the handler asks FlagChanged.
struct UpdateFlags {
  std::string name, url;
};

Status RunCamerasUpdate(CLI::App& cmd, const std::vector<std::string>& args, const UpdateFlags& f) {
  auto api = ApiSession::Open(GlobalOpts());
  if (!api) return std::move(api).error();
  std::string id;
  TAMBLO_RETURN_IF_ERROR(api->Resolve(DevicesPath(), args[0], kDevicesHint, &id));
  // Goes by whether the flag was given and not by its value, so --name "" does set an empty name,
  // while a flag left out keeps the camera's present one.
  bool set_name = FlagChanged(cmd, "name"), set_url = FlagChanged(cmd, "url");
  auto edit = [&](json::Value& device) {
    if (set_name) device["name"] = f.name;
    if (set_url) device["url"] = f.url;
  };
  // The reply is not asked for, since EchoDevice fetches the camera afterwards anyway.
  TAMBLO_RETURN_IF_ERROR(api->Update(DevicePath(id), edit, nullptr));
  return EchoDevice(*api, id, "Updated");
}

Status RunCamerasDelete(CLI::App&, const std::vector<std::string>& args) {
  auto api = ApiSession::Open(GlobalOpts());
  if (!api) return std::move(api).error();
  std::string id;
  TAMBLO_RETURN_IF_ERROR(api->Resolve(DevicesPath(), args[0], kDevicesHint, &id));
  // Comes after the lookup so that the question names the resolved ID, and before the request so
  // that an error from Confirm leaves the camera untouched.
  TAMBLO_RETURN_IF_ERROR(Confirm(api->opts(), fmt::format("Remove camera {}?", id)));
  TAMBLO_RETURN_IF_ERROR(api->Send("DELETE", DevicePath(id), nullptr, nullptr));
  // The camera can no longer be fetched, so the result is put together from the ID instead of
  // going through EchoDevice.
  json::Value result = {{"id", id}, {"status", "removed"}};
  return RenderResult(api->opts(), result, [&] { fmt::print(stdout, "Removed camera {}\n", id); });
}

Status RunCamerasAssign(CLI::App&, const std::vector<std::string>& args) {
  auto api = ApiSession::Open(GlobalOpts());
  if (!api) return std::move(api).error();
  std::string id;
  TAMBLO_RETURN_IF_ERROR(api->Resolve(DevicesPath(), args[0], kDevicesHint, &id));
  // The path carries all the request needs, for dev-1 the segments devices, dev-1 and assign, so
  // there is no body; the daemon's reply is dropped and the camera fetched instead.
  TAMBLO_RETURN_IF_ERROR(
      api->Send("PUT", client::APIPath({kDevices, id, "assign"}), nullptr, nullptr));
  return EchoDevice(*api, id, "Assigned");
}

struct AddStreamFlags {
  std::string name, url;
};

Status RunCamerasAddStream(CLI::App& cmd, const std::vector<std::string>&,
                           const AddStreamFlags& f) {
  GlobalOptions opts = GlobalOpts();
  std::string name = FlagValue(cmd, "name", f.name), url = FlagValue(cmd, "url", f.url);
  // Refuses a flag set to an empty text as well as a missing one. It runs before the session is
  // opened, so a usage error with code 2 wins over any trouble in reaching the daemon.
  if (name.empty() || url.empty()) {
    return ExitError(errors::New("--name and --url are required"), 2);
  }
  auto api = ApiSession::Open(opts);
  if (!api) return std::move(api).error();
  // A stream camera goes to the general device list and is marked by its deviceType; ONVIF cameras
  // have an add request of their own.
  json::Value body = {{"name", name}, {"url", url}, {"deviceType", "stream"}};
  json::Value reply;
  TAMBLO_RETURN_IF_ERROR(api->Send("POST", DevicesPath(), &body, &reply));
  auto id = NewCameraID(reply);
  if (!id) return id.error();
  return EchoDevice(*api, *id, "Added");
}

struct AddOnvifFlags {
  std::string host;
  int port = kDefaultOnvifPort;
  std::string username, password;
  bool password_stdin = false;
  std::string name, from_discovery;
};

Status RunCamerasAddOnvif(CLI::App& cmd, const std::vector<std::string>&, const AddOnvifFlags& f) {
  GlobalOptions opts = GlobalOpts();
  // Starts from the flags; a cached camera may then overwrite parts of it. The port becomes a text
  // here, the form the request and the cache use.
  OnvifAddOptions o{.Hostname = FlagValue(cmd, "host", f.host),
                    .Port = std::to_string(FlagValue(cmd, "port", f.port, kDefaultOnvifPort)),
                    .Name = FlagValue(cmd, "name", f.name)};
  std::string from = FlagValue(cmd, "from-discovery", f.from_discovery);
  if (!from.empty()) {
    auto files = utils::NewFileManager();
    auto cam = client::FindInDiscoveryCache(*files, from);
    // A number or URN that cannot be found in the cache ends with code 5, apart from the 2 of the
    // missing flags below.
    if (!cam) return ExitError(cam.error(), 5);
    // The cached camera wins over --host; --port only fills a port the cache lacks.
    o.Hostname = cam->Hostname;
    // With "8080" in the cache, --port 8000 has no effect; with an empty cached port it gives
    // "8000", and without the flag the port is "80".
    if (!cam->Port.empty()) o.Port = cam->Port;
    o.Path = cam->Path;
    o.URN = cam->URN;
    o.MAC = cam->MAC;
    // For the name it is the other way round than for the host: the flag wins, and the discovered
    // name only fills a gap.
    if (o.Name.empty()) o.Name = cam->Name;
  }
  // This also catches a cached camera without a host, which can occur because discovery keeps
  // cameras that have only a URN.
  if (o.Hostname.empty()) {
    return ExitError(errors::New("--host or --from-discovery is required"), 2);
  }
  std::string username = FlagValue(cmd, "username", f.username);
  if (username.empty()) return ExitError(errors::New("--username is required"), 2);
  // The password comes last among the inputs, so that nobody is asked for it, and standard input
  // is not read, when another flag is missing anyway.
  auto password = ReadSecret(FlagValue(cmd, "password", f.password),
                             FlagValue(cmd, "password-stdin", f.password_stdin), kPasswordLabel);
  if (!password) return ExitError(password.error(), 2);
  o.Password = std::move(*password);

  auto api = ApiSession::Open(opts);
  if (!api) return std::move(api).error();
  // For a single camera both outcomes end the command: a failed request returns on the next line,
  // a failed echo through the last one.
  Status echoed;
  TAMBLO_RETURN_IF_ERROR(AddOnvifCamera(*api, username, o, &echoed));
  return echoed;
}

Status RunCamerasDiscover(CLI::App& cmd, const std::vector<std::string>&,
                          const std::string& timeout_flag) {
  GlobalOptions opts = GlobalOpts();
  Duration timeout = kDefaultDiscoverTimeout;
  // The text is parsed only when the flag was given. Otherwise it is empty and
  // kDefaultDiscoverTimeout stays in force.
  if (FlagChanged(cmd, "timeout")) {
    auto d = text::ParseDuration(timeout_flag);
    if (!d) {
      return UsageErrorf("invalid argument {} for {} flag: {}", text::Quote(timeout_flag),
                         text::Quote("--timeout"), d.error());
    }
    timeout = *d;
  }
  auto api = ApiSession::Open(opts);
  if (!api) return std::move(api).error();
  bool table = opts.output != "json";

  // The daemon probes for a fixed time; the deadline only bounds how long we wait for it.
  auto [ctx, cancel] = Context().WithTimeout(timeout);
  // Filled by the callback below. Its size supplies the next number, so entries may only be added
  // at the end.
  std::vector<client::DiscoveredCamera> found;
  // The callback handles one line at a time, which lets the table show cameras while the probe is
  // still running. It returns success for lines it cannot use, so a bad line is skipped and does
  // not end the stream.
  Status streamed = api->client().DoStream(
      ctx, client::APIPath({"onvif", "discover"}), [&](std::string_view line) {
        auto d = DecodeDiscovery(line);
        // Without a host and a URN there is nothing to reach or identify the camera by, so it is
        // left out and takes no number.
        if (!d || (d->Hostname.empty() && d->URN.empty())) return OkStatus();
        // Numbers start at 1 and count accepted cameras only: if the second of three lines is
        // skipped, the others become 1 and 2. The same number is used for --from-discovery and for
        // the selection at the end.
        client::DiscoveredCamera cam{.Index = static_cast<int64_t>(found.size()) + 1,
                                     .Hostname = d->Hostname,
                                     .Port = d->Port,
                                     .Path = d->Path,
                                     .URN = d->URN,
                                     .MAC = d->MAC,
                                     .Name = d->Name};
        if (table) {
          // Printed with the first camera and to the error stream, so standard output holds
          // nothing but the cameras.
          if (found.empty()) {
            fmt::print(stderr, "Discovering ONVIF cameras (~3s)...\n");
            std::fflush(stderr);
          }
          fmt::print(stdout,
                     "[{}] {}:{}  {}\n     add: tamblo cameras add onvif --from-discovery {} "
                     "--username <user> --password-stdin\n",
                     cam.Index, cam.Hostname, cam.Port, cam.Name, cam.Index);
          // Standard output is buffered when it goes into a pipe; without the flush the cameras
          // would show up only at the end.
          std::fflush(stdout);
        }
        // Has to follow the printing, as the move empties cam.
        found.push_back(std::move(cam));
        return OkStatus();
      });
  cancel();
  // A failed stream returns before the cache is written, so the numbers of the previous run stay
  // valid.
  if (!streamed) return streamed.error();

  // Also an empty result replaces the cache, so that no stale camera can be picked by number.
  auto files = utils::NewFileManager();
  // The cache is a convenience for a later add, so failing to write it is only a warning and the
  // cameras found are still shown.
  if (auto s = client::SaveDiscoveryCache(*files, found); !s) {
    fmt::print(stderr, "Warning: failed to cache discovery results: {}\n", s.error().message());
  }

  if (!table) {
    // The first push_back turns the null into an array, so one or more cameras print as a list.
    json::Value list = nullptr;  // nothing found prints as null
    for (const auto& cam : found) list.push_back(client::ToJSON(cam));
    TAMBLO_RETURN_IF_ERROR(client::RenderJSON(stdout, list));
    return OkStatus();
  }
  if (found.empty()) {
    fmt::print(stdout, "No ONVIF cameras found.\n");
    return OkStatus();
  }
  // Only a run at a console goes on to the prompts; a terminal without an is_console function
  // counts as none. In a script the command ends here with the printed list.
  Terminal& term = ProcessTerminal();
  if (!term.is_console || !term.is_console()) return OkStatus();

  // Pushes out the camera list first, since the prompt goes to another stream and could otherwise
  // appear above it.
  std::fflush(stdout);
  fmt::print(term.err, "Add cameras [e.g. 1,3] or 'a' for all (Enter to skip): ");
  std::fflush(term.err);
  std::string answer;
  // The result can be ignored: the end of input leaves answer empty, which means the same as
  // pressing Enter, namely to add nothing.
  ReadLine(term.in, &answer);
  auto selection = ParseSelection(text::TrimSpace(answer), static_cast<int>(found.size()));
  // A mistyped selection ends the command with success, because the discovery itself worked and
  // its numbers can still be used with --from-discovery.
  if (!selection) {
    fmt::print(term.err, "Invalid selection.\n");
    return OkStatus();
  }
  if (selection->empty()) return OkStatus();
  std::vector<client::DiscoveredCamera> chosen;
  // The subtraction needs no check, since ParseSelection lets through only numbers from 1 to
  // found.size().
  for (int n : *selection) chosen.push_back(found[n - 1]);

  fmt::print(term.err, "ONVIF username: ");
  std::fflush(term.err);
  std::string username;
  ReadLine(term.in, &username);
  username = TrimLineEnd(std::move(username));
  if (username.empty()) return ExitError(errors::New("--username is required"), 2);

  fmt::print(term.err, "ONVIF password: ");
  std::fflush(term.err);
  // read_no_echo may be unset, and calling an empty function would throw, so that case becomes an
  // ordinary error.
  Result<std::string> password = term.read_no_echo
                                     ? term.read_no_echo()
                                     : Result<std::string>(errors::New("no console to read from"));
  // The Enter that ends the password is not echoed, so the cursor is moved on here, also when
  // reading failed.
  fmt::print(term.err, "\n");
  if (!password) return ExitError(password.error(), 2);

  // Each failure is printed as it comes; the command ends with the code of the first.
  TAMBLO_ASSIGN_OR_RETURN(int code, AddSelectedCameras(*api, chosen, username, *password));
  // Passes on the code without a message, because AddSelectedCameras has already printed one for
  // each failure.
  if (code != 0) return SilentExit(code);
  return OkStatus();
}

}  // namespace

// Turns the answer to the selection prompt into camera numbers from 1 to count, in the order typed
// and without repeats. With a count of 3, "3, 1,3" gives 3 and 1, "a" gives 1, 2 and 3, and an
// empty text gives an empty list. One bad entry rejects the whole answer: "1,4" is an error and
// does not select camera 1.
Result<std::vector<int>> ParseSelection(std::string_view text, int count) {
  text = text::TrimSpace(text);
  std::vector<int> out;
  if (text.empty()) return out;
  if (text == "a" || text == "A") {
    for (int i = 1; i <= count; ++i) out.push_back(i);
    return out;
  }
  // One slot more than count, so that a number can be the index itself; slot 0 is never used.
  std::vector<bool> taken(static_cast<size_t>(count) + 1, false);
  size_t start = 0;
  while (true) {
    // For "1, 3" the first round takes "1" up to the comma and moves start behind it; the second
    // finds no comma, trims the rest to "3" and ends the loop.
    size_t comma = text.find(',', start);
    std::string_view piece = text::TrimSpace(
        text.substr(start, comma == std::string_view::npos ? text.npos : comma - start));
    auto n = ParseInt64(piece);
    // The range is checked on the 64-bit value, before it serves as an index into taken and before
    // it is narrowed to int, so a huge number cannot wrap into a valid one.
    if (!n || *n < 1 || *n > count) {
      return errors::Errorf("invalid selection token {}", text::Quote(piece));
    }
    if (!taken[*n]) {
      taken[*n] = true;
      out.push_back(static_cast<int>(*n));
    }
    // Tested only after the piece was handled, because the last piece has no comma behind it.
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// Builds the client first and returns its error as it is, so a handler that holds a session also
// holds a usable client.
Result<ApiSession> ApiSession::Open(const GlobalOptions& opts) {
  // The loader is only called while the client is built.
  auto files = utils::NewFileManager();
  TAMBLO_ASSIGN_OR_RETURN(client::Client c, NewClient(*files, client::LoadToken(*files), opts));
  return ApiSession(opts, std::move(c));
}

// Looks text up in the list at list_path, with "name" as the member for a match by name. The list
// hint is handed to the client's lookup, and a failed lookup returns its error.
Status ApiSession::Resolve(std::string_view list_path, std::string_view text,
                           std::string_view list_hint, std::string* id) const {
  TAMBLO_ASSIGN_OR_RETURN(*id, client_.ResolveID(list_path, text, "name", list_hint));
  return OkStatus();
}

// The common way out for the session's plain requests. Handlers pass a null body when there is
// nothing to send and a null reply when the answer does not matter.
Status ApiSession::Send(std::string_view method, const std::string& path, const json::Value* body,
                        json::Value* reply) const {
  return client_.Do(method, path, body, reply);
}

// Checks the shape of the reply so that callers can read members without testing for an object
// first. On an error *object may already hold the unexpected reply and should not be used.
Status ApiSession::GetObject(const std::string& path, json::Value* object) const {
  TAMBLO_RETURN_IF_ERROR(Send("GET", path, nullptr, object));
  if (!object->is_object()) {
    return errors::Errorf("unexpected reply to GET {}: not a JSON object", path);
  }
  return OkStatus();
}

Status ApiSession::GetList(const std::string& path, json::Value* list) const {
  TAMBLO_RETURN_IF_ERROR(Send("GET", path, nullptr, list));
  // A null reply is accepted as an empty list and handed on as null. A single item that is not an
  // object rejects the whole reply, as in [{"id":"a"},3], so that no row is dropped unnoticed.
  bool ok = list->is_null() || list->is_array();
  if (ok && list->is_array()) {
    for (const auto& item : *list) ok = ok && item.is_object();
  }
  if (!ok) return errors::Errorf("unexpected reply to GET {}: not a JSON list of objects", path);
  return OkStatus();
}

// Hands the same path to UpdateEntity twice and leaves the change itself to edit. The shape of the
// reply is checked only when the caller asked for it.
Status ApiSession::Update(const std::string& path, const std::function<void(json::Value&)>& edit,
                          json::Value* reply) const {
  TAMBLO_RETURN_IF_ERROR(UpdateEntity(client_, path, path, edit, reply));
  if (reply != nullptr && !reply->is_object()) {
    return errors::Errorf("unexpected reply to PUT {}: not a JSON object", path);
  }
  return OkStatus();
}

void RegisterCamerasCommand(CommandTree& tree) {
  CLI::App& cameras = tree.Add(
      tree.Root(),
      {.name = "cameras", .aliases = {"camera"}, .short_text = "Manage cameras (devices)"});

  tree.Add(cameras, {.name = "list",
                     .aliases = {"ls"},
                     .short_text = "List all cameras",
                     .example = "  tamblo cameras list\n  tamblo cameras list --json",
                     .run = RunCamerasList});
  // RunCamerasGet reads args[0] without a check and depends on the ExactArgs(1) given here, as do
  // update, delete and assign.
  tree.Add(cameras,
           {.name = "get",
            .aliases = {"show"},
            .short_text = "Show a camera by ID or name",
            .example = "  tamblo cameras get \"Front Door\"\n  tamblo cameras get dev-1 --json",
            .args = ExactArgs(1),
            .run = RunCamerasGet});

  // The flag values live in shared memory because they are filled during parsing, after this
  // function has returned. The option refers to the text and the run callback holds a share of it,
  // which keeps it alive; a local variable would dangle. The other commands with flags do the
  // same.
  auto timeout = std::make_shared<std::string>();
  CLI::App& discover = tree.Add(
      cameras,
      {.name = "discover",
       .short_text = "Discover ONVIF cameras on the local network",
       .example = "  tamblo cameras discover\n  tamblo cameras discover --json --timeout 6s",
       .run = [timeout](CLI::App& cmd, const std::vector<std::string>& args) {
         return RunCamerasDiscover(cmd, args, *timeout);
       }});
  // The default text is for the help only. Without the flag the text stays empty, and
  // RunCamerasDiscover uses its own constant.
  discover
      .add_option("--timeout", *timeout,
                  "Client read deadline (the daemon runs a fixed ~3s probe and ignores this "
                  "value server-side)")
      ->type_name("DURATION")
      ->default_str("5s");

  auto update = std::make_shared<UpdateFlags>();
  CLI::App& update_cmd =
      tree.Add(cameras, {.name = "update",
                         .short_text = "Update a camera",
                         .example = "  tamblo cameras update \"Front Door\" --name \"Front Gate\"",
                         .args = ExactArgs(1),
                         .run = [update](CLI::App& cmd, const std::vector<std::string>& args) {
                           return RunCamerasUpdate(cmd, args, *update);
                         }});
  // The option names have to match the ones RunCamerasUpdate passes to FlagChanged; a renamed flag
  // would otherwise no longer be noticed there.
  update_cmd.add_option("--name", update->name, "New camera name");
  update_cmd.add_option("--url", update->url, "New stream URL");

  tree.Add(cameras, {.name = "delete",
                     .aliases = {"rm", "remove"},
                     .short_text = "Delete a camera",
                     .example = "  tamblo cameras delete \"Front Door\" --yes",
                     .args = ExactArgs(1),
                     .run = RunCamerasDelete});
  tree.Add(cameras, {.name = "assign",
                     .short_text = "Assign a camera to the current hub",
                     .args = ExactArgs(1),
                     .run = RunCamerasAssign});

  // Only groups the two kinds of add below it and has no handler of its own.
  CLI::App& add = tree.Add(
      cameras,
      {.name = "add", .aliases = {"create"}, .short_text = "Add a camera (stream or ONVIF)"});
  auto stream = std::make_shared<AddStreamFlags>();
  CLI::App& stream_cmd =
      tree.Add(add, {.name = "stream",
                     .short_text = "Add an RTSP/HTTP stream camera",
                     .example = "  tamblo cameras add stream --name \"Front Door\" --url "
                                "rtsp://10.0.0.5:554/stream",
                     .run = [stream](CLI::App& cmd, const std::vector<std::string>& args) {
                       return RunCamerasAddStream(cmd, args, *stream);
                     }});
  stream_cmd.add_option("--name", stream->name, "Camera display name (required)");
  stream_cmd.add_option("--url", stream->url, "RTSP/HTTP stream URL (required)");

  // Separate from the flags of `add stream`, although both have a --name, so each handler sees
  // only the values of its own command.
  auto onvif = std::make_shared<AddOnvifFlags>();
  CLI::App& onvif_cmd = tree.Add(
      add, {.name = "onvif",
            .short_text = "Add an ONVIF camera by connecting with credentials",
            .example = "  tamblo cameras add onvif --host 10.0.0.5 --port 80 --username admin "
                       "--password-stdin\n"
                       "  tamblo cameras add onvif --from-discovery 1 --username admin "
                       "--password-stdin",
            .run = [onvif](CLI::App& cmd, const std::vector<std::string>& args) {
              return RunCamerasAddOnvif(cmd, args, *onvif);
            }});
  onvif_cmd.add_option("--host", onvif->host, "Camera hostname/IP");
  onvif_cmd.add_option("--port", onvif->port, "ONVIF port")->default_str("80");
  onvif_cmd.add_option("--username", onvif->username, "ONVIF username (required)");
  onvif_cmd.add_option("--password", onvif->password,
                       "ONVIF password (WARNING: visible in shell history; prefer "
                       "--password-stdin)");
  onvif_cmd.add_flag("--password-stdin", onvif->password_stdin,
                     "Read the ONVIF password from stdin");
  onvif_cmd.add_option("--name", onvif->name,
                       "Camera display name (defaults to the discovered/derived name)");
  // Kept as a text since it may be a number from the last discovery or a URN; the lookup in the
  // cache sorts that out.
  onvif_cmd.add_option("--from-discovery", onvif->from_discovery,
                       "Pre-fill host/port/path from the last discover run (index or URN)");

  // Hangs the channel commands under the same `cameras` group, so it needs the reference created
  // at the top.
  RegisterCameraChannelsCommands(tree, cameras);
}

}  // namespace tamblo::cli
