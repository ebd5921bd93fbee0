/*
 * Keeps the tray's model behind locks and passes its changes to one listener. A change to what the
 * tray shows is stored under a mutex and reported on the calling thread after the lock is
 * released; items share the tray's ChangeNotifier, so their changes take the same route. Click
 * likewise copies the callback under the lock and runs it outside. That order lets callbacks call
 * back into the tray or the item without deadlocking on a mutex their own thread holds.
 */
#include "platform/tray/tray.h"

#include <utility>

namespace tamblo::platform::tray {

void ChangeNotifier::Set(ChangeListener fn) {
  auto shared = fn ? std::make_shared<const ChangeListener>(std::move(fn)) : nullptr;
  MutexLock lock(mu_);
  fn_ = std::move(shared);
}

// The copied pointer keeps the listener alive during the call even if Set replaces it meanwhile;
// such a call still goes to the old listener.
void ChangeNotifier::Notify(Change change) const {
  std::shared_ptr<const ChangeListener> fn;
  {
    MutexLock lock(mu_);
    fn = fn_;
  }
  if (fn) (*fn)(change);
}

MenuItem::MenuItem(std::string title, std::string tooltip, bool separator,
                   std::shared_ptr<const ChangeNotifier> changes)
    : separator_(separator),
      changes_(std::move(changes)),
      title_(std::move(title)),
      tooltip_(std::move(tooltip)) {}

void MenuItem::Changed() const {
  if (changes_) changes_->Notify(Change::kMenu);
}

std::string MenuItem::Title() const {
  std::lock_guard lock(mu_);
  return title_;
}

void MenuItem::SetTitle(std::string title) {
  {
    std::lock_guard lock(mu_);
    if (title_ == title) return;
    title_ = std::move(title);
  }
  Changed();
}

std::string MenuItem::Tooltip() const {
  std::lock_guard lock(mu_);
  return tooltip_;
}

void MenuItem::SetTooltip(std::string tooltip) {
  {
    std::lock_guard lock(mu_);
    if (tooltip_ == tooltip) return;
    tooltip_ = std::move(tooltip);
  }
  Changed();
}

bool MenuItem::Disabled() const {
  std::lock_guard lock(mu_);
  return disabled_;
}

void MenuItem::Enable() {
  {
    std::lock_guard lock(mu_);
    if (disabled_ == false) return;
    disabled_ = false;
  }
  Changed();
}

void MenuItem::Disable() {
  {
    std::lock_guard lock(mu_);
    if (disabled_ == true) return;
    disabled_ = true;
  }
  Changed();
}

void MenuItem::OnClicked(std::function<void()> fn) {
  auto shared = fn ? std::make_shared<const std::function<void()>>(std::move(fn)) : nullptr;
  std::lock_guard lock(mu_);
  on_click_ = std::move(shared);
}

// The state is checked once, under the lock: a Disable that comes after the copy does not stop
// this click, and a callback may replace itself through OnClicked while it runs.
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
  {
    std::lock_guard lock(mu_);
    icon_ = std::move(png);
  }
  // There is no comparison with the old image: setting the same bytes again notifies again, unlike
  // the setters of MenuItem.
  changes_->Notify(Change::kIcon);
}

std::vector<uint8_t> Tray::Icon() const {
  std::lock_guard lock(mu_);
  return icon_;
}

void Tray::SetTooltip(std::string tooltip) {
  {
    std::lock_guard lock(mu_);
    tooltip_ = std::move(tooltip);
  }
  changes_->Notify(Change::kIcon);
}

std::string Tray::Tooltip() const {
  std::lock_guard lock(mu_);
  return tooltip_;
}

std::shared_ptr<MenuItem> Tray::AddMenuItem(std::string title, std::string tooltip) {
  auto item = std::make_shared<MenuItem>(std::move(title), std::move(tooltip), false, changes_);
  {
    std::lock_guard lock(mu_);
    items_.push_back(item);
  }
  // Notified only after the item is in items_, so a listener that reads Items finds it.
  changes_->Notify(Change::kMenu);
  return item;
}

void Tray::AddSeparator() {
  auto item = std::make_shared<MenuItem>("", "", true, changes_);
  {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(item));
  }
  changes_->Notify(Change::kMenu);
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
  // Runs even when Quit came first; quit_ stays set, so the wait below then ends at once and
  // on_exit still follows.
  if (on_ready) on_ready();
  ready_.Set();
  quit_.Wait();
  if (on_exit) on_exit();
}

void Tray::Quit() { quit_.Set(); }

}  // namespace tamblo::platform::tray
