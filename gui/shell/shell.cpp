/*
 * Puts a web view into one GTK window and connects the page in it to the desktop. The constructor
 * gathers the policy sources, build() makes the parts and starts the first load, and run() stays
 * in the GTK loop until the window is destroyed. Calls of the page arrive in on_message, pass the
 * checks of handle_call and end in dispatch or key_store_call; events go back through emit.
 * Members and widgets belong to the loop's thread, and work from the runtime's thread gets there
 * through g_idle_add. The view starts in an off-screen window, and show() moves it once into the
 * real one.
 */
#include "shell.h"

#include <epoxy/gl.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>

#include <fmt/format.h>

#ifdef QV_GUI_AUTOMATION
#include "automation.h"
#endif
#include "key_store.h"
#include "notifier.h"
#include "quarvelline/base/files.h"
#include "quarvelline/base/json/value.h"
#include "quarvelline/base/log.h"
#include "quarvelline/base/random.h"
#include "quarvelline/base/text.h"
#include "quarvelline/gui/assets.h"
#include "quarvelline/gui/commands.h"
#include "quarvelline/gui/compositing.h"
#include "quarvelline/gui/engine_address.h"
#include "quarvelline/gui/link_policy.h"
#include "quarvelline/gui/scheme_responder.h"
#include "quarvelline/gui/sign_in_listener.h"
#include "quarvelline/gui/window_state.h"

const qv::gui::AssetTable& front_end_assets();

namespace qv::gui::shell {
namespace {

constexpr log::Target kWindowLog("GUI_WINDOW");
constexpr log::Target kBridgeLog("GUI_BRIDGE");
constexpr log::Target kLinksLog("GUI_LINKS");
// The key under which the window's placement is loaded and saved; changing it loses sight of
// placements already saved.
constexpr std::string_view kWindowLabel = "main";
// Used twice: as the window manager's size hint and as the lower bound for a restored size.
constexpr int kMinWidth = 960;
constexpr int kMinHeight = 640;
// The bridge script, the signal's detail and the handler's registration all take the name from
// here; if they differed, calls of the page would not arrive.
constexpr std::string_view kHandlerName = "quarvelline";
constexpr std::size_t kMaxReplyPageBytes = 64 * 1024;
constexpr std::size_t kMaxNotificationText = 4096;

// The frame declaration, before any script of every page in the main frame.
constexpr std::string_view kFrameScript =
    "Object.defineProperty(window, \"__QUARVELLINE_FRAME__\", { value: \"custom\" });"
    "Object.defineProperty(window, \"__QUARVELLINE_OS__\", { value: \"linux\" });";

// The page's side of the command bridge: __QUARVELLINE_IPC__.invoke(command, args) gives a
// promise of the command's value; listen(event, handler) gives a function that stops
// listening. Calls carry this run's token, which only this script (main frame only) knows.
constexpr std::string_view kBridgeScript = R"JS((() => {
  const token = %TOKEN%;
  const handler = window.webkit.messageHandlers.%HANDLER%;
  const post = handler.postMessage.bind(handler);
  const stringify = JSON.stringify, parse = JSON.parse;
  const listeners = new Map();
  const ipc = {
    invoke(cmd, args) {
      return post(stringify({ cmd, args: args === undefined ? null : args, token })).then((text) => {
        const reply = parse(text);
        if (reply.ok) return reply.value;
        throw new Error(reply.error);
      });
    },
    listen(event, listener) {
      let set = listeners.get(event);
      if (!set) { set = new Set(); listeners.set(event, set); }
      set.add(listener);
      return () => { set.delete(listener); };
    },
    __deliver(t, event, payload) {
      if (t !== token) return;
      const set = listeners.get(event);
      if (!set) return;
      for (const listener of [...set]) {
        try { listener({ event, payload }); } catch (e) { console.error(e); }
      }
    },
  };
  Object.defineProperty(window, "__QUARVELLINE_IPC__", { value: Object.freeze(ipc) });
})();)JS";

// A JSON string is also a JavaScript string literal, so the result, quotes included, can be put
// straight into a script.
std::string js_string(std::string_view text) {
  return json::dump(json::Value(std::string(text)));
}

// The search goes on behind the inserted text, so a replacement that contains `what` is not
// replaced again: "aXb" with X turned into XX gives "aXXb" and stops. `what` must not be empty, as
// an empty text is found at every position.
std::string replace_all(std::string text, std::string_view what, std::string_view with) {
  for (std::size_t pos = 0; (pos = text.find(what, pos)) != std::string::npos; pos += with.size()) {
    text.replace(pos, what.size(), with);
  }
  return text;
}

// Whole seconds are written as such: 2000 gives "2s", while 1500 gives "1500ms".
std::string duration_text(std::chrono::milliseconds ms) {
  if (ms.count() % 1000 == 0) return fmt::format("{}s", ms.count() / 1000);
  return fmt::format("{}ms", ms.count());
}

// The renderer the display's GL names, or nothing when the display offers no GL. Asked of a
// window of its own that is never shown: a window that has had a GL context paints through GL
// from then on, and the main window is painted by the web view alone.
std::optional<std::string> display_gl_renderer() {
  GtkWidget* probe = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // Realizing gives the probe its GdkWindow, which the GL context is made from, without putting it
  // on the screen.
  gtk_widget_realize(probe);
  GError* error = nullptr;
  GdkGLContext* context = gdk_window_create_gl_context(gtk_widget_get_window(probe), &error);
  // Clearing the context also sets the pointer to null, so a context that cannot be realized ends
  // in the same branch as one that could not be made.
  if (context && !gdk_gl_context_realize(context, &error)) g_clear_object(&context);
  if (!context) {
    kWindowLog.info("The display offers no GL: {}", error ? error->message : "no reason given");
    g_clear_error(&error);
    gtk_widget_destroy(probe);
    return std::nullopt;
  }
  // glGetString answers only for a current context. The name is copied into a std::string before
  // the context is let go, because the text belongs to GL.
  gdk_gl_context_make_current(context);
  const auto* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
  std::optional<std::string> name;
  if (renderer) name = renderer;
  gdk_gl_context_clear_current();
  g_object_unref(context);
  gtk_widget_destroy(probe);
  return name;
}

// Hands an address to the desktop's default application for its scheme. Success means that the
// launch was accepted, not that a page was loaded.
class GioOpener final : public UrlOpener {
 public:
  Status<> open(const std::string& url) override {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
      std::string message = error ? error->message : "unknown error";
      if (error) g_error_free(error);
      return fail("{}", message);
    }
    return {};
  }
};

// Writes every address it is asked to open to a file, one a line (tests).
class RecordingOpener final : public UrlOpener {
 public:
  explicit RecordingOpener(std::filesystem::path file) : file_(std::move(file)) {}
  // The whole list is written again on each call, so the file holds the addresses of this run in
  // order and replaces what an earlier run left. When a write fails, the line stays in `lines_`
  // and goes out with the next one.
  Status<> open(const std::string& url) override {
    lines_ += url + "\n";
    if (auto s = files::write_atomic(files::real_file_system(), file_, lines_); !s) return fail(s.error());
    return {};
  }

 private:
  std::filesystem::path file_;
  std::string lines_;
};

}  // namespace

// The window, its web view and the page's bridge. Callbacks get a raw pointer to the object, so it
// must not move. build() has to succeed before run() or second_instance() is called.
class Shell {
 public:
  explicit Shell(ShellOptions options);
  ~Shell();
  bool build();
  int run();
  void second_instance();

 private:
  // The parts build() makes, in its order.
  void make_notifier();
  void make_web_context();
  void make_view();
  void make_window();
  // Window.
  void restore_placement();
  void save_placement();
  void show(const char* why);
  // Sends an event to the handlers the page registered with listen().
  void emit(std::string_view event, const json::Value& payload);
  void load_internal(const std::string& url);
  // Tells the page "window-resized" when the size (or, with `always`, the state) changed.
  void tell_size(GtkWindow* window, bool always = false);
  // Bridge.
  // Answers one call of the page, at once or (a key store call) once it has settled.
  void handle_call(const std::string& text, std::function<void(std::string)> answer);
  // Settles through `answer` because the key store may take as long as the user needs to unlock
  // it; dispatch covers the commands that can be answered at once.
  void key_store_call(const CommandCall& call, std::function<void(std::string)> answer);
  Result<json::Value> dispatch(const CommandCall& call);
  Result<json::Value> start_sign_in(const json::Value& args);
  Result<json::Value> set_custom_origin(const json::Value& args);
  std::string page_origin() const;
  void load_custom_origins();

  // GTK and WebKit callbacks.
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self);
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer self);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static gboolean on_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer self);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self);
  static gboolean on_watchdog(gpointer self);
  static gboolean on_terminate_signal(gpointer self);

  // Must stay ahead of `state_`, whose initializer reads the config path from it.
  ShellOptions options_;
  Assets assets_;
  std::unique_ptr<SchemeResponder> responder_;
  // What the responder's content policy is built from. A change takes effect only when
  // `responder_` is made anew, as set_custom_origin does.
  ContentPolicySources sources_;
  std::unique_ptr<UrlOpener> opener_;
  std::unique_ptr<Notifier> notifier_;
  WindowStateStore state_;
  // Size and position follow on_configure while the window is in its normal state; the maximised,
  // full-screen and visible flags are filled in only when it is saved.
  WindowPlacement placement_;
  // Made by build() and embedded in the bridge script; calls must carry it, and events sent to the
  // page carry it as well.
  std::string token_;
  // The sign-in listeners by the port each one got. Erasing an entry destroys its listener.
  std::map<std::uint16_t, std::unique_ptr<SignInListener>> listeners_;
  // Set to null by the "destroy" handler, so a null pointer means that the window is gone.
  GtkWidget* window_ = nullptr;
  // Holds the view until the first show(), which destroys this window and sets the pointer to
  // null.
  GtkWidget* offscreen_ = nullptr;
  // The policy the view came with, kept by make_view so that show() can put it back.
  WebKitHardwareAccelerationPolicy acceleration_ = WEBKIT_HARDWARE_ACCELERATION_POLICY_ON_DEMAND;
  WebKitWebView* view_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  // This flag and the next two change only in on_window_state. They tell what the window manager
  // reported, not what was asked for.
  bool maximized_ = false;
  bool fullscreen_ = false;
  bool minimized_ = false;
  bool placement_saved_ = false;
  // No real size is -1, so the first report after the window is shown always counts as a change.
  int told_width_ = -1;
  int told_height_ = -1;
  // Ids of the SIGTERM and SIGINT sources; 0 means not installed.
  guint signal_sources_[2] = {0, 0};
#ifdef QV_GUI_AUTOMATION
  std::unique_ptr<Automation> automation_;
#endif
};

Shell::Shell(ShellOptions options)
    : options_(std::move(options)),
      assets_(front_end_assets()),
      state_(files::real_file_system(), options_.paths.config) {
  // Port 8080 is allowed in any case, and the installed engine's port is added to it when one was
  // found. The saved custom origins must be loaded before the responder is made from the sources.
  sources_.engine_ports = {8080};
  if (options_.engine_port) sources_.engine_ports.push_back(*options_.engine_port);
  sources_.identity_origins = options_.identity_origins;
  load_custom_origins();
  responder_ = std::make_unique<SchemeResponder>(assets_, sources_);
  if (options_.recorded_opener.empty()) {
    opener_ = std::make_unique<GioOpener>();
  } else {
    opener_ = std::make_unique<RecordingOpener>(options_.recorded_opener);
  }
}

// What calls into the shell or the view goes first: the automation, the listeners with their
// redirect callbacks, and the signal sources. The widgets follow, and the web context comes last.
// The window is usually gone already, because its destruction is what ends run().
Shell::~Shell() {
#ifdef QV_GUI_AUTOMATION
  automation_.reset();
#endif
  listeners_.clear();
  for (const guint id : signal_sources_) {
    if (id) g_source_remove(id);
  }
  // Still set only when the window was never shown; the view inside is destroyed with it.
  if (offscreen_) gtk_widget_destroy(offscreen_);
  if (window_) gtk_widget_destroy(window_);
  if (context_) g_object_unref(context_);
}

void Shell::load_custom_origins() {
  auto text = files::read_all(files::real_file_system(), options_.paths.config / "engine-origins.json", 64 * 1024);
  if (!text) return;
  auto value = json::parse_value(*text);
  if (!value || !value->is_array()) {
    kWindowLog.warn("The saved engine origins are damaged; none is allowed");
    return;
  }
  sources_.custom_engine_origins.clear();
  for (const auto& origin : value->as_array()) {
    if (origin.is_string()) sources_.custom_engine_origins.push_back(origin.as_string());
  }
}

// The steps depend on each other: the token goes into a script that make_view adds, the view needs
// the context, and the window takes in the view. On false the caller must drop the shell instead
// of running it.
bool Shell::build() {
  auto random = SystemRandom::instance();
  if (!random) {
    kWindowLog.error("No random source for the bridge token: {}", random.error().message());
    return false;
  }
  // Two 64-bit numbers as 32 hex digits, padded with zeros, so that 255 becomes 00000000000000ff
  // and the length never varies.
  token_ = fmt::format("{:016x}{:016x}", (*random)->next_u64(), (*random)->next_u64());

  make_notifier();
  make_web_context();
  make_view();
  make_window();

#ifdef QV_GUI_AUTOMATION
  // Comes after the view and the context exist, since the hook works on both. A socket that was
  // asked for but cannot be opened fails the whole start.
  if (!options_.automation_socket.empty()) {
    auto automation = Automation::start(options_.automation_socket, view_, context_, *options_.runtime);
    if (!automation) {
      kWindowLog.error("The automation socket could not be opened: {}", automation.error().message());
      return false;
    }
    automation_ = std::move(*automation);
  }
#endif
  // GLib runs these callbacks from the main loop and not inside the signal handler, so
  // on_terminate_signal may use GTK.
  signal_sources_[0] = g_unix_signal_add(SIGTERM, &Shell::on_terminate_signal, this);
  signal_sources_[1] = g_unix_signal_add(SIGINT, &Shell::on_terminate_signal, this);
  // The backstop for a page that never asks for its window, for instance because its scripts
  // failed.
  g_timeout_add(static_cast<guint>(options_.show_watchdog.count()), &Shell::on_watchdog, this);
  const std::string start = fmt::format("{}{}", kAppOrigin, options_.start_path);
  kWindowLog.info("Loading {} (notifications: {})", start, notifier_->name());
  // Loading comes last, when the scheme, the scripts, the message handler and the view's signals
  // are all in place.
  webkit_web_view_load_uri(view_, start.c_str());
  return true;
}

// The desktop's notification service, or a stub that only logs when none answers (or when the
// options ask for one).
void Shell::make_notifier() {
  // Leaves `notifier_` set on every path, which build() and dispatch rely on when they use it
  // without a check.
  if (options_.stub_notifications) {
    notifier_ = stub_notifier();
  } else {
    notifier_ = desktop_notifier([this](const std::string& route) {
      // A click on a notification: bring the window back, then tell the page where to go.
      gtk_window_deiconify(GTK_WINDOW(window_));
      // Does nothing when the window is visible already; the calls around it cover a minimised
      // window and one behind others.
      show("a notification was clicked");
      gtk_window_present(GTK_WINDOW(window_));
      json::Object extra;
      extra.set("route", route);
      json::Object payload;
      payload.set("actionTypeId", "tap");
      payload.set("extra", json::Value(std::move(extra)));
      // For the route "/chats/7" the page receives
      // {"actionTypeId":"tap","extra":{"route":"/chats/7"}}.
      emit("notification-action", json::Value(std::move(payload)));
    });
    if (!notifier_) {
      kWindowLog.warn("No notification service answers on the session bus; notifications are only logged");
      notifier_ = stub_notifier();
    }
  }
}

// The web context: the view's own profile, the page's language and the app's scheme.
void Shell::make_web_context() {
  // The web view's data (local storage among it) lives in a profile of its own.
  const auto data = options_.paths.data / "webview";
  const auto cache = options_.paths.cache / "webview";
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  context_ = webkit_web_context_new_with_website_data_manager(manager);
  // The context holds a reference of its own to the manager.
  g_object_unref(manager);
  // The page's language is the user's locale as the shell found it, not whatever locale the
  // web view's process would make of its own environment.
  const char* languages[] = {options_.page_language.c_str(), nullptr};
  webkit_web_context_set_preferred_languages(context_, languages);
  // The scheme must be known before the first load, as every address of the front end is answered
  // by on_scheme_request.
  webkit_web_context_register_uri_scheme(context_, std::string(kAppScheme).c_str(), &Shell::on_scheme_request, this,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  // Secure lets pages of the scheme count as a secure context, which some web interfaces demand;
  // the CORS entry below lets cross-origin requests be made to the scheme.
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAppScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kAppScheme).c_str());
}

// The view with the page's scripts (the frame, the engine's address, the identity settings and
// the bridge), its settings and its signals.
void Shell::make_view() {
  content_ = webkit_user_content_manager_new();
  const auto add_script = [&](const std::string& source) {
    // Injected into the top frame only and at the start of the document. A sub-frame therefore
    // never sees the token, and the page's own scripts find the bridge ready.
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_, script);
    webkit_user_script_unref(script);
  };
  add_script(std::string(kFrameScript));
  // Without an installed engine port the script is left out, and the page gets no address from the
  // shell.
  if (options_.engine_port) add_script(engine_address_script(*options_.engine_port));
  if (!options_.identity_script.empty()) add_script(options_.identity_script);
  // The token is put in as a quoted literal, the handler's name bare, because it stands as a
  // property name after a dot. The token has only hex digits, so the second replacement cannot hit
  // anything inside it.
  add_script(replace_all(replace_all(std::string(kBridgeScript), "%TOKEN%", js_string(token_)), "%HANDLER%",
                         kHandlerName));
  // Connected before the handler is registered, so that no message can arrive without a receiver.
  g_signal_connect(content_, (std::string("script-message-with-reply-received::") + std::string(kHandlerName)).c_str(),
                   G_CALLBACK(&Shell::on_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, std::string(kHandlerName).c_str(),
                                                                          nullptr);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content_,
                                       nullptr));
  // The view keeps its own reference, so `content_` stays valid as long as the view does.
  g_object_unref(content_);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // Drawn in software while it lives off screen: a composited view moved into the window
  // would stay blank until its page changed. (Without a GPU it stays so: see show().)
  acceleration_ = webkit_settings_get_hardware_acceleration_policy(settings);
  // The view's own policy has to be read before this line overwrites it.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, options_.console_to_stdout ? TRUE : FALSE);
  // Links that leave the app pass through "decide-policy" or "create"; both apply the link rules
  // and send what is allowed outside to `opener_`.
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&Shell::on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(&Shell::on_create), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&Shell::on_load_changed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&Shell::on_process_terminated), this);
}

// The main window, hidden, with its size hints, signals and saved placement; the view waits in
// an off-screen window of the same size until the window is shown.
void Shell::make_window() {
  // Relies on make_view having run, because the view is put into the off-screen window here.
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), "Quarvelline");
  gtk_window_set_role(GTK_WINDOW(window_), "main");
  GdkGeometry hints{};
  hints.min_width = kMinWidth;
  hints.min_height = kMinHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
  // Until the window is shown the view lives in an off-screen window: a view that is not
  // mapped runs no animation frames, and the page shows the window from its first one.
  offscreen_ = gtk_offscreen_window_new();
  gtk_container_add(GTK_CONTAINER(offscreen_), GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(&Shell::on_delete), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(&Shell::on_configure), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(&Shell::on_window_state), this);
  // The one place that ends gtk_main. Closing by the user and a termination signal both lead here
  // through the window's destruction.
  g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     static_cast<Shell*>(self)->window_ = nullptr;
                     gtk_main_quit();
                   }),
                   this);
  // Has to come before the size request below, which takes its numbers from `placement_`.
  restore_placement();
  gtk_widget_set_size_request(offscreen_, static_cast<int>(placement_.width), static_cast<int>(placement_.height));
  gtk_widget_show_all(offscreen_);  // the window itself stays hidden until it is shown
}

// Blocks until the window's "destroy" handler quits the loop.
int Shell::run() {
  gtk_main();
  return 0;
}

void Shell::restore_placement() {
  auto saved = state_.load(kWindowLabel);
  if (!saved) {
    gtk_window_set_default_size(GTK_WINDOW(window_), 1280, 800);
    return;
  }
  placement_ = *saved;
  // The cap is applied before the conversion to int, the minimum after it: a saved width of
  // 4000000000 becomes 32768, and one of 100 becomes 960.
  const int width = std::max(kMinWidth, static_cast<int>(std::min<std::uint32_t>(saved->width, 32768)));
  const int height = std::max(kMinHeight, static_cast<int>(std::min<std::uint32_t>(saved->height, 32768)));
  gtk_window_set_default_size(GTK_WINDOW(window_), width, height);
  // The normal size and place are set before maximising, so that the window has them to go back
  // to. The window is still hidden, so these requests take effect when it is shown.
  gtk_window_move(GTK_WINDOW(window_), saved->x, saved->y);
  if (saved->maximized) gtk_window_maximize(GTK_WINDOW(window_));
  if (saved->fullscreen) gtk_window_fullscreen(GTK_WINDOW(window_));
  kWindowLog.info("Restored the window's placement: {}x{} at {},{}{}{}", width, height, saved->x, saved->y,
                  saved->maximized ? ", maximised" : "", saved->fullscreen ? ", full screen" : "");
}

// Writes once per run, however many of the closing paths come by. It asks the window for its
// visibility, so it must run before the window is destroyed.
void Shell::save_placement() {
  if (placement_saved_) return;
  placement_saved_ = true;
  placement_.maximized = maximized_;
  placement_.fullscreen = fullscreen_;
  placement_.visible = gtk_widget_get_visible(window_);
  placement_.decorated = true;
  if (auto saved = state_.save(kWindowLabel, placement_); !saved) {
    kWindowLog.warn("{}", saved.error().message());
  } else {
    kWindowLog.info("Saved the window's placement{}", maximized_ ? " (maximised)" : "");
  }
}

// Can be called from several places: the page, the watchdog, a notification and a second start.
// Only a hidden window is acted on, and the move of the view happens the first time alone.
void Shell::show(const char* why) {
  if (gtk_widget_get_visible(window_)) return;
  if (offscreen_) {
    // Removing the view from its container drops the container's reference. Without this extra one
    // the view could be destroyed between the two calls.
    g_object_ref(view_);
    gtk_container_remove(GTK_CONTAINER(offscreen_), GTK_WIDGET(view_));
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_object_unref(view_);
    gtk_widget_destroy(offscreen_);
    offscreen_ = nullptr;
    // Back to the view's own policy once it is in the window, where a GPU draws the display's
    // GL; else in software all along.
    const std::optional<std::string> renderer = display_gl_renderer();
    if (compositing_for(renderer) == Compositing::hardware) {
      webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view_), acceleration_);
      kWindowLog.info("The display's GL is drawn by {}: the page is composited in hardware", *renderer);
    } else {
      kWindowLog.info("No GPU draws the display's GL ({}): the page is drawn in software", renderer.value_or("none"));
    }
  }
  // The view was made visible by show_all in make_window, so showing the window is enough.
  gtk_widget_show(window_);
  kWindowLog.info("The window is shown: {}", why);
}

// Runs a small script that calls __deliver with the token, the event's name and the payload as
// literals. A page without the bridge skips the call. Nothing is queued and no result is awaited,
// so an event sent before the page has registered its handler is lost to it.
void Shell::emit(std::string_view event, const json::Value& payload) {
  const std::string script = fmt::format("window.__QUARVELLINE_IPC__ && window.__QUARVELLINE_IPC__.__deliver({}, {}, {});",
                                         js_string(token_), js_string(event), json::dump(payload));
  webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  kBridgeLog.info("event {} sent to the page", event);
}

// Configure events also come for mere moves, so equal sizes are dropped: 1280x800 twice in a row
// is told once. With `always` the same size is told again, because the maximised or full-screen
// flag in the payload is new. A hidden window tells nothing.
void Shell::tell_size(GtkWindow* window, bool always) {
  if (!window || !gtk_widget_get_visible(GTK_WIDGET(window))) return;
  int width = 0, height = 0;
  gtk_window_get_size(window, &width, &height);
  if (!always && width == told_width_ && height == told_height_) return;
  told_width_ = width;
  told_height_ = height;
  json::Object payload;
  payload.set("width", static_cast<std::int64_t>(width));
  payload.set("height", static_cast<std::int64_t>(height));
  payload.set("maximized", maximized_);
  payload.set("fullscreen", fullscreen_);
  emit("window-resized", json::Value(std::move(payload)));
}

void Shell::load_internal(const std::string& url) { webkit_web_view_load_uri(view_, url.c_str()); }

void Shell::second_instance() {
  // Bring the window forward, whether or not the page has shown it yet; then tell the page.
  gtk_window_deiconify(GTK_WINDOW(window_));
  show("a second copy of the program was started");
  gtk_window_present(GTK_WINDOW(window_));
  emit("second-instance", json::Value(nullptr));
}

std::string Shell::page_origin() const {
  const char* uri = webkit_web_view_get_uri(view_);
  if (!uri) return "null";
  const auto url = parse_url(uri);
  if (!url || !url->host) return "null";
  // The origin of the address: scheme, host and port (the path and the rest dropped).
  const std::string prefix = url->scheme + "://";
  const std::string& text = url->text;
  // The search starts behind "://", so its slashes are not taken for the path. When nothing
  // follows the host, find_first_of gives npos and min turns that into the end of the text.
  const auto end = std::min(text.find_first_of("/?#", prefix.size()), text.size());
  return text.substr(0, end);
}

// Every path answers exactly once, which on_message needs to release what it holds. A call must
// parse, carry the token and be granted to the page's origin before anything is done for it.
void Shell::handle_call(const std::string& text, std::function<void(std::string)> answer) {
  auto call = parse_command_call(text);
  if (!call) {
    kBridgeLog.warn("A call the bridge cannot read was refused: {}", call.error().message());
    answer(command_failure(call.error().message()));
    return;
  }
  // A call without this run's token did not come from the bridge script of the main frame.
  const Caller caller{page_origin(), call->token == token_};
  const Grant grant = check_command(call->command, caller);
  if (grant != Grant::allowed) {
    kBridgeLog.warn("refused {} from {}: {}", call->command, caller.origin, refusal_message(grant, call->command));
    answer(command_failure(refusal_message(grant, call->command)));
    return;
  }
  kBridgeLog.info("command {}", call->command);
  // Key store commands settle later, so `answer` is moved along with them; the rest are answered
  // before this function returns.
  if (call->command.starts_with("plugin:keystore|")) {
    key_store_call(*call, std::move(answer));
    return;
  }
  auto value = dispatch(*call);
  answer(value ? command_reply(*value) : command_failure(value.error().message()));
}

namespace {

// A missing argument, one of another type and one that is too long all look the same to the
// caller. The limit counts bytes, not characters: "é" in UTF-8 takes two.
std::optional<std::string> text_argument(const json::Value& args, std::string_view name, std::size_t max) {
  const json::Value* v = args.find(name);
  if (!v || !v->is_string() || v->as_string().size() > max) return std::nullopt;
  return v->as_string();
}

}  // namespace

// Carries out a command that handle_call has already granted; it does no check of the caller
// itself. Window commands return null as soon as GTK has been asked, and the resulting state
// arrives later through on_window_state.
Result<json::Value> Shell::dispatch(const CommandCall& call) {
  const std::string_view c = call.command;
  GtkWindow* window = GTK_WINDOW(window_);
  if (c == "plugin:window|minimize") {
    gtk_window_iconify(window);
    return json::Value(nullptr);
  }
  if (c == "plugin:window|toggle_maximize" || c == "plugin:window|internal_toggle_maximize") {
    // Decided by the state last reported. A second toggle that comes before the window manager has
    // answered the first asks for the same thing again.
    if (maximized_) {
      gtk_window_unmaximize(window);
    } else {
      gtk_window_maximize(window);
    }
    return json::Value(nullptr);
  }
  if (c == "plugin:window|close") {
    // Goes the way of the user's own close: the window gets a "delete-event", so on_delete saves
    // the placement before the window is destroyed.
    gtk_window_close(window);
    return json::Value(nullptr);
  }
  if (c == "plugin:window|is_maximized") return json::Value(maximized_);
  if (c == "plugin:window|is_fullscreen") return json::Value(fullscreen_);
  if (c == "plugin:window|is_minimized") return json::Value(minimized_);
  if (c == "plugin:window|is_visible") return json::Value(static_cast<bool>(gtk_widget_get_visible(window_)));
  if (c == "plugin:window|is_focused") return json::Value(static_cast<bool>(gtk_window_is_active(window)));
  // The page draws the window's frame, so a drag begins there as a command without a GDK event.
  // The pointer's place on the screen is asked for instead, and 1 is the primary mouse button.
  if (c == "plugin:window|start_dragging") {
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window_));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return fail("There is no pointer to drag the window with");
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(window, 1, x, y, GDK_CURRENT_TIME);
    return json::Value(nullptr);
  }
  if (c == "plugin:window|show") {
    show("the page asked for it");
    return json::Value(nullptr);
  }
  if (c == "plugin:window|set_focus") {
    gtk_window_present(window);
    return json::Value(nullptr);
  }
  if (c == "plugin:window|unminimize") {
    gtk_window_deiconify(window);
    return json::Value(nullptr);
  }
  if (c == "plugin:window|set_theme") {
    // A missing theme and null both leave `dark` false, which takes back the wish for a dark
    // theme. Other texts, and values that are not texts, are refused.
    const json::Value* theme = call.args.find("theme");
    bool dark = false;
    if (theme && theme->is_string() && (theme->as_string() == "dark" || theme->as_string() == "light")) {
      dark = theme->as_string() == "dark";
    } else if (theme && !theme->is_null()) {
      return fail("The theme is \"light\", \"dark\" or null");
    }
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
    return json::Value(nullptr);
  }
  if (c == "plugin:window|theme") {
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    return json::Value(dark ? "dark" : "light");
  }
  if (c == "plugin:notification|is_permission_granted") return json::Value(true);
  if (c == "plugin:notification|request_permission") return json::Value("granted");
  if (c == "plugin:notification|notify") {
    auto title = text_argument(call.args, "title", kMaxNotificationText);
    if (!title) return fail("A notification needs a title of at most {} bytes", kMaxNotificationText);
    // Only the title is required. A body that is missing, no text or too long becomes empty
    // instead of failing the call.
    Notification n{*title, text_argument(call.args, "body", kMaxNotificationText).value_or(""), std::nullopt};
    if (const json::Value* extra = call.args.find("extra"); extra && extra->is_object()) {
      // The route is what a click sends back to the page. One that is over 2048 bytes or does not
      // start with "/" is dropped, and the notification is shown without a click action.
      if (auto route = text_argument(*extra, "route", 2048); route && route->starts_with('/')) n.route = *route;
    }
    if (auto shown = notifier_->show(n); !shown) return std::unexpected(shown.error());
    return json::Value(nullptr);
  }
  if (c == "plugin:opener|open_url") {
    auto url = text_argument(call.args, "url", 16 * 1024);
    if (!url) return fail("open_url needs a url");
    // This call already does the work for addresses that go outside, through `opener_`. What is
    // left is to load an address of the app in the main view or to report why nothing was opened.
    const LinkOutcome outcome = follow_new_window(*opener_, *url);
    switch (outcome.kind) {
      case LinkOutcome::Kind::load_in_main: load_internal(outcome.url); return json::Value(nullptr);
      case LinkOutcome::Kind::handed_out: return json::Value(nullptr);
      case LinkOutcome::Kind::failed: return fail("could not open {} in the system browser", outcome.url);
      case LinkOutcome::Kind::stay:
      case LinkOutcome::Kind::refused: return fail("refused to open \"{}\": not a web page or a mail address", outcome.url);
    }
  }
  if (c == "plugin:oauth|start") return start_sign_in(call.args);
  if (c == "plugin:oauth|cancel") {
    const json::Value* port = call.args.find("port");
    // The bound keeps the cast below from wrapping: 65537 would otherwise turn into port 1.
    if (!port || port->kind() != json::Value::Kind::unsigned_integer || port->as_unsigned() > 65535) {
      return fail("cancel needs the port the listener was started on");
    }
    // Destroys the listener. A port without one is no error, so cancelling twice succeeds both
    // times.
    listeners_.erase(static_cast<std::uint16_t>(port->as_unsigned()));
    return json::Value(nullptr);
  }
  if (c == "plugin:engine-address|set_custom_origin") return set_custom_origin(call.args);
  // Reached when a command is granted by check_command but has no branch here; a new command needs
  // both.
  return fail("{} is granted but not handled", c);
}

// Checks the key and, for "set", the value before the store is asked, so bad arguments are
// answered at once. The other answers come from the key store's callback on the event loop.
void Shell::key_store_call(const CommandCall& call, std::function<void(std::string)> answer) {
  const std::string_view c = call.command;
  auto key = text_argument(call.args, "key", 512);
  if (!key || !is_key_store_key(*key)) {
    answer(command_failure("A key store key is 1 to 512 printable characters"));
    return;
  }
  // Shared by "set" and "remove", which have no value to return. It holds its own copy of
  // `answer`, as the calls settle after this function has returned.
  const auto settled = [answer](Status<> status) {
    answer(status ? command_reply(json::Value(nullptr)) : command_failure(status.error().message()));
  };
  if (c == "plugin:keystore|get") {
    key_store_get(std::move(*key), [answer](Result<std::optional<std::string>> value) {
      if (!value) {
        answer(command_failure(value.error().message()));
      } else {
        // A key with nothing stored gives the page null, while a store that is not available gives
        // it an error.
        answer(command_reply(*value ? json::Value(**value) : json::Value(nullptr)));
      }
    });
  } else if (c == "plugin:keystore|remove") {
    key_store_remove(std::move(*key), settled);
  } else if (c == "plugin:keystore|set") {
    auto value = text_argument(call.args, "value", kMaxKeyStoreValue);
    if (!value) {
      answer(command_failure(fmt::format("A key store value is a text of at most {} bytes", kMaxKeyStoreValue)));
      return;
    }
    key_store_set(std::move(*key), std::move(*value), settled);
  } else {
    answer(command_failure(fmt::format("{} is granted but not handled", c)));
  }
}

Result<json::Value> Shell::start_sign_in(const json::Value& args) {
  SignInListener::Options options;
  // Without ports, or with null, the defaults of the options stay. A given list replaces them, in
  // its own order.
  if (const json::Value* ports = args.find("ports"); ports && !ports->is_null()) {
    if (!ports->is_array() || ports->as_array().empty() || ports->as_array().size() > 3) {
      return fail("The sign-in listener's ports are a list of 53817, 53818 and 53819");
    }
    options.ports.clear();
    for (const auto& p : ports->as_array()) {
      // Each entry must be one of kSignInPorts. [53818, 53817] is accepted, while [53817, 8080]
      // fails as a whole and no listener is started.
      const bool known = p.kind() == json::Value::Kind::unsigned_integer &&
                         std::find(std::begin(kSignInPorts), std::end(kSignInPorts), p.as_unsigned()) != std::end(kSignInPorts);
      if (!known) return fail("The sign-in listener's ports are a list of 53817, 53818 and 53819");
      options.ports.push_back(static_cast<std::uint16_t>(p.as_unsigned()));
    }
  }
  // A reply page that is missing, no text or over 64 KiB gives way to the plain one here.
  options.reply_page = text_argument(args, "response", kMaxReplyPageBytes)
                           .value_or("<!doctype html><meta charset=\"utf-8\"><title>Quarvelline</title>"
                                     "<p style=\"font-family: system-ui; margin: 3rem\">You can close this tab.</p>");
  options.on_redirect = [this](std::uint16_t port, std::string url) {
    // From the listener's runtime to the event loop.
    struct Delivery {
      Shell* shell;
      std::uint16_t port;
      std::string url;
    };
    // g_idle_add may be called from any thread and runs the function on the event loop, where emit
    // may use the view. The Delivery belongs to the idle function, which frees it after its single
    // run.
    g_idle_add(
        +[](gpointer p) -> gboolean {
          std::unique_ptr<Delivery> d(static_cast<Delivery*>(p));
          json::Object payload;
          payload.set("port", static_cast<std::uint64_t>(d->port));
          payload.set("url", d->url);
          d->shell->emit("oauth://url", json::Value(std::move(payload)));
          return G_SOURCE_REMOVE;
        },
        new Delivery{this, port, std::move(url)});
  };
  auto listener = SignInListener::start(std::move(options), *options_.runtime, *options_.timers);
  if (!listener) return std::unexpected(listener.error());
  const std::uint16_t port = (*listener)->port();
  // The port was read beforehand because this moves the listener away. A listener still held under
  // the same port is destroyed by the assignment.
  listeners_[port] = std::move(*listener);
  return json::Value(static_cast<std::uint64_t>(port));
}

// Replaces the one custom engine origin. A missing origin or null saves an empty list and so
// withdraws the earlier one. Everything is checked before the file is touched, and the file is
// written before the sources change, so a failed save leaves the running policy as it was.
Result<json::Value> Shell::set_custom_origin(const json::Value& args) {
  std::vector<std::string> origins;
  if (const json::Value* origin = args.find("origin"); origin && origin->is_string()) {
    const auto url = parse_url(origin->as_string());
    const bool web = url && (url->scheme == "http" || url->scheme == "https") && url->host && !url->host->empty();
    if (!web || url->text.find_first_of("?#@ ;,'\"", url->scheme.size() + 3) != std::string::npos || url->path != "/") {
      return fail("The engine's address is an http or https origin");
    }
    const bool loopback = *url->host == "localhost" || *url->host == "127.0.0.1" || *url->host == "[::1]";
    if (url->scheme == "http" && !loopback) return fail("An engine away from this computer is reached over https only");
    origins.push_back(url->text.substr(0, url->text.size() - 1));  // without the path's "/"
  } else if (origin && !origin->is_null()) {
    return fail("The engine's address is an http or https origin, or null");
  }
  json::Array list;
  for (const auto& o : origins) list.emplace_back(o);
  const auto file = options_.paths.config / "engine-origins.json";
  // The config directory may not exist yet on a first run.
  if (auto made = files::real_file_system().create_directories(file.parent_path()); !made) {
    return fail_wrapped("Failed to save the engine's address: {}", made.error());
  }
  if (auto s = files::write_atomic(files::real_file_system(), file, json::dump(json::Value(std::move(list)))); !s) {
    return fail_wrapped("Failed to save the engine's address: {}", s.error());
  }
  // Pages loaded from now on may connect to it.
  sources_.custom_engine_origins = origins;
  // The responder has to be made anew for the new sources to reach the policy it sends. A page
  // already loaded keeps the policy it came with.
  responder_ = std::make_unique<SchemeResponder>(assets_, sources_);
  return json::Value(nullptr);
}

// Answers every request for the app's scheme from the embedded assets through the responder,
// without touching the network.
void Shell::on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
  auto* shell = static_cast<Shell*>(self);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  // The target as the page named it: everything after the authority.
  std::string_view target = uri ? uri : "";
  if (const auto scheme_end = target.find("://"); scheme_end != std::string_view::npos) {
    const auto path = target.find_first_of("/?#", scheme_end + 3);
    target = path == std::string_view::npos ? std::string_view() : target.substr(path);
  }
  AssetResponse answer = shell->responder_->respond(target);
  // Moved to the heap because WebKit reads the stream after this function has returned. The GBytes
  // object owns the string and deletes it with its last reference.
  auto* body = new std::string(std::move(answer.body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  // `body` may still be read here: the stream holds the bytes even though the local reference was
  // dropped.
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body->size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", answer.mime_type.c_str());
  if (answer.content_security_policy) {
    soup_message_headers_append(headers, "Content-Security-Policy", answer.content_security_policy->c_str());
  }
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", std::string(kAppOrigin).c_str());
  // Takes over the headers, so they are not freed here.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_response_set_content_type(response, answer.mime_type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// Decides every navigation of the view. TRUE tells WebKit that the decision has been made here;
// for responses FALSE leaves it to WebKit's default.
gboolean Shell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer self) {
  auto* shell = static_cast<Shell*>(self);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const std::string uri = webkit_uri_request_get_uri(request);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // The request for a new window is turned down in every case. Where the address belongs to the
    // app it is loaded in the main view instead.
    webkit_policy_decision_ignore(decision);
    const LinkOutcome outcome = follow_new_window(*shell->opener_, uri);
    if (outcome.kind == LinkOutcome::Kind::load_in_main) shell->load_internal(outcome.url);
    return TRUE;
  }
  // Sub-frames load nothing at all: every page's policy allows no frame.
  const LinkOutcome outcome = follow_navigation(*shell->opener_, uri);
  // Only an address that may stay is loaded. For others follow_navigation has already done what
  // the link rules ask, and the view keeps its page.
  if (outcome.kind == LinkOutcome::Kind::stay) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

// Comes when a page asks for a new view, as window.open does. The address follows the same rules
// as a link to a new window.
GtkWidget* Shell::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self) {
  auto* shell = static_cast<Shell*>(self);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  const LinkOutcome outcome = follow_new_window(*shell->opener_, uri ? uri : "");
  if (outcome.kind == LinkOutcome::Kind::load_in_main) shell->load_internal(outcome.url);
  return nullptr;  // never a second window
}

// Receives what the bridge script posts: one JSON text per call. TRUE tells WebKit that the reply
// is taken care of, now or later.
gboolean Shell::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer self) {
  auto* shell = static_cast<Shell*>(self);
  // The reply may come after this handler has returned: both it and the page's context are
  // kept until then.
  JSCContext* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  webkit_script_message_reply_ref(reply);
  // Must run exactly once. It resolves the page's promise and then drops both references taken
  // above, so a second run would use objects already given up, and none at all would leave the
  // promise pending.
  auto answer = [context, reply](std::string text) {
    JSCValue* result = jsc_value_new_string(context, text.c_str());
    webkit_script_message_reply_return_value(reply, result);
    g_object_unref(result);
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  };
  // The bridge script always posts a string; other values come from a page script that uses the
  // handler directly, and they are refused before any parsing.
  if (!jsc_value_is_string(value)) {
    answer(command_failure("The call is no text"));
  } else {
    char* text = jsc_value_to_string(value);
    shell->handle_call(text ? text : "", std::move(answer));
    g_free(text);
  }
  return TRUE;
}

void Shell::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_FINISHED) kWindowLog.info("page loaded: {}", webkit_web_view_get_uri(view));
}

// Only logs the end of the process; the page is not loaded again from here.
gboolean Shell::on_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
  kWindowLog.error("The web view's process ended ({})", static_cast<int>(reason));
  return FALSE;
}

// The window still exists at this point, which save_placement needs. FALSE lets GTK go on and
// destroy it.
gboolean Shell::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<Shell*>(self)->save_placement();
  return FALSE;
}

gboolean Shell::on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer self) {
  auto* shell = static_cast<Shell*>(self);
  // The size and place to come back to are those of the window when it is neither maximised
  // nor full screen.
  if (!shell->maximized_ && !shell->fullscreen_ && gtk_widget_get_visible(widget)) {
    int width = 0, height = 0, x = 0, y = 0;
    gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
    gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
    // The position before this event is kept beside the new one, so the old values must be copied
    // before x and y are overwritten.
    shell->placement_.prev_x = shell->placement_.x;
    shell->placement_.prev_y = shell->placement_.y;
    shell->placement_.width = static_cast<std::uint32_t>(std::max(width, 1));
    shell->placement_.height = static_cast<std::uint32_t>(std::max(height, 1));
    shell->placement_.x = x;
    shell->placement_.y = y;
  }
  shell->tell_size(GTK_WINDOW(widget));
  return FALSE;
}

gboolean Shell::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
  auto* shell = static_cast<Shell*>(self);
  const bool maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  if (maximized != shell->maximized_) kWindowLog.info("The window is {}", maximized ? "maximised" : "no longer maximised");
  const bool fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  // Compared before the members are overwritten. Minimising alone is no change here, so the page
  // is not told of it.
  const bool changed = maximized != shell->maximized_ || fullscreen != shell->fullscreen_;
  shell->maximized_ = maximized;
  shell->fullscreen_ = fullscreen;
  shell->minimized_ = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  // The new flags are stored first because tell_size reads them from the members. It is forced,
  // since the configure event may already have told the page this size with the old flags.
  if (changed) shell->tell_size(GTK_WINDOW(shell->window_), true);
  return FALSE;
}

// Runs once, after the time set in the options. A window that is visible by then is left alone.
gboolean Shell::on_watchdog(gpointer self) {
  auto* shell = static_cast<Shell*>(self);
  if (gtk_widget_get_visible(shell->window_)) {
    kWindowLog.info("The show watchdog found the window visible");
  } else {
    kWindowLog.warn("the page did not show the window in {}; showing it", duration_text(shell->options_.show_watchdog));
    shell->show("the show watchdog");
  }
  return G_SOURCE_REMOVE;
}

// Destroying the window directly raises no "delete-event", so the placement is saved here first.
// The source is kept, which leaves the stored id valid for the destructor to remove; a signal
// after the window is gone does nothing.
gboolean Shell::on_terminate_signal(gpointer self) {
  auto* shell = static_cast<Shell*>(self);
  if (!shell->window_) return G_SOURCE_CONTINUE;
  kWindowLog.info("Asked to end; closing the window");
  shell->save_placement();
  gtk_widget_destroy(shell->window_);
  return G_SOURCE_CONTINUE;
}

std::unique_ptr<Shell, ShellDeleter> make_shell(ShellOptions options) {
  // Unlike gtk_init, this returns when there is no display instead of ending the program. It must
  // come before build(), which makes the first widgets.
  if (!gtk_init_check(nullptr, nullptr)) {
    kWindowLog.error("No display to open the window on");
    return nullptr;
  }
  std::unique_ptr<Shell, ShellDeleter> shell(new Shell(std::move(options)));
  // Returning null destroys the partly built shell, so the destructor has to cope with parts that
  // were never made.
  if (!shell->build()) return nullptr;
  return shell;
}

int run_shell(Shell& shell) { return shell.run(); }

// Called from the runtime's thread, so it only queues the work; second_instance then runs on the
// event loop, once for each start.
void on_second_instance(Shell& shell) {
  g_idle_add(
      +[](gpointer p) -> gboolean {
        static_cast<Shell*>(p)->second_instance();
        return G_SOURCE_REMOVE;
      },
      &shell);
}

// The deletion stands here because Shell is a complete type only in this source; ShellDeleter lets
// other code own one without seeing the class.
void destroy_shell(Shell* shell) { delete shell; }

}  // namespace qv::gui::shell
