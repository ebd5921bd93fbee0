/*
 * Shows a Tray in a desktop panel by serving two D-Bus objects, the item and its menu, from one
 * thread with its own GLib context. That thread connects, exports the objects, claims a bus name
 * and registers once both the name and a watcher are there. Tray changes may come from other
 * threads and become signals sent on the bus thread; the panel then asks again and is answered
 * from the tray's current state. Clicks come back as menu events and run the item's callback on
 * the bus thread. Close joins that thread before the shared state goes away.
 */
#include "platform/tray/status_notifier.h"

#include <fmt/format.h>
#include <gio/gio.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <set>
#include <utility>

#include "base/mutex.h"
#include "base/task.h"
#include "platform/tray/pixmap.h"

namespace tamblo::platform::tray {
namespace {

// The registration passes only the bus name, so the item has to sit at this path, where watchers
// look by convention.
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
// How long the watcher has to answer a registration.
constexpr int kRegisterTimeoutMs = 10'000;

// GDBus checks calls against this description before they reach the handlers, so the g_variant_get
// formats in OnMenuCall can rely on the argument types. A signature changed here needs the
// matching format string changed there, and a new property needs a branch in OnItemProperty or
// OnMenuProperty.
constexpr const char* kIntrospection = R"xml(
<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/>
      <arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/>
      <arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/>
      <arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/>
      <arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/>
      <arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/>
      <arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated">
      <arg name="revision" type="u"/>
      <arg name="parent" type="i"/>
    </signal>
    <signal name="ItemActivationRequested">
      <arg name="id" type="i"/>
      <arg name="timestamp" type="u"/>
    </signal>
  </interface>
</node>)xml";

// In a menu label a single underscore marks the access key and a doubled one shows as an
// underscore, so "save_all" is sent as "save__all".
std::string MnemonicSafe(std::string_view title) {
  std::string out;
  for (char c : title) {
    out.push_back(c);
    if (c == '_') out.push_back('_');
  }
  return out;
}

// The property names a request asked for; empty: all.
std::set<std::string> Wanted(const gchar* const* names) {
  // The names are copied, which lets callers free the array while the set lives on. A null array
  // counts as empty and so asks for everything.
  std::set<std::string> out;
  for (; names != nullptr && *names != nullptr; ++names) out.emplace(*names);
  return out;
}

// The a{sv} of one entry's properties, limited to wanted unless it is empty.
GVariant* EntryProperties(const MenuEntry& entry, const std::set<std::string>& wanted) {
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  auto add = [&](const char* name, GVariant* value) {
    if (wanted.empty() || wanted.contains(name)) {
      g_variant_builder_add(&props, "{sv}", name, value);
    } else {
      // A new GVariant has a floating reference that the builder would have taken over. An
      // unwanted value has no taker, so it is sunk and released here, or it would leak.
      g_variant_unref(g_variant_ref_sink(value));
    }
  };
  // Entry 0 is the root that holds the menu, not an item. It gets the one property that says it
  // has children and none of an item's.
  if (entry.id == 0) {
    add("children-display", g_variant_new_string("submenu"));
    return g_variant_builder_end(&props);
  }
  add("type", g_variant_new_string(entry.type.c_str()));
  // A separator has no text: even a request that names label gets none for it, and GetProperty
  // then answers with an error.
  if (entry.type != "separator") {
    add("label", g_variant_new_string(entry.label.c_str()));
    add("accessible-desc", g_variant_new_string(entry.description.c_str()));
  }
  add("enabled", g_variant_new_boolean(entry.enabled));
  add("visible", g_variant_new_boolean(entry.visible));
  return g_variant_builder_end(&props);
}

// Builds the id, properties and children of one entry. Children are wrapped in variants, as the
// type av demands, and are built with a null list of their own, which ends the recursion after one
// level. g_variant_new takes over the properties and uses up the kids builder, so neither is freed
// here.
GVariant* EntryLayout(const MenuEntry& entry, const std::set<std::string>& wanted,
                      const std::vector<MenuEntry>* children) {
  GVariantBuilder kids;
  g_variant_builder_init(&kids, G_VARIANT_TYPE("av"));
  if (children != nullptr) {
    for (const auto& child : *children) {
      g_variant_builder_add(&kids, "v", EntryLayout(child, wanted, nullptr));
    }
  }
  return g_variant_new("(i@a{sv}av)", entry.id, EntryProperties(entry, wanted), &kids);
}

const MenuEntry* FindEntry(const std::vector<MenuEntry>& entries, int32_t id) {
  for (const auto& e : entries) {
    if (e.id == id) return &e;
  }
  return nullptr;
}

}  // namespace

// Numbers the items by position from 1, since 0 is the root; separators count too. Open, a
// separator and Quit become 1, 2 and 3. Deliver turns an id back into an index by the same rule,
// so the two must change together.
std::vector<MenuEntry> MenuEntries(const Tray& tray) {
  std::vector<MenuEntry> out;
  int32_t id = 0;
  for (const auto& item : tray.Items()) {
    MenuEntry entry;
    entry.id = ++id;
    if (item->IsSeparator()) {
      entry.type = "separator";
    } else {
      entry.type = "standard";
      entry.label = MnemonicSafe(item->Title());
      entry.description = item->Tooltip();
      entry.enabled = !item->Disabled();
    }
    out.push_back(std::move(entry));
  }
  return out;
}

// The notifier's state. Members marked "bus thread" are touched only on the notifier's thread
// (inside the GLib callbacks and the thread's own body); the rest say how they are shared.
class StatusNotifier::Core {
 public:
  // name_ carries the process id, so that programs do not compete for one name: process 4321 asks
  // for org.kde.StatusNotifierItem-4321-1. Two notifiers running in one process would ask for the
  // same one.
  Core(Tray& tray, StatusNotifier::Options options)
      : tray_(tray),
        options_(std::move(options)),
        context_(g_main_context_new()),
        loop_(g_main_loop_new(context_, FALSE)),
        cancel_(g_cancellable_new()),
        name_(fmt::format("org.kde.StatusNotifierItem-{}-1", ::getpid())) {}

  // Runs after Close has joined the thread, so nothing is still iterating the context. The
  // connection is not listed here because Serve releases it on leaving.
  ~Core() {
    g_object_unref(cancel_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  // The listener holds a weak pointer, so a tray that keeps it does not keep the Core alive, and a
  // late call finds nothing to lock. The thread gets a plain this, which holds because Close joins
  // it before the owner lets go of the Core.
  void Start(const std::shared_ptr<Core>& self) {
    std::weak_ptr<Core> weak = self;
    tray_.SetChangeListener([weak](Change change) {
      if (auto core = weak.lock()) core->Post(change);
    });
    thread_ = Task::Start("tray-dbus", Context::Background(), [this](const Context&) { Serve(); });
  }

  // Stops the thread and waits for it; later calls find closed_ set and return. It belongs on a
  // thread other than the bus thread, because menu callbacks and on_state run inside Serve, and
  // Join waits for Serve to end.
  void Close() {
    {
      MutexLock lock(mu_);
      if (closed_) return;
      closed_ = true;
      // The loop may not run yet: a source that quits it is seen whenever it does.
      Attach(+[](gpointer data) -> gboolean {
        g_main_loop_quit(static_cast<Core*>(data)->loop_);
        return G_SOURCE_REMOVE;
      });
    }
    // Done without mu_, since a listener running right now may be waiting for it in Post.
    tray_.SetChangeListener(nullptr);
    // Ends a connection attempt or a registration still under way, so that Join need not wait for
    // its answer or timeout.
    g_cancellable_cancel(cancel_);
    thread_.Join();
  }

 private:
  // Runs fn(this) on the bus thread. Callers hold mu_ and have seen closed_ false (or are
  // closing), so no source is attached once the thread has drained its context.
  void Attach(GSourceFunc fn) REQUIRES(mu_) {
    // Attaching the source wakes the context if it is asleep. The context keeps its own reference,
    // so ours can go, and a callback that returns G_SOURCE_REMOVE runs just once.
    GSource* source = g_idle_source_new();
    g_source_set_callback(source, fn, this, nullptr);
    g_source_attach(source, context_);
    g_source_unref(source);
  }

  // A change of the tray from any thread: one announcement of each kind pending at a time.
  void Post(Change change) {
    std::atomic<bool>& pending = change == Change::kMenu ? menu_pending_ : icon_pending_;
    // Several changes in a row need one signal, as the panel reads the current state afterwards.
    // Ten menu changes before the bus thread gets to run leave one source and one LayoutUpdated.
    if (pending.exchange(true)) return;
    MutexLock lock(mu_);
    if (closed_) return;
    Attach(+[](gpointer data) -> gboolean {
      static_cast<Core*>(data)->Announce();
      return G_SOURCE_REMOVE;
    });
  }

  // Bus thread: the notifier's life on the bus, from connecting to leaving.
  void Serve() {
    // GDBus delivers callbacks to the context that is the thread's default when a call is made or
    // an object registered. Pushing ours first brings them to this thread, which is what lets the
    // bus-thread members go without a lock.
    g_main_context_push_thread_default(context_);
    GError* error = nullptr;
    node_ = g_dbus_node_info_new_for_xml(kIntrospection, &error);
    if (node_ == nullptr) {
      Report(State::kFailed, fmt::format("bad interface description: {}", error->message));
      g_error_free(error);
    } else {
      // Set before the call, as OnConnected clears it; the wait after the loop depends on it.
      connecting_ = true;
      g_dbus_connection_new_for_address(
          options_.bus_address.c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, cancel_, &Core::OnConnected, this);
    }
    // Runs until Close quits it, even after a failure, so the cleanup below is the one way out of
    // the thread.
    g_main_loop_run(loop_);

    // A connection still being made finishes on this context (cancelled, or made just before).
    while (connecting_) g_main_context_iteration(context_, TRUE);
    // Leave the bus: the watcher sees the item's name go and drops the icon at once.
    if (connection_ != nullptr) {
      // An id of 0 marks a step that did not happen, so a setup that stopped halfway is undone
      // just as far as it got.
      if (watch_id_ != 0) g_bus_unwatch_name(watch_id_);
      if (own_id_ != 0) g_bus_unown_name(own_id_);
      if (item_id_ != 0) g_dbus_connection_unregister_object(connection_, item_id_);
      if (menu_id_ != 0) g_dbus_connection_unregister_object(connection_, menu_id_);
      // The handler goes before the close, or our own leaving would be reported as a failure.
      if (closed_handler_ != 0) g_signal_handler_disconnect(connection_, closed_handler_);
      // Replies still queued (the one to the click on Quit, say) go out before the close.
      g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_clear_object(&connection_);
    }
    // Callbacks still queued, such as that of a cancelled registration, hold a plain pointer to
    // this Core, so they are run here while it exists.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    if (node_ != nullptr) g_dbus_node_info_unref(node_);
    g_main_context_pop_thread_default(context_);
  }

  // Bus thread: tells on_state of a new state (repeats are not told).
  void Report(State state, const std::string& detail) {
    // A failure is told again because its detail may differ from the last one.
    if (reported_ && *reported_ == state && state != State::kFailed) return;
    reported_ = state;
    if (options_.on_state) options_.on_state(state, detail);
  }

  static void OnConnected(GObject*, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<Core*>(data);
    // Cleared for success and failure alike, since Serve waits until it is false.
    self->connecting_ = false;
    GError* error = nullptr;
    GDBusConnection* connection = g_dbus_connection_new_for_address_finish(result, &error);
    if (connection == nullptr) {
      // Cancelling comes from Close and is no failure to tell anyone about.
      if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
        self->Report(State::kFailed,
                     fmt::format("cannot reach the session bus: {}", error->message));
      }
      g_error_free(error);
      return;
    }
    // The finish call handed over a reference; Serve drops it when leaving the bus.
    self->connection_ = connection;
    self->Connected();
  }

  // Bus thread: exports the objects, takes the item's name and waits for a watcher.
  void Connected() {
    // With exit-on-close set, GDBus would end the whole program when the bus goes away.
    g_dbus_connection_set_exit_on_close(connection_, FALSE);
    closed_handler_ = g_signal_connect(
        connection_, "closed",
        G_CALLBACK(+[](GDBusConnection*, gboolean, GError* error, gpointer data) {
          static_cast<Core*>(data)->Report(
              State::kFailed,
              fmt::format("the session bus closed the connection{}{}", error != nullptr ? ": " : "",
                          error != nullptr ? error->message : ""));
        }),
        this);

    static const GDBusInterfaceVTable item_vtable = {
        &Core::OnItemCall, &Core::OnItemProperty, nullptr, {}};
    static const GDBusInterfaceVTable menu_vtable = {
        &Core::OnMenuCall, &Core::OnMenuProperty, nullptr, {}};
    GError* error = nullptr;
    // Both objects are exported before the name is requested, so whoever sees the name appear
    // finds them in place. The null setter in the vtables fits the interfaces, whose properties
    // are all read-only.
    item_id_ = g_dbus_connection_register_object(
        connection_, kItemPath, g_dbus_node_info_lookup_interface(node_, kItemInterface),
        &item_vtable, this, nullptr, &error);
    if (item_id_ != 0) {
      menu_id_ = g_dbus_connection_register_object(
          connection_, kMenuPath, g_dbus_node_info_lookup_interface(node_, kMenuInterface),
          &menu_vtable, this, nullptr, &error);
    }
    // Zero if either export failed, because the second is tried only after the first succeeded;
    // error then comes from the one that failed.
    if (menu_id_ == 0) {
      Report(State::kFailed, fmt::format("cannot export the tray objects: {}", error->message));
      g_error_free(error);
      return;
    }

    // The name and the watcher turn up in no fixed order. If the name comes first, Register
    // returns early and the watcher's callback calls it again; the other way round works the same.
    own_id_ = g_bus_own_name_on_connection(
        connection_, name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, gpointer data) {
          auto* self = static_cast<Core*>(data);
          self->name_owned_ = true;
          self->Register();
        },
        +[](GDBusConnection*, const gchar* name, gpointer data) {
          auto* self = static_cast<Core*>(data);
          self->name_owned_ = false;
          self->Report(State::kFailed, fmt::format("the bus name {} is not ours", name));
        },
        this, nullptr);
    // Calls back for the present state as well as for later changes. A watcher that restarts is
    // thus seen to vanish and appear, and the item is registered anew over the same connection.
    watch_id_ = g_bus_watch_name_on_connection(
        connection_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
          auto* self = static_cast<Core*>(data);
          self->watcher_present_ = true;
          self->Register();
        },
        +[](GDBusConnection*, const gchar*, gpointer data) {
          auto* self = static_cast<Core*>(data);
          self->watcher_present_ = false;
          self->Report(State::kNoHost, "no StatusNotifierWatcher on the session bus");
        },
        this, nullptr);
  }

  // Bus thread: registers the item once both its name and a watcher are there.
  void Register() {
    if (!name_owned_ || !watcher_present_) return;
    g_dbus_connection_call(
        connection_, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
        g_variant_new("(s)", name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, kRegisterTimeoutMs,
        cancel_,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          GError* error = nullptr;
          GVariant* reply =
              g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          if (reply != nullptr) {
            g_variant_unref(reply);
            // After a lost watcher this follows kNoHost and is passed on; a second success in a
            // row is dropped by Report.
            static_cast<Core*>(data)->Report(State::kShown, "");
            return;
          }
          if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
            static_cast<Core*>(data)->Report(
                State::kFailed,
                fmt::format("the StatusNotifierWatcher refused the item: {}", error->message));
          }
          g_error_free(error);
        },
        this);
  }

  // Bus thread: announces the pending changes.
  void Announce() {
    // The flags are cleared before anything is sent, so a change arriving from now on queues a new
    // announcement and is not lost. One run takes both kinds; a second source queued for the other
    // kind then finds both flags false and sends nothing.
    const bool menu = menu_pending_.exchange(false);
    const bool icon = icon_pending_.exchange(false);
    // Until the objects are exported nobody can have read them, so there is nothing to correct:
    // the first read gets the current state.
    if (connection_ == nullptr || menu_id_ == 0) return;
    if (menu) {
      // Raised before the signal so that GetLayout, which returns the same number, matches it. It
      // starts at 1, so the first change announces 2. Parent 0 in the signal means the whole menu
      // is to be read again.
      ++revision_;
      g_dbus_connection_emit_signal(connection_, nullptr, kMenuPath, kMenuInterface,
                                    "LayoutUpdated", g_variant_new("(ui)", revision_, 0), nullptr);
    }
    if (icon) {
      // These signals carry no values and only make the panel read again. Title and tooltip come
      // from the same tray text, so a change other than kMenu sends all three.
      for (const char* signal : {"NewIcon", "NewToolTip", "NewTitle"}) {
        g_dbus_connection_emit_signal(connection_, nullptr, kItemPath, kItemInterface, signal,
                                      nullptr, nullptr);
      }
    }
  }

  // Bus thread: the icon as a(iiay), decoded again only when the tray's PNG changed.
  GVariant* IconPixmaps() {
    std::vector<uint8_t> png = tray_.Icon();
    if (png != icon_png_) {
      icon_png_ = std::move(png);
      auto decoded = PixmapFromPNG(icon_png_);
      // A PNG that fails to decode leaves an empty Pixmap beside the stored bytes, so it is not
      // tried again on the next read and the panel gets an empty list.
      icon_ = decoded ? std::move(*decoded) : Pixmap{};
    }
    GVariantBuilder pixmaps;
    g_variant_builder_init(&pixmaps, G_VARIANT_TYPE("a(iiay)"));
    if (!icon_.argb.empty()) {
      // Copies the pixels, so a later icon may replace icon_ while a reply is still on its way
      // out.
      GVariant* bytes =
          g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, icon_.argb.data(), icon_.argb.size(), 1);
      g_variant_builder_add(&pixmaps, "(ii@ay)", icon_.width, icon_.height, bytes);
    }
    return g_variant_builder_end(&pixmaps);
  }

  // With no elements to take the type from, it has to be given. Callers get a new value each time,
  // because a floating reference can be taken over only once.
  static GVariant* NoPixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

  static GVariant* OnItemProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                  const gchar* name, GError** error, gpointer data) {
    auto* self = static_cast<Core*>(data);
    const std::string_view p(name);
    if (p == "Category") return g_variant_new_string("ApplicationStatus");
    if (p == "Id") return g_variant_new_string(self->options_.id.c_str());
    if (p == "Title") return g_variant_new_string(self->tray_.Tooltip().c_str());
    if (p == "Status") return g_variant_new_string("Active");
    if (p == "WindowId") return g_variant_new_int32(0);
    if (p == "IconPixmap") return self->IconPixmaps();
    if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return NoPixmaps();
    if (p == "IconName" || p == "OverlayIconName" || p == "AttentionIconName" ||
        p == "AttentionMovieName") {
      return g_variant_new_string("");
    }
    if (p == "ToolTip") {
      return g_variant_new("(s@a(iiay)ss)", "", NoPixmaps(), self->tray_.Tooltip().c_str(), "");
    }
    if (p == "ItemIsMenu") return g_variant_new_boolean(TRUE);
    if (p == "Menu") return g_variant_new_object_path(kMenuPath);
    // GDBus turns null together with a set error into an error reply; returning null alone would
    // break its contract.
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", name);
    return nullptr;
  }

  // The item's methods: with ItemIsMenu the panel opens the menu on every click itself, so
  // there is nothing for them to do.
  static void OnItemCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                         GVariant*, GDBusMethodInvocation* invocation, gpointer) {
    // A call without results still needs its reply, or the caller would wait for its timeout.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* OnMenuProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                  const gchar* name, GError** error, gpointer) {
    const std::string_view p(name);
    if (p == "Version") return g_variant_new_uint32(3);
    if (p == "TextDirection") return g_variant_new_string("ltr");
    if (p == "Status") return g_variant_new_string("normal");
    if (p == "IconThemePath") return g_variant_new_strv(nullptr, 0);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No property %s", name);
    return nullptr;
  }

  static void UnknownItem(GDBusMethodInvocation* invocation, int32_t id) {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                          "No menu item %d", id);
  }

  // The click of an entry, when it is one: runs the item's callback on this thread.
  void Deliver(int32_t id, std::string_view event) {
    // Events other than a click need no action, and id 0, the root, has no callback to run.
    if (event != "clicked" || id <= 0) return;
    auto items = tray_.Items();
    // The list is read afresh, because an earlier click of the same group may have changed the
    // menu, and an id that was valid then may now be past the end. Id 3 is items[2].
    if (size_t(id) <= items.size()) items[id - 1]->Click();
  }

  static void OnMenuCall(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                         const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                         gpointer data) {
    auto* self = static_cast<Core*>(data);
    const std::string_view m(method);
    // One snapshot serves the whole request, so the check of an id and the answer agree even if
    // another thread changes the tray meanwhile. find returns pointers into it, valid until this
    // call ends. A branch has to answer the invocation exactly once, on its early returns too.
    const std::vector<MenuEntry> entries = MenuEntries(self->tray_);
    const MenuEntry root;  // id 0
    auto find = [&](int32_t id) { return id == 0 ? &root : FindEntry(entries, id); };

    if (m == "GetLayout") {
      gint32 parent = 0, depth = 0;
      const gchar** names = nullptr;
      g_variant_get(params, "(ii^a&s)", &parent, &depth, &names);
      const std::set<std::string> wanted = Wanted(names);
      // The ^a&s format allocates only the array; the strings still belong to params.
      g_free(names);
      const MenuEntry* entry = find(parent);
      if (entry == nullptr) return UnknownItem(invocation, parent);
      // The menu is one level deep: only the root has children, shown unless depth is 0.
      const bool kids = parent == 0 && depth != 0;
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(u@(ia{sv}av))", self->revision_,
                                    EntryLayout(*entry, wanted, kids ? &entries : nullptr)));
    } else if (m == "GetGroupProperties") {
      GVariant* ids = nullptr;
      const gchar** names = nullptr;
      g_variant_get(params, "(@ai^a&s)", &ids, &names);
      const std::set<std::string> wanted = Wanted(names);
      g_free(names);
      GVariantBuilder out;
      g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
      auto add = [&](const MenuEntry& e) {
        g_variant_builder_add(&out, "(i@a{sv})", e.id, EntryProperties(e, wanted));
      };
      gsize count = 0;
      const auto* list =
          static_cast<const gint32*>(g_variant_get_fixed_array(ids, &count, sizeof(gint32)));
      if (count == 0) {  // no ids: every item
        for (const auto& e : entries) add(e);
      }
      for (gsize i = 0; i < count; ++i) {
        // Unknown ids are left out without an error. Id 0 answers with the root, although a
        // request without ids lists only the items.
        if (const MenuEntry* e = find(list[i])) add(*e);
      }
      // Not earlier, as list points into the memory of ids.
      g_variant_unref(ids);
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&out)));
    } else if (m == "GetProperty") {
      gint32 id = 0;
      const gchar* name = nullptr;
      g_variant_get(params, "(i&s)", &id, &name);
      const MenuEntry* entry = find(id);
      if (entry == nullptr) return UnknownItem(invocation, id);
      // Asking for just the one name gives a dictionary with one entry or none. Sinking the
      // floating value makes it ours to release, and the lookup returns a reference of its own
      // that outlives props.
      GVariant* props = g_variant_ref_sink(EntryProperties(*entry, {name}));
      GVariant* value = g_variant_lookup_value(props, name, nullptr);
      g_variant_unref(props);
      if (value == nullptr) {
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                              "Menu item %d has no property %s", id, name);
        return;
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
      g_variant_unref(value);
    } else if (m == "Event") {
      gint32 id = 0;
      const gchar* event = nullptr;
      g_variant_get(params, "(i&svu)", &id, &event, nullptr, nullptr);
      if (find(id) == nullptr) return UnknownItem(invocation, id);
      // event points into params, which may go away with the invocation once the reply is sent,
      // hence the copy.
      const std::string event_id(event);
      // The reply goes first: the click may end the program (Quit).
      g_dbus_method_invocation_return_value(invocation, nullptr);
      self->Deliver(id, event_id);
    } else if (m == "EventGroup") {
      GVariantIter* events = nullptr;
      g_variant_get(params, "(a(isvu))", &events);
      std::vector<std::pair<int32_t, std::string>> valid;
      GVariantBuilder errors;
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      gint32 id = 0;
      const gchar* event = nullptr;
      while (g_variant_iter_loop(events, "(i&svu)", &id, &event, nullptr, nullptr)) {
        if (find(id) == nullptr) {
          g_variant_builder_add(&errors, "i", id);
        } else {
          // Stores a copy of the event name too, since the clicks wait until the reply is out.
          valid.emplace_back(id, event);
        }
      }
      g_variant_iter_free(events);
      // One reply covers the group: with items 1 to 3, clicks on 2 and 9 return 9 as an error and
      // deliver 2.
      g_dbus_method_invocation_return_value(invocation,
                                            g_variant_new("(@ai)", g_variant_builder_end(&errors)));
      for (const auto& [one, name] : valid) self->Deliver(one, name);
    } else if (m == "AboutToShow") {
      gint32 id = 0;
      g_variant_get(params, "(i)", &id);
      if (find(id) == nullptr) return UnknownItem(invocation, id);
      // Menu changes are announced as they happen, so opening the menu asks for no further update.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
    } else if (m == "AboutToShowGroup") {
      GVariantIter* ids = nullptr;
      g_variant_get(params, "(ai)", &ids);
      GVariantBuilder errors;
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      gint32 id = 0;
      while (g_variant_iter_loop(ids, "i", &id)) {
        if (find(id) == nullptr) g_variant_builder_add(&errors, "i", id);
      }
      g_variant_iter_free(ids);
      // The first list is empty for the same reason as in AboutToShow; the second names the ids
      // that do not exist.
      g_dbus_method_invocation_return_value(
          invocation,
          g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                        g_variant_builder_end(&errors)));
    } else {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                            "No method %s", method);
    }
  }

  // A plain reference, used by the bus thread and by Close, so the tray has to outlive the running
  // notifier.
  Tray& tray_;
  const StatusNotifier::Options options_;
  // Declared before loop_, which is built from it, as members are initialised in this order. These
  // pointers stay fixed after construction, so Post and Close read them without a lock.
  GMainContext* const context_;
  GMainLoop* const loop_;
  GCancellable* const cancel_;
  const std::string name_;  // the item's bus name
  Task thread_;

  Mutex mu_;
  // Once true it stays true, which keeps Post from attaching anything more.
  bool closed_ GUARDED_BY(mu_) = false;
  std::atomic<bool> menu_pending_{false};
  std::atomic<bool> icon_pending_{false};

  // Bus thread.
  GDBusNodeInfo* node_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  bool connecting_ = false;
  gulong closed_handler_ = 0;
  guint item_id_ = 0;
  guint menu_id_ = 0;
  guint own_id_ = 0;
  guint watch_id_ = 0;
  bool name_owned_ = false;
  bool watcher_present_ = false;
  uint32_t revision_ = 1;
  std::optional<State> reported_;
  // The PNG that icon_ was decoded from, kept to notice a change.
  std::vector<uint8_t> icon_png_;
  Pixmap icon_;
};

StatusNotifier::StatusNotifier(std::shared_ptr<Core> core) : core_(std::move(core)) {}

// Closing here makes sure the thread has ended before core_ is released.
StatusNotifier::~StatusNotifier() { Close(); }

// Returns without waiting for the connection; the outcome arrives through on_state, on the bus
// thread and possibly before this returns. Core::Start is separate from the constructor because
// its listener needs a weak pointer, which can be made only once the shared pointer exists.
std::unique_ptr<StatusNotifier> StatusNotifier::Start(Tray& tray, Options options) {
  auto core = std::make_shared<Core>(tray, std::move(options));
  core->Start(core);
  return std::unique_ptr<StatusNotifier>(new StatusNotifier(std::move(core)));
}

void StatusNotifier::Close() {
  if (core_) core_->Close();
}

}  // namespace tamblo::platform::tray
