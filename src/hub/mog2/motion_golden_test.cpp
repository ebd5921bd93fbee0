// The analyser's outputs pinned bit for bit over generated scenes: every score, box, count and
// figure of every frame folds into one digest per scene, so any change of the pipeline's results
// (or of the background model, which shapes every later frame) shows as a changed digest. Each
// scene also checks that it reaches the paths it is meant to exercise.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "hub/mog2/motion_analyzer.h"

namespace tamblo::mog2 {
namespace {

// FNV-1a over the bytes of each value.
class Digest {
 public:
  template <typename T>
  void Add(const T& value) {
    unsigned char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    for (unsigned char b : bytes) {
      hash_ ^= b;
      hash_ *= 1099511628211ULL;
    }
  }
  uint64_t Value() const { return hash_; }

 private:
  uint64_t hash_ = 14695981039346656037ULL;
};

void AddResult(Digest& d, const MotionResult& r) {
  d.Add(r.Score);
  d.Add(r.Boxes.size());
  for (const auto& b : r.Boxes) {
    d.Add(b.Left);
    d.Add(b.Top);
    d.Add(b.Right);
    d.Add(b.Bottom);
  }
  const auto& s = r.Stats;
  d.Add(s.Intensity);
  d.Add(s.Foreground);
  d.Add(s.Accepted);
  d.Add(s.Objects);
  d.Add(s.RejectedSmall);
  d.Add(s.RejectedSparse);
  d.Add(s.RejectedLighting);
  d.Add(s.GlobalReject);
  d.Add(s.GainDelta);
  d.Add(s.StructureCorr);
}

// How often each path was taken over a scene.
struct Tally {
  int moving = 0;  // frames with a positive score
  int objects = 0;
  int small = 0;
  int sparse = 0;
  int lighting = 0;
  int global = 0;
  int correlated = 0;  // frames where the global structure correlation ran
  int gain = 0;        // frames with a non-zero gain shift
};

// A fixed texture of the given size: the background of every scene.
cv::Mat Texture(cv::RNG& rng, int width, int height) {
  cv::Mat texture(height, width, CV_8UC1);
  rng.fill(texture, cv::RNG::NORMAL, 110, 25);
  cv::GaussianBlur(texture, texture, cv::Size(3, 3), 0);
  return texture;
}

// The texture with fresh sensor noise and a brightness offset, as 16-bit for further drawing.
cv::Mat Noisy(cv::RNG& rng, const cv::Mat& texture, int offset) {
  cv::Mat noise(texture.size(), CV_16SC1);
  rng.fill(noise, cv::RNG::NORMAL, 0, 4);
  cv::Mat frame;
  texture.convertTo(frame, CV_16SC1);
  frame += noise;
  frame += offset;
  return frame;
}

cv::Mat ToGrey(const cv::Mat& frame16) {
  cv::Mat out;
  frame16.convertTo(out, CV_8UC1);
  return out;
}

struct Scene {
  std::string name;
  AnalyzerConfig config;
  // Frame i of the scene; may also act on the analyser (exclusion, reset) before it is analysed.
  std::function<cv::Mat(int i, cv::RNG& rng, const cv::Mat& texture, MotionAnalyzer& analyzer)>
      frame;
  int width = 320;  // of the generated frames
  int height = 180;
  int frames = 48;
  uint64_t digest = 0;
  std::function<void(const Tally&)> check;
};

std::vector<Scene> Scenes() {
  std::vector<Scene> scenes;

  // One block crossing the texture, a second one from frame 20.
  scenes.push_back({.name = "moving",
                    .frame =
                        [](int i, cv::RNG& rng, const cv::Mat& texture, MotionAnalyzer&) {
                          cv::Mat f = ToGrey(Noisy(rng, texture, 0));
                          f(cv::Rect((i * 9) % (320 - 32), 74, 32, 32)).setTo(240);
                          if (i >= 20) f(cv::Rect(300 - (i - 20) * 7, 20 + i, 20, 28)).setTo(15);
                          return f;
                        },
                    .digest = 0x517347d437c78ae3ULL,
                    .check =
                        [](const Tally& t) {
                          EXPECT_GT(t.moving, 30);
                          EXPECT_GT(t.objects, 40);
                        }});

  // Small gain drifts, a global light change that stays, a scene cut to another texture and a
  // light change back.
  scenes.push_back({.name = "light",
                    .frame =
                        [](int i, cv::RNG& rng, const cv::Mat& texture, MotionAnalyzer&) {
                          static const cv::Mat other = [] {
                            cv::RNG r(7);
                            cv::Mat t(180, 320, CV_8UC1);
                            r.fill(t, cv::RNG::UNIFORM, 0, 256);
                            return t;
                          }();
                          int offset = 0;
                          if (i >= 4 && i < 8) offset = 6 * (i - 3);
                          if (i >= 10) offset = 70;
                          if (i >= 30) offset = 0;
                          const cv::Mat& base = (i >= 22 && i < 26) ? other : texture;
                          cv::Mat f = Noisy(rng, base, offset);
                          if (i >= 14 && i < 20) {
                            f(cv::Rect(40 + i * 4, 60, 30, 30)).setTo(250);
                          }
                          return ToGrey(f);
                        },
                    .digest = 0xac2f6699e5a9dc21ULL,
                    .check =
                        [](const Tally& t) {
                          EXPECT_GT(t.global, 0);
                          EXPECT_GT(t.correlated, t.global);
                          EXPECT_GT(t.gain, 0);
                          EXPECT_GT(t.moving, 0);
                        }});

  // Local light: a patch brightened evenly, a patch with its contrast raised (structure kept,
  // offset not uniform), small specks, a thin diagonal bar and a blob that moves.
  scenes.push_back({.name = "local",
                    .frame =
                        [](int i, cv::RNG& rng, const cv::Mat& texture, MotionAnalyzer&) {
                          cv::Mat f = Noisy(rng, texture, 0);
                          if (i >= 10) f(cv::Rect(20, 20, 60, 40)) += 50;
                          if (i >= 16) {
                            cv::Mat patch = f(cv::Rect(200, 100, 70, 50));
                            patch = (patch - 110) * 2.2 + 150;
                          }
                          if (i >= 12 && i % 3 == 0) {
                            for (int k = 0; k < 5; ++k)
                              f(cv::Rect(100 + k * 15, 150, 4, 4)).setTo(255);
                          }
                          if (i >= 20) {
                            cv::Mat g = ToGrey(f);
                            cv::line(g, cv::Point(110, 10), cv::Point(190, 90), cv::Scalar(255), 3);
                            g(cv::Rect(130 + (i - 20) * 3, 120, 24, 24)).setTo(0);
                            return g;
                          }
                          return ToGrey(f);
                        },
                    .digest = 0xac178521fe259a85ULL,
                    .check =
                        [](const Tally& t) {
                          EXPECT_GT(t.lighting, 0);
                          EXPECT_GT(t.small, 0);
                          EXPECT_GT(t.sparse, 0);
                          EXPECT_GT(t.objects, 0);
                        }});

  // Larger frames (resized on the way in), exclusion zones that change, and a reset.
  scenes.push_back({.name = "exclusion",
                    .frame =
                        [](int i, cv::RNG& rng, const cv::Mat& texture, MotionAnalyzer& analyzer) {
                          if (i == 6) {
                            const std::vector<ExclusionZone> zones{{0, 0, 4, 16}, {10, 10, 3, 2}};
                            auto mask = ExclusionMaskFromZones(zones, 16, 16, 640, 360);
                            EXPECT_TRUE(mask.has_value());
                            EXPECT_TRUE(analyzer.SetExclusionMask(*mask));
                          }
                          if (i == 30) {
                            EXPECT_TRUE(analyzer.SetExclusionMask(cv::Mat()));
                          }
                          if (i == 36) {
                            EXPECT_TRUE(analyzer.Reset());
                          }
                          cv::Mat f = ToGrey(Noisy(rng, texture, 0));
                          f(cv::Rect((i * 17) % (640 - 64), 150, 64, 64)).setTo(230);
                          f(cv::Rect(20 + i * 2, 40, 50, 40)).setTo(10);
                          return f;
                        },
                    .width = 640,
                    .height = 360,
                    .digest = 0xf09c5bceb19db3bULL,
                    .check = [](const Tally& t) { EXPECT_GT(t.objects, 30); }});

  // Other settings: a smaller analysis size, other kernels, a smaller search radius, no gain
  // compensation, a lower global threshold and a foreground ceiling.
  AnalyzerConfig other;
  other.AnalysisWidth = 160;
  other.AnalysisHeight = 120;
  other.GainCompensationEnabled = false;
  other.MaskCleanupKernelSize = 5;
  other.MaskMergeKernelSize = 7;
  other.StructureSearchRadius = 1;
  other.GlobalLightChangedRatio = 0.2;
  other.MaximumForegroundAreaRatio = 0.5;
  other.History = 60;
  scenes.push_back({.name = "settings",
                    .config = other,
                    .frame =
                        [](int i, cv::RNG& rng, const cv::Mat& texture, MotionAnalyzer&) {
                          cv::Mat f = Noisy(rng, texture, i >= 24 && i < 28 ? 45 : 0);
                          if (i >= 34 && i < 38) f(cv::Rect(0, 0, 320, 150)) += 90;
                          cv::Mat g = ToGrey(f);
                          g(cv::Rect(10 + (i * 6) % 260, 100 + (i % 5) * 4, 40, 30)).setTo(250);
                          return g;
                        },
                    .width = 320,
                    .height = 240,
                    .digest = 0xf2c19fffd64a9076ULL,
                    .check =
                        [](const Tally& t) {
                          EXPECT_GT(t.objects, 10);
                          EXPECT_GT(t.correlated, 0);
                        }});
  return scenes;
}

TEST(MotionGoldenTest, OutputsOfGeneratedScenesStayTheSame) {
  for (auto& scene : Scenes()) {
    SCOPED_TRACE(scene.name);
    auto analyzer = NewMotionAnalyzer(scene.config);
    ASSERT_TRUE(analyzer.has_value()) << analyzer.error();
    cv::RNG rng(42);
    const cv::Mat texture = Texture(rng, scene.width, scene.height);
    Digest digest;
    Tally tally;
    for (int i = 0; i < scene.frames; ++i) {
      const cv::Mat frame = scene.frame(i, rng, texture, **analyzer);
      auto r = (*analyzer)->Analyze(frame);
      ASSERT_TRUE(r.has_value()) << "frame " << i << ": " << r.error();
      AddResult(digest, *r);
      if (std::getenv("MOTION_GOLDEN_VERBOSE") != nullptr) {
        const auto& s = r->Stats;
        std::printf(
            "%s %2d score=%.4f fg=%.4f obj=%d small=%d sparse=%d light=%d global=%d "
            "gain=%.1f corr=%.3f\n",
            scene.name.c_str(), i, r->Score, s.Foreground, s.Objects, s.RejectedSmall,
            s.RejectedSparse, s.RejectedLighting, s.GlobalReject, s.GainDelta, s.StructureCorr);
      }
      if (i == 0) continue;  // a new model counts its whole first frame as foreground
      const auto& s = r->Stats;
      tally.moving += r->Score > 0 ? 1 : 0;
      tally.objects += s.Objects;
      tally.small += s.RejectedSmall;
      tally.sparse += s.RejectedSparse;
      tally.lighting += s.RejectedLighting;
      tally.global += s.GlobalReject ? 1 : 0;
      tally.correlated += s.StructureCorr != 0 ? 1 : 0;
      tally.gain += s.GainDelta != 0 ? 1 : 0;
    }
    scene.check(tally);
    EXPECT_EQ(digest.Value(), scene.digest) << std::hex << "0x" << digest.Value();
  }
}

}  // namespace
}  // namespace tamblo::mog2
