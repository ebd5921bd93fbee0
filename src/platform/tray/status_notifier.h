// Shows a Tray (tray.h) on a Linux desktop: a StatusNotifierItem on the session D-Bus with its
// menu as a com.canonical.dbusmenu object, the way desktop panels (KDE, GNOME with the
// AppIndicator extension, XFCE, ...) take icons of programs that have no window.
//
//   auto shown = platform::tray::StatusNotifier::Start(tray, {.bus_address = address,
//       .id = "tamblo", .on_state = [](auto state, const std::string& detail) { ... }});
//   ...
//   shown->Close();  // takes the icon down; the tray's model stays as it is
//
// On the bus named by bus_address (the value of DBUS_SESSION_BUS_ADDRESS; no other way of
// finding a bus is tried, so nothing is ever started to provide one) the notifier owns the name
// "org.kde.StatusNotifierItem-<pid>-1", exports the item at /StatusNotifierItem (icon as an
// ARGB32 pixmap of the tray's PNG, tooltip, ItemIsMenu, so that left and right clicks both open
// the menu) and the menu at /MenuBar, and registers the item with the bus's
// org.kde.StatusNotifierWatcher. When no watcher is there it waits for one: a watcher that
// appears later (a panel started after the program, or restarted) gets the item then. A menu
// "clicked" event reaches the item's MenuItem::Click; changes of the model are announced with
// LayoutUpdated (menu) and NewIcon/NewToolTip/NewTitle (icon), at most one of each pending.
//
// Threads: the bus is served on a thread of the notifier's own with a GLib main context of its
// own; menu clicks run there. Start and Close may be called from any thread but one of the
// notifier's callbacks (a click must not Close the notifier it came from: Quit the tray and
// Close from the loop's thread). on_state runs on the notifier's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tray/tray.h"

namespace tamblo::platform::tray {

// One entry of the exported menu, as GetLayout describes it.
struct MenuEntry {
  int32_t id = 0;           // 1 for the first item of Tray::Items, then in order; 0 is the root
  std::string type;         // "standard" or "separator"
  std::string label;        // the title with each "_" doubled (a single one marks a mnemonic)
  std::string description;  // the tooltip, as the item's "accessible-desc"
  bool enabled = true;
  bool visible = true;
  bool operator==(const MenuEntry&) const = default;
};

// The exported entries of tray's menu, top to bottom.
std::vector<MenuEntry> MenuEntries(const Tray& tray);

class StatusNotifier {
 public:
  // Where the item stands on the bus, as on_state reports it.
  enum class State {
    kShown,   // registered with the watcher: a panel shows the icon
    kNoHost,  // no watcher on the bus (yet, or any more): nothing shows the icon
    kFailed,  // the bus cannot be reached, was lost, or refused the item; detail says why
  };

  struct Options {
    std::string bus_address;  // a D-Bus address, as DBUS_SESSION_BUS_ADDRESS holds it
    std::string id;           // the item's Id: a name of the program, without blanks
    // Told of each change of State (not of repeats); may be empty.
    std::function<void(State state, const std::string& detail)> on_state;
  };

  // Starts serving tray on the bus; what happens there reaches on_state. tray must outlive the
  // notifier. Never fails at once: an address that cannot be reached is reported as kFailed.
  static std::unique_ptr<StatusNotifier> Start(Tray& tray, Options options);
  // Close.
  ~StatusNotifier();
  StatusNotifier(const StatusNotifier&) = delete;
  StatusNotifier& operator=(const StatusNotifier&) = delete;

  // Leaves the bus (the icon goes away at once), stops listening to the tray and joins the
  // notifier's thread. Later calls do nothing.
  void Close();

  class Core;

 private:
  explicit StatusNotifier(std::shared_ptr<Core> core);
  std::shared_ptr<Core> core_;
};

}  // namespace tamblo::platform::tray
