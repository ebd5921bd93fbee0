// A D-Bus session bus of the test's own and a tray host on it, for tests of the daemon's tray.
//
// PrivateSessionBus runs dbus-daemon with a configuration of its own: it listens on a socket in
// the test's folder only, activates no services, and is ended by its PID with the object. A
// daemon given its address as DBUS_SESSION_BUS_ADDRESS shows its tray there and nowhere else.
//
// TrayWatcher is the panel's side: it owns org.kde.StatusNotifierWatcher on the bus, records each
// RegisterStatusNotifierItem, counts the menus' LayoutUpdated signals, and reads and clicks a
// registered item's menu as a panel does. Its GLib context runs on a thread of its own; every
// method is safe from any thread.
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "platform/process/process.h"
#include "testing/testing.h"

namespace tamblo::e2e {

class PrivateSessionBus {
 public:
  // Starts dbus-daemon with its socket and configuration in dir; fails when it does not accept
  // a connection within 30 s.
  static Result<std::unique_ptr<PrivateSessionBus>> Start(const std::string& dir) {
    std::filesystem::create_directories(dir);
    const std::string socket = dir + "/bus";
    const std::string config = dir + "/bus.conf";
    testing::WriteFile(
        config,
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
        "1.0//EN\" \"http://www.freedesktop.org/standards/dbus/1.0/"
        "busconfig.dtd\">\n<busconfig>\n  <type>session</type>\n  <listen>unix:path=" +
            socket +
            "</listen>\n  <auth>EXTERNAL</auth>\n  <policy context=\"default\">\n"
            "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
            "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n"
            "  </policy>\n</busconfig>\n");
    platform::process::Options options;
    options.argv = {"dbus-daemon", "--nofork", "--nopidfile", "--config-file=" + config};
    options.env = {{"DBUS_SESSION_BUS_ADDRESS", ""}};
    auto child = platform::process::Start(options);
    if (!child) return child.error();
    std::unique_ptr<PrivateSessionBus> bus(new PrivateSessionBus(std::move(*child)));
    bus->address_ = "unix:path=" + socket;
    const bool up = testing::Eventually(
        [&] {
          GDBusConnection* c = Connect(bus->address_, nullptr);
          if (c == nullptr) return false;
          g_object_unref(c);
          return true;
        },
        std::chrono::seconds(30));
    if (!up) return errors::New("dbus-daemon accepted no connection within 30 s");
    return bus;
  }

  ~PrivateSessionBus() {
    (void)child_.Terminate();
    (void)child_.WaitFor(std::chrono::seconds(10));
  }

  const std::string& address() const { return address_; }

  // A new connection to the bus at address; null (and error set) when there is none.
  static GDBusConnection* Connect(const std::string& address, GError** error) {
    return g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, error);
  }

 private:
  explicit PrivateSessionBus(platform::process::Child child) : child_(std::move(child)) {}
  platform::process::Child child_;
  std::string address_;
};

class TrayWatcher {
 public:
  struct Registration {
    std::string sender;   // the unique bus name that registered
    std::string service;  // what it registered: its bus name (or an object path)
  };
  // One entry of a menu's layout.
  struct Entry {
    int id = 0;
    std::string type;  // "standard" when the item leaves it out
    std::string label;
    bool enabled = true;
    bool visible = true;
  };
  // What the item says of itself.
  struct Item {
    int icon_width = 0, icon_height = 0;
    size_t icon_bytes = 0;
    std::string tooltip_title;
    bool item_is_menu = false;
    std::string menu_path;
  };

  static Result<std::unique_ptr<TrayWatcher>> Start(const std::string& address) {
    GError* error = nullptr;
    GDBusConnection* connection = PrivateSessionBus::Connect(address, &error);
    if (connection == nullptr) return TakeError(error);
    std::unique_ptr<TrayWatcher> w(new TrayWatcher(connection));
    if (auto s = w->Serve(); !s) return s.error();
    return w;
  }

  ~TrayWatcher() {
    g_main_context_invoke(
        context_,
        +[](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    if (thread_.joinable()) thread_.join();
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  std::vector<Registration> Registrations() const {
    std::lock_guard lock(mu_);
    return registrations_;
  }
  // Waits at most timeout for a registration and returns the first.
  Result<Registration> WaitForRegistration(Duration timeout) const {
    if (!testing::Eventually([&] { return !Registrations().empty(); },
                             std::chrono::duration_cast<std::chrono::milliseconds>(timeout))) {
      return errors::New("no item registered");
    }
    return Registrations().front();
  }
  // The LayoutUpdated signals seen so far.
  int LayoutUpdates() const { return layout_updates_.load(); }

  Result<Item> ReadItem(const Registration& reg) const {
    auto all = Call(reg.service, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "GetAll",
                    g_variant_new("(s)", "org.kde.StatusNotifierItem"));
    if (!all) return all.error();
    GVariant* props = g_variant_get_child_value(*all, 0);
    Item item;
    if (GVariant* pixmaps = g_variant_lookup_value(props, "IconPixmap", nullptr)) {
      if (g_variant_n_children(pixmaps) > 0) {
        GVariant* first = g_variant_get_child_value(pixmaps, 0);
        GVariant* bytes = nullptr;
        g_variant_get(first, "(ii@ay)", &item.icon_width, &item.icon_height, &bytes);
        item.icon_bytes = g_variant_get_size(bytes);
        g_variant_unref(bytes);
        g_variant_unref(first);
      }
      g_variant_unref(pixmaps);
    }
    if (GVariant* tip = g_variant_lookup_value(props, "ToolTip", nullptr)) {
      const gchar* title = nullptr;
      g_variant_get_child(tip, 2, "&s", &title);
      item.tooltip_title = title;
      g_variant_unref(tip);
    }
    gboolean is_menu = FALSE;
    if (g_variant_lookup(props, "ItemIsMenu", "b", &is_menu)) item.item_is_menu = is_menu;
    const gchar* menu = nullptr;
    if (g_variant_lookup(props, "Menu", "&o", &menu)) item.menu_path = menu;
    g_variant_unref(props);
    g_variant_unref(*all);
    return item;
  }

  // The entries below the menu's root, in order.
  Result<std::vector<Entry>> Layout(const Registration& reg, const std::string& menu) const {
    auto reply = Call(reg.service, menu, "com.canonical.dbusmenu", "GetLayout",
                      g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    if (!reply) return reply.error();
    GVariant* layout = g_variant_get_child_value(*reply, 1);
    GVariant* children = g_variant_get_child_value(layout, 2);
    std::vector<Entry> out;
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      Entry e;
      GVariant* props = nullptr;
      g_variant_get(child, "(i@a{sv}av)", &e.id, &props, nullptr);
      const gchar* text = nullptr;
      e.type = g_variant_lookup(props, "type", "&s", &text) ? text : "standard";
      if (g_variant_lookup(props, "label", "&s", &text)) e.label = text;
      gboolean flag = TRUE;
      if (g_variant_lookup(props, "enabled", "b", &flag)) e.enabled = flag;
      if (g_variant_lookup(props, "visible", "b", &flag)) e.visible = flag;
      out.push_back(e);
      g_variant_unref(props);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    g_variant_unref(*reply);
    return out;
  }

  // Calls method of the menu's interface with params (consumed) and returns the reply as
  // GVariant text ("(false,)"), or the D-Bus error.
  Result<std::string> CallMenu(const Registration& reg, const std::string& menu, const char* method,
                               GVariant* params) const {
    auto reply = Call(reg.service, menu, "com.canonical.dbusmenu", method, params);
    if (!reply) return reply.error();
    gchar* text = g_variant_print(*reply, FALSE);
    std::string out = text;
    g_free(text);
    g_variant_unref(*reply);
    return out;
  }

  // Sends the "clicked" event of the entry id, as a panel does when the user picks it.
  Status Click(const Registration& reg, const std::string& menu, int id) const {
    auto reply = Call(reg.service, menu, "com.canonical.dbusmenu", "Event",
                      g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
    if (!reply) return reply.error();
    g_variant_unref(*reply);
    return OkStatus();
  }

 private:
  explicit TrayWatcher(GDBusConnection* connection)
      : connection_(connection),
        context_(g_main_context_new()),
        loop_(g_main_loop_new(context_, FALSE)) {}

  static Error TakeError(GError* error) {
    Error out = errors::New(error != nullptr ? error->message : "unknown D-Bus error");
    if (error != nullptr) g_error_free(error);
    return out;
  }

  Result<GVariant*> Call(const std::string& dest, const std::string& path, const char* iface,
                         const char* method, GVariant* params) const {
    GError* error = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(connection_, dest.c_str(), path.c_str(), iface, method, params,
                                    nullptr, G_DBUS_CALL_FLAGS_NONE, 20'000, nullptr, &error);
    if (reply == nullptr) return TakeError(error);
    return reply;
  }

  // Exports the watcher and takes its name on the watcher's own thread; returns once the name
  // is ours.
  Status Serve() {
    static constexpr const char* kXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
</node>)xml";
    GError* error = nullptr;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, &error);
    if (node == nullptr) return TakeError(error);
    thread_ = std::thread([this, node] {
      g_main_context_push_thread_default(context_);
      static const GDBusInterfaceVTable vtable = {
          +[](GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
              const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
              gpointer data) {
            auto* self = static_cast<TrayWatcher*>(data);
            if (std::string_view(method) == "RegisterStatusNotifierItem") {
              const gchar* service = nullptr;
              g_variant_get(params, "(&s)", &service);
              std::lock_guard lock(self->mu_);
              self->registrations_.push_back({sender, service});
            }
            g_dbus_method_invocation_return_value(invocation, nullptr);
          },
          +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
              GError**, gpointer data) -> GVariant* {
            auto* self = static_cast<TrayWatcher*>(data);
            std::string_view p(name);
            if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
            if (p == "ProtocolVersion") return g_variant_new_int32(0);
            GVariantBuilder items;
            g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
            std::lock_guard lock(self->mu_);
            for (const auto& r : self->registrations_) {
              g_variant_builder_add(&items, "s", r.service.c_str());
            }
            return g_variant_builder_end(&items);
          },
          nullptr,
          {}};
      g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher", node->interfaces[0],
                                        &vtable, this, nullptr, nullptr);
      g_dbus_node_info_unref(node);
      g_dbus_connection_signal_subscribe(
          connection_, nullptr, "com.canonical.dbusmenu", "LayoutUpdated", nullptr, nullptr,
          G_DBUS_SIGNAL_FLAGS_NONE,
          +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
              gpointer data) { ++static_cast<TrayWatcher*>(data)->layout_updates_; },
          this, nullptr);
      g_bus_own_name_on_connection(
          connection_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
          +[](GDBusConnection*, const gchar*, gpointer flag) {
            static_cast<std::atomic<int>*>(flag)->store(1);
          },
          +[](GDBusConnection*, const gchar*, gpointer flag) {
            static_cast<std::atomic<int>*>(flag)->store(-1);
          },
          &owned_, nullptr);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
    testing::Eventually([&] { return owned_.load() != 0; }, std::chrono::seconds(30));
    if (owned_.load() != 1) return errors::New("the watcher did not get its bus name");
    return OkStatus();
  }

  GDBusConnection* const connection_;
  GMainContext* const context_;
  GMainLoop* const loop_;
  std::thread thread_;
  std::atomic<int> owned_{0};  // the watcher's name: 1 acquired, -1 lost
  std::atomic<int> layout_updates_{0};
  mutable std::mutex mu_;
  std::vector<Registration> registrations_;
};

}  // namespace tamblo::e2e
