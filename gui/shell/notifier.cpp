/*
 * Shows desktop notifications through libnotify, or only logs them. desktop_notifier() hands out a
 * notifier only after libnotify is initialised and a server has answered, so callers must be ready
 * for null and may fall back to stub_notifier(). A notification's route is attached to the
 * libnotify object itself, and a click reads it from there and passes it to the OnTap callback.
 */
#include "notifier.h"

#include <libnotify/notify.h>

#include "quarvelline/base/log.h"

namespace qv::gui::shell {
namespace {

constexpr log::Target kLog("GUI_NOTIFY");

class StubNotifier final : public Notifier {
 public:
  Status<> show(const Notification& n) override {
    kLog.info("notification: {} | {} | {}", n.title, n.body, n.route.value_or("-"));
    return {};
  }
  const char* name() const override { return "stub"; }
};

class LibnotifyNotifier final : public Notifier {
 public:
  explicit LibnotifyNotifier(OnTap on_tap) : on_tap_(std::move(on_tap)) {}
  // Pairs with the notify_init in desktop_notifier, which leaves libnotify initialised only when
  // it returns a notifier.
  ~LibnotifyNotifier() override { notify_uninit(); }

  Status<> show(const Notification& n) override {
    NotifyNotification* notification = notify_notification_new(n.title.c_str(), n.body.c_str(), nullptr);
    if (n.route) {
      // The route travels with the notification; the "default" action is a click on it.
      auto* route = new std::string(*n.route);
      // The action gets `this` as its user data, so the notifier must outlive the notifications it
      // has shown.
      notify_notification_add_action(notification, "default", "Open", &LibnotifyNotifier::tapped, this, nullptr);
      g_object_set_data_full(G_OBJECT(notification), "route", route,
                             [](gpointer p) { delete static_cast<std::string*>(p); });
    }
    // The notification is kept until the service closes it, so that a click still reaches it.
    g_signal_connect(notification, "closed", G_CALLBACK(+[](NotifyNotification* self, gpointer) { g_object_unref(self); }),
                     nullptr);
    GError* error = nullptr;
    if (!notify_notification_show(notification, &error)) {
      std::string message = error ? error->message : "unknown error";
      if (error) g_error_free(error);
      // A notification that was not shown will not be closed by the service either, so the
      // reference is dropped here; the route goes with it.
      g_object_unref(notification);
      kLog.warn("The notification could not be shown: {}", message);
      return fail("The notification could not be shown: {}", message);
    }
    kLog.info("notification shown: {}", n.title);
    return {};
  }
  const char* name() const override { return "libnotify"; }

 private:
  // Runs from the event loop. The route is the string that show() attached, still owned by the
  // notification.
  static void tapped(NotifyNotification* notification, char*, gpointer self) {
    const auto* route = static_cast<const std::string*>(g_object_get_data(G_OBJECT(notification), "route"));
    auto* notifier = static_cast<LibnotifyNotifier*>(self);
    if (route && notifier->on_tap_) notifier->on_tap_(*route);
  }
  OnTap on_tap_;
};

}  // namespace

std::unique_ptr<Notifier> desktop_notifier(Notifier::OnTap on_tap) {
  if (!notify_init("Quarvelline")) return nullptr;
  // Without a service on the session bus nothing could be shown.
  GList* caps = notify_get_server_caps();
  // A null list is taken as no server answering. libnotify is shut down again here, since no
  // LibnotifyNotifier will exist to do it.
  if (!caps) {
    notify_uninit();
    return nullptr;
  }
  // Both the list and its strings belong to the caller.
  g_list_free_full(caps, g_free);
  return std::make_unique<LibnotifyNotifier>(std::move(on_tap));
}

std::unique_ptr<Notifier> stub_notifier() { return std::make_unique<StubNotifier>(); }

}  // namespace qv::gui::shell
