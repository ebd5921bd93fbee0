// The tray facility of a headless daemon: the model of a notification-area icon (image,
// tooltip) and its menu (items with title, tooltip, enabled state and a click callback;
// separators), and the loop that holds the process's main thread until Quit.
//
//   platform::tray::Tray tray;
//   tray.Run([&] { auto quit = tray.AddMenuItem("Quit", "Quit the program");
//                  quit->OnClicked([&] { tray.Quit(); }); },
//            [&] { /* after the loop */ });
//
// The model keeps what a desktop tray shows, and a click reaches an item through
// MenuItem::Click. A StatusNotifier (status_notifier.h) shows the model on a Linux desktop
// through the session bus, following its changes through the tray's change listener; without
// one (no desktop, tests) the model is all there is, and tests click items directly.
//
// Run blocks the calling thread (the main thread, in the daemon) until Quit, then runs the exit
// callback on that thread. Quit may be called from any thread, any number of times, also
// before Run: the first call ends the loop, later calls do nothing. Every other operation is
// safe from any thread as well; callbacks always run without a lock of the tray held.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/mutex.h"
#include "base/text.h"

namespace tamblo::platform::tray {

// What changed in a tray: its icon or tooltip, or the menu (an item added, or an item's title,
// tooltip or enabled state).
enum class Change { kIcon, kMenu };
using ChangeListener = std::function<void(Change)>;

// The one listener of a tray, shared with its items so that they report their own changes.
class ChangeNotifier {
 public:
  // Replaces the listener; null removes it.
  void Set(ChangeListener fn);
  // Runs the listener, if any, on the calling thread without a lock held.
  void Notify(Change change) const;

 private:
  mutable Mutex mu_;
  std::shared_ptr<const ChangeListener> fn_ GUARDED_BY(mu_);
};

// One menu entry, shared between the tray and whoever updates it.
class MenuItem {
 public:
  // changes, when given, hears of each change of the title, tooltip or enabled state.
  MenuItem(std::string title, std::string tooltip, bool separator,
           std::shared_ptr<const ChangeNotifier> changes = nullptr);
  MenuItem(const MenuItem&) = delete;
  MenuItem& operator=(const MenuItem&) = delete;

  std::string Title() const;
  // The setters report a change to the tray's listener only when the value differs.
  void SetTitle(std::string title);
  std::string Tooltip() const;
  void SetTooltip(std::string tooltip);
  bool Disabled() const;
  void Enable();
  void Disable();
  bool IsSeparator() const { return separator_; }

  // Sets what a click does, replacing an earlier callback.
  void OnClicked(std::function<void()> fn);
  // Delivers one click: runs the callback on the calling thread. A disabled item, a separator
  // or an item without callback ignores the click. Returns whether the callback ran.
  bool Click();

 private:
  // Notifies changes_ of a kMenu change, if any.
  void Changed() const;

  const bool separator_;
  const std::shared_ptr<const ChangeNotifier> changes_;
  mutable std::mutex mu_;
  std::string title_;
  std::string tooltip_;
  bool disabled_ = false;
  std::shared_ptr<const std::function<void()>> on_click_;
};

class Tray {
 public:
  Tray() = default;
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // The icon image (PNG bytes) and the icon's tooltip.
  void SetIcon(std::vector<uint8_t> png);
  std::vector<uint8_t> Icon() const;
  void SetTooltip(std::string tooltip);
  std::string Tooltip() const;

  // Sets what hears of changes to the icon, the tooltip and the menu (null: nothing); it runs
  // on the thread that made the change, without a lock of the tray held.
  void SetChangeListener(ChangeListener fn) { changes_->Set(std::move(fn)); }

  // Appends an item at the bottom of the menu and returns its handle.
  std::shared_ptr<MenuItem> AddMenuItem(std::string title, std::string tooltip);
  // Appends a separator line.
  void AddSeparator();
  // The menu from top to bottom, separators included.
  std::vector<std::shared_ptr<MenuItem>> Items() const;

  // Runs on_ready, waits until Quit, then runs on_exit, all on the calling thread; either
  // callback may be empty. Only the first call runs the loop; later calls return at once.
  void Run(const std::function<void()>& on_ready, const std::function<void()>& on_exit);
  // Ends the loop; only the first call has an effect. Safe from any thread, also from inside
  // a callback or before Run.
  void Quit();
  // True once Quit has been called.
  bool Quitting() const { return quit_.IsSet(); }
  // Waits at most timeout for on_ready to have returned; true when it has.
  bool WaitReady(Duration timeout) const { return ready_.WaitFor(timeout); }

 private:
  const std::shared_ptr<ChangeNotifier> changes_ = std::make_shared<ChangeNotifier>();
  mutable std::mutex mu_;
  std::vector<uint8_t> icon_;
  std::string tooltip_;
  std::vector<std::shared_ptr<MenuItem>> items_;
  bool ran_ = false;

  Event ready_;  // on_ready has returned
  Event quit_;   // the once-guard of Quit
};

}  // namespace tamblo::platform::tray
