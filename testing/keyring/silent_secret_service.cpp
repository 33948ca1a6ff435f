// A Secret Service that takes every call and never answers one, as a keyring stuck behind a
// prompt nobody sees does. It owns org.freedesktop.secrets on the session bus it is started on,
// prints "ready" once it does, and then one line "call <interface>.<member>" for each call it
// swallows; it runs until it is killed.
#include <gio/gio.h>

#include <cstdio>

namespace {

GDBusMessage* swallow(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
  if (incoming == FALSE || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
  const char* interface = g_dbus_message_get_interface(message);
  const char* member = g_dbus_message_get_member(message);
  std::printf("call %s.%s\n", interface != nullptr ? interface : "", member != nullptr ? member : "");
  std::fflush(stdout);
  g_object_unref(message);  // taken, never answered
  return nullptr;
}

void acquired(GDBusConnection*, const gchar*, gpointer) {
  std::printf("ready\n");
  std::fflush(stdout);
}

void lost(GDBusConnection*, const gchar* name, gpointer loop) {
  std::fprintf(stderr, "silent_secret_service: the name %s could not be owned\n", name);
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
}

}  // namespace

int main() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    std::fprintf(stderr, "silent_secret_service: no session bus: %s\n", error != nullptr ? error->message : "?");
    return 1;
  }
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_dbus_connection_add_filter(bus, swallow, nullptr, nullptr);
  g_bus_own_name_on_connection(bus, "org.freedesktop.secrets", G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, acquired, lost, loop,
                               nullptr);
  g_main_loop_run(loop);
  return 1;
}
