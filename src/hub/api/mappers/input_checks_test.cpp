#include "hub/api/mappers/input_checks.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "hub/models/errors.h"

namespace tamblo::api::mappers {
namespace {

// OK, or the refusal's text; a refusal must be the caller's fault.
std::string Outcome(const Status& s) {
  if (s) return "ok";
  EXPECT_TRUE(errors::Is(s.error(), models::ErrInvalidInput)) << s.error();
  return s.error().message();
}

TEST(InputChecksTest, EachKindOfValue) {
  using Check = Status (*)(std::string_view, std::string_view);
  struct Case {
    const char* name;
    Check check;
    std::string value;
    std::string want;
  };
  const std::vector<Case> cases = {
      // Names: letters of any script and emoji pass; controls, bidi and invisible marks do not.
      {"plain", CheckName, "Porch camera", "ok"},
      {"as a camera names itself", CheckName, "IPC-HDW2431T-AS_2 (Front door) #1", "ok"},
      {"other scripts", CheckName, "Caméra 入口 Кухня 📷", "ok"},
      {"at the bound", CheckName, std::string(256, 'n'), "ok"},
      {"empty", CheckName, "", "ok"},
      {"past the bound", CheckName, std::string(257, 'n'), "name: longer than 256 bytes"},
      {"NUL", CheckName, std::string("a\0b", 3), "name: contains the control character U+0000"},
      {"line feed", CheckName, "a\nb", "name: contains the control character U+000A"},
      {"escape", CheckName, "a\x1b[2Jb", "name: contains the control character U+001B"},
      {"DEL", CheckName, "a\x7f", "name: contains the control character U+007F"},
      {"C1 control", CheckName, "a\xc2\x9b", "name: contains the control character U+009B"},
      {"right-to-left override", CheckName, "cam\xe2\x80\xaegpj.exe",
       "name: contains the control character U+202E"},
      {"zero width space", CheckName, "a\xe2\x80\x8b", "name: contains the control character U+200B"},
      {"isolate", CheckName, "a\xe2\x81\xa6", "name: contains the control character U+2066"},
      {"byte order mark", CheckName, "\xef\xbb\xbf" "a", "name: contains the control character U+FEFF"},
      {"not UTF-8", CheckName, "a\xff", "name: not valid UTF-8"},
      {"truncated sequence", CheckName, "a\xe2\x80", "name: not valid UTF-8"},
      {"overlong slash", CheckName, "a\xc0\xaf", "name: not valid UTF-8"},
      {"surrogate", CheckName, "a\xed\xa0\x80", "name: not valid UTF-8"},
      // Free text may hold tabs and line breaks.
      {"address lines", CheckText, "1 Main St\nFlat 2\tRear", "ok"},
      {"address with NUL", CheckText, std::string("a\0", 2),
       "name: contains the control character U+0000"},
      {"text past the bound", CheckText, std::string(1025, 't'), "name: longer than 1024 bytes"},
      // Hosts.
      {"host name", CheckHost, "cam-1.local", "ok"},
      {"IPv4", CheckHost, "192.168.1.20", "ok"},
      {"IPv6", CheckHost, "fe80::1", "ok"},
      {"host with a space", CheckHost, "cam 1", "name: is not a host name or address"},
      {"host with a path", CheckHost, "cam/1", "name: is not a host name or address"},
      {"host with user", CheckHost, "admin@cam", "name: is not a host name or address"},
      {"host with NUL", CheckHost, std::string("cam\0", 4),
       "name: contains the control character U+0000"},
      {"host too long", CheckHost, std::string(254, 'h'), "name: longer than 253 bytes"},
      // URLs.
      {"stream URL", CheckURL, "rtsp://admin:pa%20ss@10.0.0.5:554/Streaming/Channels/101", "ok"},
      {"URL at the bound", CheckURL, "rtsp://h/" + std::string(2048 - 9, 'p'), "ok"},
      {"URL past the bound", CheckURL, "rtsp://h/" + std::string(2048 - 8, 'p'),
       "name: longer than 2048 bytes"},
      {"URL with a space", CheckURL, "rtsp://cam/live stream", "name: contains a space"},
      {"URL with a line feed", CheckURL, "rtsp://cam/\nlive",
       "name: contains the control character U+000A"},
      {"URL that does not parse", CheckURL, "rtsp://[::1/live", "name: is not a valid URL"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Outcome(c.check("name", c.value)), c.want) << c.name;
  }
}

TEST(InputChecksTest, Ports) {
  for (int64_t port : {1, 80, 554, 65535}) EXPECT_TRUE(CheckPort("port", port)) << port;
  for (int64_t port : {0, -1, 65536, 99999}) {
    EXPECT_EQ(Outcome(CheckPort("port", port)), "port: must be between 1 and 65535") << port;
  }
}

// Each record names the field that is out of bounds, nested ones by their list.
TEST(InputChecksTest, RecordsNameTheFieldRefused) {
  models::Device device;
  device.Name = "Porch";
  device.URL = "rtsp://10.0.0.5/live";
  device.DeviceType = "stream";
  device.Host = "10.0.0.5";
  device.Port = 554;
  models::Channel channel;
  channel.Name = "Channel 1";
  models::Profile profile;
  profile.Name = "Profile 1";
  profile.URL = "rtsp://10.0.0.5/live";
  profile.Transport = "udp";
  channel.Profiles = {profile};
  device.Channels = {channel};
  EXPECT_EQ(Outcome(CheckDevice(device)), "ok");

  struct Case {
    const char* name;
    std::function<void(models::Device&)> edit;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"port", [](models::Device& d) { d.Port = 99999; }, "port: must be between 1 and 65535"},
      {"url", [](models::Device& d) { d.URL = "rtsp://cam/a b"; }, "url: contains a space"},
      {"host", [](models::Device& d) { d.Host = std::string("h\0", 2); },
       "host: contains the control character U+0000"},
      {"model", [](models::Device& d) { d.Model = std::string(300, 'm'); },
       "model: longer than 256 bytes"},
      {"profile url",
       [](models::Device& d) { d.Channels[0].Profiles[0].URL = std::string(3000, 'u'); },
       "channels: profiles: url: longer than 2048 bytes"},
      {"channel name",
       [](models::Device& d) { d.Channels[0].Name = "a\xe2\x80\xae"; },
       "channels: name: contains the control character U+202E"},
  };
  for (const Case& c : cases) {
    models::Device edited = device;
    c.edit(edited);
    EXPECT_EQ(Outcome(CheckDevice(edited)), c.want) << c.name;
  }

  dtos::UserDTO user{.Name = "Ada", .Address = "1 Main St\nLondon", .Country = "UK"};
  EXPECT_EQ(Outcome(CheckUserProfile(user)), "ok");
  user.PhoneNumber = std::string(1 << 20, '1');
  EXPECT_EQ(Outcome(CheckUserProfile(user)), "phoneNumber: longer than 256 bytes");

  dtos::OnvifDeviceDTO onvif{.Name = "Cam", .Hostname = "10.0.0.7", .Port = "8000"};
  EXPECT_EQ(Outcome(CheckOnvifDevice(onvif)), "ok");
  onvif.Port = "99999";
  EXPECT_EQ(Outcome(CheckOnvifDevice(onvif)), "port: must be between 1 and 65535");
  onvif.Port = "80a";
  EXPECT_EQ(Outcome(CheckOnvifDevice(onvif)), "port: must be between 1 and 65535");
  onvif.Port = "";
  onvif.Hostname = "10.0.0.7 evil";
  EXPECT_EQ(Outcome(CheckOnvifDevice(onvif)), "hostname: is not a host name or address");
}

}  // namespace
}  // namespace tamblo::api::mappers
