// The WebRTC viewers of the live-view end-to-end tests: tests/peers/viewer/viewer.mjs run by the
// node of PATH, which drives Debian's Chromium headless through playwright-core (installed by
// `npm ci --prefix tests/peers/viewer`, which tools/test runs). Each viewer registers with the
// cloud stand-in's signalling hub, offers to receive video and audio from the hub's peer ID for
// one hub profile, and reports what it got. Everything stays on 127.0.0.1.
//
//   auto token = cloud->IssueAccessToken(cloud->DemoAccount().email);
//   auto run = RunViewers({.signaling_url = cloud->signaling_url(),
//                          .ca_file = cloud->ca_file(),
//                          .token = *token,
//                          .target_peer_id = installation_id,
//                          .channel_id = profile_id,
//                          .viewers = 4});
//   for (const auto& v : run->viewers) EXPECT_GT(v.FramesDecoded(), 0) << v.json;
//
// RunViewers blocks until every viewer reported; it may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "node_driver.h"

namespace tamblo::e2e {

// A page in the viewers' browser that stands in for the hub side: it registers as peer_id and
// answers every offer with a canvas of width x height (and a tone), so that the harness can be
// tried without a hub.
struct ViewerAnswerer {
  std::string peer_id;
  std::string token;  // empty: the viewers' token
  int width = 320;
  int height = 240;
  int fps = 30;
};

struct ViewerOptions {
  std::string signaling_url;  // the signalling hub, "wss://localhost:<port>/api/hub/connect"
  // How Chromium trusts the hub's TLS: the CA file its certificate must verify against (that
  // certificate's key is then the one key trusted), or that key's base64 SHA-256 SPKI hash.
  std::string ca_file;
  std::string spki;
  std::string token;                  // the viewers' access token
  std::string target_peer_id;         // where the offers go: the hub's installation ID
  std::string channel_id;             // the hub profile to watch; empty: no "channelId"
  int viewers = 1;                    // how many, in one browser
  std::vector<std::string> peer_ids;  // theirs; empty: a random UUID each
  // How many times each viewer's page views in a row. With more than one, each view leaves its
  // connection open and the page is reloaded (after the last view, closed), as a user reloading
  // it does; every view has a random peer ID of its own (peer_ids must be empty).
  int runs = 1;
  // How long each watches after its first frame (or after giving up waiting for one).
  Duration watch = std::chrono::seconds(5);
  Duration answer_timeout = std::chrono::seconds(10);  // no answer by then: refused
  Duration first_frame_timeout = std::chrono::seconds(20);
  Duration stats_interval = std::chrono::milliseconds(500);  // framesDecoded sampled this often
  std::optional<ViewerAnswerer> answerer;
};

// What one viewer reported. Times are in milliseconds since it sent its offer.
struct ViewerResult {
  int index = 0;
  int run = 0;  // which of the page's views
  std::string peer_id;
  bool refused = false;  // no answer within the limit (or the signalling hub could not deliver)
  std::optional<int64_t> answered_ms;
  std::optional<int64_t> first_frame_ms;  // the first decoded frame
  std::string first_frame_by;             // "requestVideoFrameCallback" or "getStats"
  int video_width = 0;
  int video_height = 0;
  std::vector<std::pair<int64_t, int64_t>> frames_decoded;         // (ms, framesDecoded) samples
  std::string connection_state;                                    // at the end, e.g. "connected"
  std::vector<std::pair<int64_t, std::string>> connection_states;  // (ms, state) changes
  bool video_track = false;
  bool audio_track = false;
  std::vector<std::string> signaling_errors;  // what the signalling hub answered with "error"
  std::string error;                          // what went wrong in the viewer; empty: nothing
  int local_candidates_sent = 0;              // all on 127.0.0.1
  int remote_candidates_added = 0;
  int remote_candidates_dropped = 0;  // not host candidates on 127.0.0.1, never used
  std::string selected_local;         // the selected candidate pair, "ip:port"; empty: none
  std::string selected_remote;
  std::string answer_sdp;                     // the answer as the page applied it
  std::vector<std::string> video_stream_ids;  // the streams the video track came with
  std::string json;                           // the whole report as the driver printed it

  // The last framesDecoded sample, 0 without one.
  int64_t FramesDecoded() const {
    return frames_decoded.empty() ? 0 : frames_decoded.back().second;
  }
};

// What the answering page did.
struct AnswererReport {
  std::vector<std::pair<std::string, std::string>> offers;  // (source peer ID, channel ID)
  std::vector<std::string> signaling_errors;
  std::string json;
};

struct ViewerRun {
  // In the order of ViewerOptions::peer_ids, each viewer's views in order.
  std::vector<ViewerResult> viewers;
  std::optional<AnswererReport> answerer;
  std::string stderr_text;  // the driver's and the pages' messages
};

namespace viewer_internal {

inline int64_t Millis(Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

inline std::optional<int64_t> OptionalMillis(const nlohmann::json& j, const char* key) {
  if (!j.contains(key) || !j[key].is_number()) return std::nullopt;
  return j[key].get<int64_t>();
}

inline ViewerResult ParseViewer(const nlohmann::json& j) {
  ViewerResult r;
  r.index = j.value("index", 0);
  r.run = j.value("run", 0);
  r.peer_id = j.value("peer_id", "");
  r.refused = j.value("refused", false);
  r.answered_ms = OptionalMillis(j, "answered_ms");
  r.first_frame_ms = OptionalMillis(j, "first_frame_ms");
  if (j.contains("first_frame_by") && j["first_frame_by"].is_string()) {
    r.first_frame_by = j["first_frame_by"].get<std::string>();
  }
  r.video_width = j.value("video_width", 0);
  r.video_height = j.value("video_height", 0);
  for (const auto& s : j.value("frames_decoded", nlohmann::json::array())) {
    r.frames_decoded.emplace_back(s.at(0).get<int64_t>(), s.at(1).get<int64_t>());
  }
  r.connection_state = j.value("connection_state", "");
  for (const auto& s : j.value("connection_states", nlohmann::json::array())) {
    r.connection_states.emplace_back(s.at(0).get<int64_t>(), s.at(1).get<std::string>());
  }
  r.video_track = j.value("video_track", false);
  r.audio_track = j.value("audio_track", false);
  for (const auto& e : j.value("signaling_errors", nlohmann::json::array())) {
    r.signaling_errors.push_back(e.is_string() ? e.get<std::string>() : e.dump());
  }
  if (j.contains("error") && j["error"].is_string()) r.error = j["error"].get<std::string>();
  r.local_candidates_sent = j.value("local_candidates_sent", 0);
  r.remote_candidates_added = j.value("remote_candidates_added", 0);
  r.remote_candidates_dropped = j.value("remote_candidates_dropped", 0);
  if (j.contains("selected_pair") && j["selected_pair"].is_object()) {
    r.selected_local = j["selected_pair"].value("local", "");
    r.selected_remote = j["selected_pair"].value("remote", "");
  }
  if (j.contains("answer_sdp") && j["answer_sdp"].is_string()) {
    r.answer_sdp = j["answer_sdp"].get<std::string>();
  }
  for (const auto& id : j.value("video_stream_ids", nlohmann::json::array())) {
    if (id.is_string()) r.video_stream_ids.push_back(id.get<std::string>());
  }
  r.json = j.dump();
  return r;
}

inline AnswererReport ParseAnswerer(const nlohmann::json& j) {
  AnswererReport r;
  for (const auto& o : j.value("offers", nlohmann::json::array())) {
    const auto& channel = o.value("channel_id", nlohmann::json());
    r.offers.emplace_back(o.value("source_peer_id", ""),
                          channel.is_string() ? channel.get<std::string>() : "");
  }
  for (const auto& e : j.value("signaling_errors", nlohmann::json::array())) {
    r.signaling_errors.push_back(e.is_string() ? e.get<std::string>() : e.dump());
  }
  r.json = j.dump();
  return r;
}

}  // namespace viewer_internal

// Runs the viewers (and the answerer, when given) and returns their reports; fails when the
// driver could not run (no node, no node_modules, a TLS key that does not verify, ...) with its
// stderr, or printed something that is not the reports.
inline Result<ViewerRun> RunViewers(const ViewerOptions& options) {
  using viewer_internal::Millis;
  nlohmann::json o = {{"signaling_url", options.signaling_url},
                      {"token", options.token},
                      {"target_peer_id", options.target_peer_id},
                      {"channel_id", options.channel_id},
                      {"viewers", options.viewers},
                      {"runs", options.runs},
                      {"watch_ms", Millis(options.watch)},
                      {"answer_timeout_ms", Millis(options.answer_timeout)},
                      {"first_frame_timeout_ms", Millis(options.first_frame_timeout)},
                      {"stats_interval_ms", Millis(options.stats_interval)}};
  if (!options.ca_file.empty()) o["ca_file"] = options.ca_file;
  if (!options.spki.empty()) o["spki"] = options.spki;
  if (!options.peer_ids.empty()) o["peer_ids"] = options.peer_ids;
  if (options.answerer) {
    const auto& a = *options.answerer;
    o["answerer"] = {
        {"peer_id", a.peer_id}, {"width", a.width}, {"height", a.height}, {"fps", a.fps}};
    if (!a.token.empty()) o["answerer"]["token"] = a.token;
  }
  // The driver ends on its own limits; this one only stops a driver that hangs.
  const Duration limit =
      (options.answer_timeout * 2 + options.first_frame_timeout + options.watch) * options.runs +
      std::chrono::seconds(90);
  TAMBLO_ASSIGN_OR_RETURN(auto out, RunNodeDriver("viewer", o, limit));
  ViewerRun run{.stderr_text = out.err};
  for (const auto& j : out.lines) {
    try {
      if (j.value("role", "") == "answerer") {
        run.answerer = viewer_internal::ParseAnswerer(j);
      } else {
        run.viewers.push_back(viewer_internal::ParseViewer(j));
      }
    } catch (const nlohmann::json::exception& e) {
      return errors::Errorf("viewer driver printed {}: {}", text::Quote(j.dump()), e.what());
    }
  }
  if (static_cast<int>(run.viewers.size()) != options.viewers * options.runs) {
    return errors::Errorf("viewer driver reported {} of {} views; its stderr: {}",
                          run.viewers.size(), options.viewers * options.runs, text::Quote(out.err));
  }
  return run;
}

}  // namespace tamblo::e2e
