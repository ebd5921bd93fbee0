// The viewer harness of the live-view tests against the cloud stand-in's signalling hub, with a
// page in the same Chromium answering in place of a hub: what the viewers report is what the
// answering page sent, relayed by the stand-in, all on 127.0.0.1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "platform/http/wsclient.h"
#include "testing/peers/cloud.h"
#include "viewer.h"

namespace tamblo::e2e {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::SizeIs;
using ::testing::StartsWith;
using testing::peers::CloudStandIn;
using namespace std::chrono_literals;
namespace http = platform::http;

class ViewerHarnessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cloud = CloudStandIn::Start();
    ASSERT_TRUE(cloud) << cloud.error();
    cloud_ = std::move(*cloud);
    auto token = cloud_->IssueAccessToken(cloud_->DemoAccount().email);
    ASSERT_TRUE(token) << token.error();
    token_ = *token;
  }

  ViewerOptions Options(const std::string& target) const {
    return {.signaling_url = cloud_->signaling_url(),
            .ca_file = cloud_->ca_file(),
            .token = token_,
            .target_peer_id = target,
            .channel_id = "7d3c2a1e-5b4f-4e8a-9c6d-2f1e0a9b8c7d",
            .watch = 2s,
            .answer_timeout = 3s};
  }

  std::unique_ptr<CloudStandIn> cloud_;
  std::string token_;
};

// Two viewers in one browser each get the answering page's canvas at its size, frames that keep
// being decoded, and a connection whose candidates and selected pair are on 127.0.0.1 only.
TEST_F(ViewerHarnessTest, ViewersDecodeTheAnsweringPagesFramesOfItsSize) {
  const std::string hub = "c0ffee00-1111-4222-8333-444455556666";
  ViewerOptions options = Options(hub);
  options.viewers = 2;
  options.peer_ids = {"viewer-a", "viewer-b"};
  options.answerer = ViewerAnswerer{.peer_id = hub, .width = 352, .height = 288};
  auto run = RunViewers(options);
  ASSERT_TRUE(run) << run.error();

  ASSERT_THAT(run->viewers, SizeIs(2));
  for (const auto& v : run->viewers) {
    SCOPED_TRACE(v.json);
    EXPECT_EQ(v.error, "");
    EXPECT_FALSE(v.refused);
    EXPECT_THAT(v.signaling_errors, IsEmpty());
    ASSERT_TRUE(v.answered_ms.has_value());
    ASSERT_TRUE(v.first_frame_ms.has_value());
    EXPECT_GE(*v.first_frame_ms, *v.answered_ms);
    EXPECT_EQ(v.video_width, 352);
    EXPECT_EQ(v.video_height, 288);
    EXPECT_TRUE(v.video_track);
    EXPECT_TRUE(v.audio_track);
    EXPECT_EQ(v.connection_state, "connected");
    EXPECT_THAT(v.connection_states, Contains(Pair(::testing::_, "connected")));
    // Decoding goes on while it watches: the samples grow.
    ASSERT_THAT(v.frames_decoded, ::testing::Not(IsEmpty()));
    EXPECT_GT(v.FramesDecoded(), v.frames_decoded.front().second);
    EXPECT_GT(v.local_candidates_sent, 0);
    EXPECT_GT(v.remote_candidates_added, 0);
    EXPECT_THAT(v.selected_local, StartsWith("127.0.0.1:"));
    EXPECT_THAT(v.selected_remote, StartsWith("127.0.0.1:"));
  }
  EXPECT_EQ(run->viewers[0].peer_id, "viewer-a");
  EXPECT_EQ(run->viewers[1].peer_id, "viewer-b");
  ASSERT_TRUE(run->answerer.has_value());
  EXPECT_THAT(run->answerer->offers,
              ::testing::UnorderedElementsAre(Pair("viewer-a", options.channel_id),
                                              Pair("viewer-b", options.channel_id)));

  // What went through the stand-in: offers with the channel, candidates on 127.0.0.1 only.
  for (const std::string peer : {"viewer-a", "viewer-b", hub.c_str()}) {
    SCOPED_TRACE(peer);
    auto records = cloud_->SignalingRecords(peer);
    ASSERT_TRUE(records) << records.error();
    int offers = 0;
    int candidates = 0;
    for (const auto& text : *records) {
      const auto r = nlohmann::json::parse(text);
      if (r.value("target", "") == "exchangeSdp") {
        ++offers;
        EXPECT_EQ(r["arguments"][0]["channelId"], options.channel_id) << text;
      }
      if (r.value("target", "") == "exchangeIceCandidate") {
        ++candidates;
        EXPECT_THAT(r["arguments"][0]["iceCandidate"]["candidate"].get<std::string>(),
                    HasSubstr(" 127.0.0.1 "))
            << text;
      }
    }
    EXPECT_EQ(offers, peer == hub ? 2 : 1);
    EXPECT_GT(candidates, 0);
  }
}

// An offer that gets no answer is reported as refused, and a viewer the hub does not let in
// reports why; none of them waits past its limit.
TEST_F(ViewerHarnessTest, OffersWithoutAnAnswerAreRefused) {
  // A peer that registers and never answers.
  http::DialOptions dial{.ca_file = cloud_->ca_file(), .connect_timeout = 20s};
  dial.headers.Add("Authorization", "Bearer " + token_);
  auto silent = http::DialWebSocket(Context(), cloud_->signaling_url(), dial);
  ASSERT_TRUE(silent) << silent.error();
  ASSERT_TRUE((*silent)->WriteText(
      "{\"protocol\":\"json\",\"version\":1}\x1e"
      "{\"type\":1,\"target\":\"registerClient\",\"arguments\":[\"silent-hub\"]}\x1e"));
  ASSERT_TRUE(cloud_->WaitForSignalingPeer("silent-hub", 20s));

  struct Case {
    const char* name;
    std::string target;
    std::string token;
    bool refused;
    const char* signaling_error;  // a substring; "" for none
    const char* error;            // a substring; "" for none
  };
  const Case cases[] = {
      {"registered but silent", "silent-hub", token_, true, "", ""},
      {"not registered", "nobody", token_, true, "peer nobody is not connected", ""},
      {"no valid token", "silent-hub", "not-a-token", false, "", "signalling socket"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ViewerOptions options = Options(c.target);
    options.token = c.token;
    auto run = RunViewers(options);
    ASSERT_TRUE(run) << run.error();
    ASSERT_THAT(run->viewers, SizeIs(1));
    const auto& v = run->viewers[0];
    SCOPED_TRACE(v.json);
    EXPECT_EQ(v.refused, c.refused);
    EXPECT_FALSE(v.answered_ms.has_value());
    EXPECT_FALSE(v.first_frame_ms.has_value());
    EXPECT_EQ(v.FramesDecoded(), 0);
    if (*c.signaling_error) {
      EXPECT_THAT(v.signaling_errors, Contains(HasSubstr(c.signaling_error)));
    } else {
      EXPECT_THAT(v.signaling_errors, IsEmpty());
    }
    if (*c.error) {
      EXPECT_THAT(v.error, HasSubstr(c.error));
    } else {
      EXPECT_EQ(v.error, "");
    }
  }
  // The silent peer got the offer addressed to it, with the channel.
  for (;;) {
    auto msg = (*silent)->Read(20s);
    ASSERT_TRUE(msg) << msg.error();
    if (msg->data.find("exchangeSdp") == std::string::npos) continue;
    EXPECT_THAT(msg->data,
                AllOf(HasSubstr("\"type\":\"offer\""),
                      HasSubstr("\"channelId\":\"7d3c2a1e-5b4f-4e8a-9c6d-2f1e0a9b8c7d\"")));
    break;
  }
}

// A run that cannot be set up fails as a whole, with the driver's reason.
TEST_F(ViewerHarnessTest, ATLSKeyTheCADoesNotVouchForFailsTheRun) {
  // Another stand-in's CA: the certificate of this one does not verify against it.
  auto other = CloudStandIn::Start();
  ASSERT_TRUE(other) << other.error();
  ViewerOptions options = Options("anyone");
  options.ca_file = (*other)->ca_file();
  auto run = RunViewers(options);
  ASSERT_FALSE(run);
  EXPECT_THAT(run.error().message(), HasSubstr("does not verify"));
}

}  // namespace
}  // namespace tamblo::e2e
