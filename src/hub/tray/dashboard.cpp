/*
 * Covers both halves of a dashboard click: getting the address from ui-url.txt and handing an
 * address to a child process. The source looks up the data folder and reads the file on each call,
 * so a rewritten file counts from the next call on. IsLocalDashboardURL sits between the two and
 * is applied by the caller, since Open passes on what it is given. Open and Close share closed_
 * and children_ under mu_, and one reaper task per child takes it off the list when it has ended.
 */
#include "hub/tray/dashboard.h"

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "base/fs.h"
#include "platform/url/url.h"

namespace tamblo::tray {
namespace {

class UIURLFile final : public DashboardURLSource {
 public:
  explicit UIURLFile(std::shared_ptr<const utils::FileManager> files) : files_(std::move(files)) {}

  Result<std::string> DashboardURL() const override {
    auto dir = files_->GetBasePath(utils::kPathTypeData);
    if (!dir) return errors::Errorf("Failed to get data path: {}", dir.error());
    auto content = fs::ReadFile((std::filesystem::path(*dir) / "ui-url.txt").string());
    if (!content) return errors::Errorf("Failed to read ui-url.txt: {}", content.error());
    std::string_view address = text::TrimSpace(*content);
    if (address.empty()) return errors::New("ui-url.txt is empty");
    return std::string(address);
  }

 private:
  std::shared_ptr<const utils::FileManager> files_;
};

}  // namespace

std::shared_ptr<DashboardURLSource> NewUIURLFile(std::shared_ptr<const utils::FileManager> files) {
  return std::make_shared<UIURLFile>(std::move(files));
}

bool IsLocalDashboardURL(std::string_view address) {
  // The cast matters where char is signed: a UTF-8 byte such as 0xc3 would be negative there and
  // fall under the 0x20 limit.
  bool unsafe_char = std::any_of(address.begin(), address.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f || c == '\\';
  });
  if (unsafe_char) return false;
  auto parsed = platform::url::Parse(address);
  if (!parsed || parsed->scheme != "http" || !parsed->opaque.empty() || parsed->user) {
    return false;
  }
  std::string host = text::ToLower(parsed->Hostname());
  return host == "127.0.0.1" || host == "localhost";
}

XdgOpenBrowser::XdgOpenBrowser(std::string program) : program_(std::move(program)) {}

XdgOpenBrowser::~XdgOpenBrowser() { Close(kBrowserCloseTimeout); }

Status XdgOpenBrowser::Open(const std::string& address) {
  namespace process = platform::process;
  // Held until the reaper task is registered, so Close either sees this child in its copy or makes
  // this call fail on closed_.
  std::lock_guard lock(mu_);
  if (closed_) return errors::New("browser opener is closed");
  process::Options options;
  options.argv = {program_, address};
  TAMBLO_ASSIGN_OR_RETURN(process::Child started, process::Start(std::move(options)));
  auto child = std::make_shared<process::Child>(std::move(started));
  children_.push_back(child);
  reapers_.Go("xdg-open-wait", [this, child] {
    (void)child->Wait();
    std::lock_guard done(mu_);
    std::erase(children_, child);
  });
  return OkStatus();
}

void XdgOpenBrowser::Close(Duration timeout) {
  std::vector<std::shared_ptr<platform::process::Child>> children;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // Waiting is done on a copy without mu_, because each reaper needs mu_ to erase its child
    // before it can finish.
    children = children_;
  }
  // One deadline for all children: with 2 s in total, a first child that takes 1.5 s leaves 0.5 s
  // for the second.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (const auto& child : children) {
    auto left = std::max(Duration::zero(), Duration(deadline - std::chrono::steady_clock::now()));
    auto waited = child->WaitFor(left);
    if (waited && !waited->has_value()) (void)child->Kill();
  }
  reapers_.Wait();
}

}  // namespace tamblo::tray
