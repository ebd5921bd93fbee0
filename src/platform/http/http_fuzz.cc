// Fuzz entry point: arbitrary bytes as what a client sends on one connection, through the
// server's request parser, each request into a router with representative routes (parameters,
// a catch-all, groups with middleware, a trailing-slash redirect, the no-route fallback), and
// each reply through the copy onto the Beast message that the server would send. What is sent
// must parse again as the same reply, with no field the handler did not set.
//
// The first byte splits the rest into pieces of 1 + (byte % 64) bytes, handed to the parser one
// at a time as they would arrive. After each request the next one is parsed from the bytes that
// follow (keep-alive), until the input ends, a request fails to parse or asks to close. The
// limits are small (1 KiB header, 128-byte fields, 512-byte body), so that inputs reach them.
//
// With clang (tools/fuzz): the libFuzzer binary, with the sanitizers. Built with
// -DHTTP_FUZZ_STANDALONE it has a driver of its own, for compilers without libFuzzer: each
// argument is an input file (e.g. fuzz_corpus/*), or "-random N", which runs N random edits of
// the files named before it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "platform/http/beast_internal.h"
#include "platform/http/internal.h"
#include "platform/http/router.h"

namespace {

using namespace tamblo::platform::http;
namespace bhttp = internal::bhttp;
namespace beast = internal::beast;

constexpr size_t kMaxHeaderBytes = 1024;
constexpr uint64_t kMaxBodyBytes = 512;
constexpr size_t kMaxFieldBytes = 128;

void Check(bool ok) {
  if (!ok) std::abort();
}

void EchoParams(ServerRequest& req, ServerResponse& resp) {
  std::string body = req.route();
  for (const auto& [name, value] : req.params()) {
    resp.headers().Add("X-Param-" + name, value);
    body += "\n" + name + "=" + value;
  }
  resp.Text(200, body);
}

// Every request header and query pair comes back as a reply header, so that the input decides
// the names and values that the reply copy sees.
void EchoFields(ServerRequest& req, ServerResponse& resp) {
  for (const auto& [name, value] : req.headers()) resp.headers().Add("X-" + name, value);
  for (const auto& entry : req.query().entries()) {
    for (const auto& value : entry.values) resp.headers().Add(entry.key, value);
  }
  resp.Data(200, req.Header("Content-Type"), req.body());
  if (req.Query("flush") == "1") (void)resp.Flush();
}

Router MakeRouter() {
  Router router;
  router.Use([](ServerRequest&, ServerResponse& resp, const Next& next) {
    resp.SetHeader("X-Request", "1");
    next();
  });
  router.NoRoute([](ServerRequest& req, ServerResponse& resp) {
    resp.Text(404, "no route for " + req.path());
  });
  auto api = router.Group("/api").Group("/v1");
  api.Get("/health", [](ServerRequest&, ServerResponse& resp) { resp.Text(200, "ok"); });
  api.Get("/config/", EchoParams);
  auto devices = api.Group("/devices");
  devices.Use([](ServerRequest& req, ServerResponse& resp, const Next& next) {
    if (req.Header("Authorization").empty()) return resp.Text(401, "no token");
    next();
  });
  devices.Get("", EchoParams);
  devices.Post("", EchoFields);
  devices.Get("/:id", EchoParams);
  devices.Delete("/:id", EchoParams);
  devices.Put("/:id/streams/:stream", EchoParams);
  devices.Get("/:id/snapshot/", EchoParams);
  router.Files("/snapshots", EchoParams);
  router.Get("/files/*path", EchoParams);
  router.Get("/echo", EchoFields);
  router.Post("/echo", EchoFields);
  router.Options("/echo", [](ServerRequest&, ServerResponse& resp) { resp.SetStatus(204); });
  Check(router.Err().has_value());
  return router;
}

const Router& TheRouter() {
  static const Router router = MakeRouter();
  return router;
}

bool IsRedirect(int status) { return status == 301 || status == 307; }

// Blanks at either end removed, as Beast stores field values.
std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool Framing(std::string_view name) {
  return tamblo::text::EqualsIgnoreCase(name, "Content-Length") ||
         tamblo::text::EqualsIgnoreCase(name, "Transfer-Encoding") ||
         tamblo::text::EqualsIgnoreCase(name, "Connection");
}

// The reply as the server copies it onto a Beast message, written out: each line of its header
// block is the status line, Content-Length, the Date that the copy adds, or a field the handler
// set with its value (CR and LF made spaces, outer blanks trimmed), each of those once.
void CheckReplyCopy(const ServerResponse& resp) {
  bhttp::response<bhttp::string_body> res;
  res.result(static_cast<unsigned>(resp.status()));
  if (!internal::CopyReplyHeaders(resp.headers(), res, kMaxFieldBytes)) {
    bool too_long = false;
    for (const auto& [name, value] : resp.headers()) {
      too_long |= name.size() > kMaxFieldBytes || value.size() > kMaxFieldBytes;
    }
    Check(too_long);
    return;
  }
  res.body() = resp.body();
  res.prepare_payload();
  std::ostringstream out;
  out << res;
  const std::string wire = out.str();

  size_t end = wire.find("\r\n\r\n");
  Check(end != std::string::npos && wire.substr(end + 4) == resp.body());
  std::string_view block = std::string_view(wire).substr(0, end + 2);
  std::vector<bool> sent(resp.headers().size(), false);
  bool first = true;
  while (!block.empty()) {
    size_t eol = block.find("\r\n");
    std::string_view line = block.substr(0, eol);
    block.remove_prefix(eol + 2);
    Check(line.find_first_of("\r\n") == std::string_view::npos);
    if (first) {
      Check(line.starts_with("HTTP/1.1 " + std::to_string(resp.status()) + " "));
      first = false;
      continue;
    }
    size_t colon = line.find(": ");
    Check(colon != std::string_view::npos);
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 2);
    if (tamblo::text::EqualsIgnoreCase(name, "Content-Length") &&
        value == std::to_string(resp.body().size()))
      continue;
    if (name == "Date" && !resp.headers().Has("Date")) continue;
    bool matched = false;
    for (size_t i = 0; i < sent.size() && !matched; ++i) {
      const auto& [n, v] = resp.headers().fields()[i];
      if (!sent[i] && n == name && TrimBlanks(internal::SanitizeHeaderValue(v)) == value) {
        sent[i] = matched = true;
      }
    }
    Check(matched);
  }
  for (size_t i = 0; i < sent.size(); ++i) {
    const std::string& name = resp.headers().fields()[i].first;
    Check(sent[i] == (internal::IsValidHeaderName(name) && !Framing(name)));
  }
}

// Serves one parsed request; false when the connection would end after it.
bool Serve(internal::BeastRequest& msg) {
  bool keep_alive = msg.keep_alive();
  auto req = internal::ToServerRequest(msg);
  if (!req) return false;  // the server answers 400
  ServerResponse resp;
  TheRouter().Serve(*req, resp);
  CheckReplyCopy(resp);

  if (!req->route().empty()) {
    for (const auto& [name, value] : req->params()) {
      // Parameters are whole decoded segments; only the catch-all spans several.
      if (name != "path" && name != kFilePathParam) {
        Check(!value.empty() && value.find('/') == std::string::npos);
      }
    }
  }
  if (IsRedirect(resp.status())) {
    // A redirect names a path of this server that is routed, so following it ends there.
    std::string_view location = resp.headers().Get("Location");
    Check(location.starts_with('/') && !location.starts_with("//"));
    auto again = ServerRequest::Make(req->method(), location);
    Check(again.has_value());
    ServerResponse followed;
    TheRouter().Serve(*again, followed);
    Check(!again->route().empty() && !IsRedirect(followed.status()));
  }
  return keep_alive;
}

// One connection's bytes, after the piece-size byte.
void FuzzConnection(std::string_view input, size_t piece) {
  std::string buffered;
  size_t fed = 0;
  auto feed_more = [&] {
    if (fed >= input.size()) return false;
    size_t n = std::min(piece, input.size() - fed);
    buffered.append(input.substr(fed, n));
    fed += n;
    return true;
  };
  for (;;) {
    internal::RequestParser parser(kMaxHeaderBytes, kMaxBodyBytes, kMaxFieldBytes);
    parser.eager(true);
    while (!parser.is_done()) {
      beast::error_code ec;
      size_t used = parser.put(internal::net::buffer(buffered), ec);
      buffered.erase(0, used);
      if (ec == bhttp::error::need_more || (!ec && used == 0)) {
        if (!feed_more()) return;
        continue;
      }
      if (ec) return;  // the server answers 400, 413 or 431 and closes
    }
    if (!Serve(parser.get())) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  FuzzConnection(text.substr(1), 1 + static_cast<uint8_t>(text[0]) % 64);
  return 0;
}

#ifdef HTTP_FUZZ_STANDALONE
#include "base/fuzz_standalone.h"

int main(int argc, char** argv) {
  return tamblo::fuzzing::RunFuzzStandalone(
      argc, argv, "\x07GET /echo?a=b HTTP/1.1\r\nHost: x\r\n\r\n", "\r\n:/?%&= \t0aZ");
}
#endif
