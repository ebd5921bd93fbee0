// The browser drivers of the end-to-end tests: a node script tests/peers/<name>/<name>.mjs run by
// the node of PATH on playwright-core (installed by `npm ci --prefix tests/peers/<name>`, which
// tools/test runs), its options as JSON on standard input, its reports as one JSON object a line.
//
//   auto out = RunNodeDriver("viewer", options, std::chrono::minutes(2));
//   for (const auto& line : out->lines) ...
//
// RunNodeDriver blocks until the driver ends; it may be called from any thread.
#pragma once

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "platform/process/process.h"
#include "testing/peers/peers.h"

namespace tamblo::e2e {

struct NodeDriverOutput {
  std::vector<nlohmann::json> lines;  // the objects it printed, in order
  std::string err;                    // its standard error
  int code = 0;                       // its exit code
};

// Runs the driver called name with input until it ends (limit at the most) and returns what it
// printed; fails when it could not run (no node, no node_modules, ...) or ended with a code
// not in exits, with its stderr, or printed a line that is not a JSON object.
inline Result<NodeDriverOutput> RunNodeDriver(const std::string& name, const nlohmann::json& input,
                                              Duration limit, std::vector<int> exits = {0}) {
  namespace process = platform::process;
  const std::string driver = testing::peers::PeerProgram(name + "/" + name + ".mjs");
  const auto modules =
      std::filesystem::path(driver).parent_path() / "node_modules" / "playwright-core";
  if (!std::filesystem::exists(modules)) {
    return errors::Errorf("{} is missing: run npm ci --prefix tests/peers/{}", modules.string(),
                          name);
  }
  process::Options po;
  po.argv = {"node", driver};  // the input on stdin keeps secrets out of the process list
  po.input = input.dump() + "\n";
  po.env = {{"DBUS_SESSION_BUS_ADDRESS", ""}};  // the browser stays off the desktop's session bus
  TAMBLO_ASSIGN_OR_RETURN(auto out, process::Run(Context::Background(), std::move(po), limit));
  if (out.status.signal != 0 ||
      std::find(exits.begin(), exits.end(), out.status.code) == exits.end()) {
    return errors::Errorf("{} driver ended with {}; its stderr: {}", name, out.status.String(),
                          text::Quote(out.err));
  }
  NodeDriverOutput result{.err = std::move(out.err), .code = out.status.code};
  for (std::string_view rest = out.out; !rest.empty();) {
    const size_t end = rest.find('\n');
    const std::string line(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.empty()) continue;
    auto j = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (!j.is_object()) return errors::Errorf("{} driver printed {}", name, text::Quote(line));
    result.lines.push_back(std::move(j));
  }
  return result;
}

}  // namespace tamblo::e2e
