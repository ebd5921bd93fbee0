#include "platform/tray/tray.h"

#include <utility>

namespace tamblo::platform::tray {

MenuItem::MenuItem(std::string title, std::string tooltip, bool separator)
    : separator_(separator), title_(std::move(title)), tooltip_(std::move(tooltip)) {}

std::string MenuItem::Title() const {
  std::lock_guard lock(mu_);
  return title_;
}

void MenuItem::SetTitle(std::string title) {
  std::lock_guard lock(mu_);
  title_ = std::move(title);
}

std::string MenuItem::Tooltip() const {
  std::lock_guard lock(mu_);
  return tooltip_;
}

void MenuItem::SetTooltip(std::string tooltip) {
  std::lock_guard lock(mu_);
  tooltip_ = std::move(tooltip);
}

bool MenuItem::Disabled() const {
  std::lock_guard lock(mu_);
  return disabled_;
}

void MenuItem::Enable() {
  std::lock_guard lock(mu_);
  disabled_ = false;
}

void MenuItem::Disable() {
  std::lock_guard lock(mu_);
  disabled_ = true;
}

void MenuItem::OnClicked(std::function<void()> fn) {
  auto shared = fn ? std::make_shared<const std::function<void()>>(std::move(fn)) : nullptr;
  std::lock_guard lock(mu_);
  on_click_ = std::move(shared);
}

bool MenuItem::Click() {
  std::shared_ptr<const std::function<void()>> fn;
  {
    std::lock_guard lock(mu_);
    if (separator_ || disabled_ || !on_click_) return false;
    fn = on_click_;
  }
  (*fn)();
  return true;
}

void Tray::SetIcon(std::vector<uint8_t> png) {
  std::lock_guard lock(mu_);
  icon_ = std::move(png);
}

std::vector<uint8_t> Tray::Icon() const {
  std::lock_guard lock(mu_);
  return icon_;
}

void Tray::SetTooltip(std::string tooltip) {
  std::lock_guard lock(mu_);
  tooltip_ = std::move(tooltip);
}

std::string Tray::Tooltip() const {
  std::lock_guard lock(mu_);
  return tooltip_;
}

std::shared_ptr<MenuItem> Tray::AddMenuItem(std::string title, std::string tooltip) {
  auto item = std::make_shared<MenuItem>(std::move(title), std::move(tooltip), false);
  std::lock_guard lock(mu_);
  items_.push_back(item);
  return item;
}

void Tray::AddSeparator() {
  auto item = std::make_shared<MenuItem>("", "", true);
  std::lock_guard lock(mu_);
  items_.push_back(std::move(item));
}

std::vector<std::shared_ptr<MenuItem>> Tray::Items() const {
  std::lock_guard lock(mu_);
  return items_;
}

void Tray::Run(const std::function<void()>& on_ready, const std::function<void()>& on_exit) {
  {
    std::lock_guard lock(mu_);
    if (ran_) return;
    ran_ = true;
  }
  if (on_ready) on_ready();
  ready_.Set();
  quit_.Wait();
  if (on_exit) on_exit();
}

void Tray::Quit() { quit_.Set(); }

}  // namespace tamblo::platform::tray
