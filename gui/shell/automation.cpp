#include "automation.h"

#include <cairo.h>

#include <fmt/format.h>

#include "quarvelline/base/files.h"
#include "quarvelline/base/json/value.h"
#include "quarvelline/base/log.h"
#include "quarvelline/gui/automation/server.h"

namespace qv::gui::shell {

struct Automation::Core {
  WebKitWebView* view = nullptr;
  WebKitWebContext* context = nullptr;
};

struct Automation::ServerHolder {
  std::unique_ptr<automation::Server> server;
};

namespace {

constexpr log::Target kLog("GUI_AUTOMATION");

using automation::Answer;
using automation::Request;

// What the page's value became: null for undefined, else its JSON read by the codec.
Result<json::Value> page_value(JSCValue* value) {
  if (!value || jsc_value_is_undefined(value)) return json::Value(nullptr);
  char* text = jsc_value_to_json(value, 0);
  if (!text) return fail("the page's value has no JSON form");
  std::string json_text(text);
  g_free(text);
  auto parsed = json::parse_value(json_text);
  if (!parsed) return fail("the page's value could not be read: {}", parsed.error().message());
  return std::move(*parsed);
}

void on_evaluated(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Answer> answer(static_cast<Answer*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!value) {
    (*answer)(fail("the script failed: {}", error ? error->message : "no reason given"));
    if (error) g_error_free(error);
    return;
  }
  (*answer)(page_value(value));
  g_object_unref(value);
}

void evaluate(WebKitWebView* view, const std::string& body, Answer answer) {
  webkit_web_view_call_async_javascript_function(view, body.c_str(), static_cast<gssize>(body.size()), nullptr,
                                                 nullptr, nullptr, nullptr, &on_evaluated,
                                                 new Answer(std::move(answer)));
}

// Whether a script failed because its document went away (a page loaded in its place), not by
// an exception of its own.
bool document_went_away(const GError* error) {
  if (!error) return false;
  if (error->domain != WEBKIT_JAVASCRIPT_ERROR || error->code != WEBKIT_JAVASCRIPT_ERROR_SCRIPT_FAILED) return true;
  return std::string_view(error->message).find("no longer reachable") != std::string_view::npos;
}

// The body that waits for `condition`: tested at once, at every change of the document and
// every 50 ms besides (for state outside the document), until it holds or `left_ms` pass.
std::string wait_body(const automation::Wait& wait, std::uint32_t left_ms) {
  return fmt::format(R"JS(
return await new Promise((resolve, reject) => {{
  let finished = false, last = null;
  const observer = new MutationObserver(() => test());
  const end = () => {{ finished = true; observer.disconnect(); clearInterval(tick); clearTimeout(timer); }};
  const test = () => {{
    if (finished) return;
    let value;
    try {{ value = (
{}
); }} catch (e) {{ last = e; value = undefined; }}
    if (value) {{ end(); resolve(value); }}
  }};
  const tick = setInterval(test, 50);
  const timer = setTimeout(() => {{
    if (finished) return;
    end();
    reject(new Error("the condition did not hold within {} ms" + (last ? " (last error: " + last + ")" : "")));
  }}, {});
  observer.observe(document, {{ subtree: true, childList: true, attributes: true, characterData: true }});
  test();
}});)JS",
                     wait.condition, wait.timeout_ms, left_ms);
}

// A wait outlives the documents it runs in: when a page is loaded in place of the one it was
// testing, it starts again on the new one with the time left.
struct WaitJob {
  WebKitWebView* view;
  automation::Wait wait;
  gint64 deadline_us;
  Answer answer;
};

void start_wait(std::unique_ptr<WaitJob> job);

void on_waited(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<WaitJob> job(static_cast<WaitJob*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value) {
    job->answer(page_value(value));
    g_object_unref(value);
    return;
  }
  const bool again = document_went_away(error) && g_get_monotonic_time() < job->deadline_us;
  if (!again) {
    job->answer(fail("the script failed: {}", error ? error->message : "no reason given"));
  } else {
    // Once the new document has had its turn to load.
    g_timeout_add(
        50,
        +[](gpointer p) -> gboolean {
          start_wait(std::unique_ptr<WaitJob>(static_cast<WaitJob*>(p)));
          return G_SOURCE_REMOVE;
        },
        job.release());
  }
  if (error) g_error_free(error);
}

void start_wait(std::unique_ptr<WaitJob> job) {
  const gint64 left_us = job->deadline_us - g_get_monotonic_time();
  const auto left_ms = static_cast<std::uint32_t>(std::max<gint64>(1, left_us / 1000));
  const std::string body = wait_body(job->wait, left_ms);
  WebKitWebView* view = job->view;
  webkit_web_view_call_async_javascript_function(view, body.c_str(), static_cast<gssize>(body.size()), nullptr,
                                                 nullptr, nullptr, nullptr, &on_waited, job.release());
}

struct SnapshotJob {
  Answer answer;
  std::filesystem::path path;
};

cairo_status_t append_png(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

void on_snapshot(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<SnapshotJob> job(static_cast<SnapshotJob*>(data));
  GError* error = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!surface) {
    job->answer(fail("no snapshot of the web view: {}", error ? error->message : "no reason given"));
    if (error) g_error_free(error);
    return;
  }
  std::string png;
  const cairo_status_t status = cairo_surface_write_to_png_stream(surface, &append_png, &png);
  const int width = cairo_image_surface_get_width(surface);
  const int height = cairo_image_surface_get_height(surface);
  cairo_surface_destroy(surface);
  if (status != CAIRO_STATUS_SUCCESS) {
    job->answer(fail("the snapshot could not be made a PNG: {}", cairo_status_to_string(status)));
    return;
  }
  if (auto written = files::write_atomic(files::real_file_system(), job->path, png); !written) {
    job->answer(fail_wrapped(fmt::format("the snapshot could not be written to {}: ", job->path.string()), written.error()));
    return;
  }
  json::Object value;
  value.set("width", static_cast<std::int64_t>(width));
  value.set("height", static_cast<std::int64_t>(height));
  value.set("bytes", static_cast<std::uint64_t>(png.size()));
  job->answer(json::Value(std::move(value)));
}

void run(Automation::Core& core, Request request, Answer answer) {
  if (auto* e = std::get_if<automation::Evaluate>(&request.command)) {
    evaluate(core.view, e->script, std::move(answer));
  } else if (auto* w = std::get_if<automation::Wait>(&request.command)) {
    const gint64 deadline = g_get_monotonic_time() + gint64{w->timeout_ms} * 1000;
    start_wait(std::make_unique<WaitJob>(WaitJob{core.view, std::move(*w), deadline, std::move(answer)}));
  } else if (auto* s = std::get_if<automation::Snapshot>(&request.command)) {
    // The view draws what the document holds at its next frames: wait for two of them (a view
    // that draws none, hidden, is given a second) so that the snapshot shows the document as it
    // is now, not as it was last drawn.
    constexpr std::string_view kFrames =
        "await Promise.race([new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))),"
        " new Promise((r) => setTimeout(r, 1000))]);";
    webkit_web_view_call_async_javascript_function(
        core.view, kFrames.data(), static_cast<gssize>(kFrames.size()), nullptr, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          // Whether or not the frames came (a page loading in between), the snapshot is taken.
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
          if (value) g_object_unref(value);
          webkit_web_view_get_snapshot(WEBKIT_WEB_VIEW(source), WEBKIT_SNAPSHOT_REGION_VISIBLE,
                                       WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr, &on_snapshot, data);
        },
        new SnapshotJob{std::move(answer), s->path});
  } else if (auto* t = std::get_if<automation::TrustCertificate>(&request.command)) {
    GError* error = nullptr;
    GTlsCertificate* certificate = g_tls_certificate_new_from_pem(t->pem.c_str(), static_cast<gssize>(t->pem.size()), &error);
    if (!certificate) {
      answer(fail("the certificate could not be read: {}", error ? error->message : "no reason given"));
      if (error) g_error_free(error);
      return;
    }
    webkit_web_context_allow_tls_certificate_for_host(core.context, certificate, t->host.c_str());
    g_object_unref(certificate);
    kLog.info("The web view accepts the given certificate for {}", t->host);
    answer(json::Value(nullptr));
  }
}

struct Job {
  std::weak_ptr<Automation::Core> core;
  Request request;
  Answer answer;
};

}  // namespace

Result<std::unique_ptr<Automation>> Automation::start(const std::filesystem::path& socket, WebKitWebView* view,
                                                      WebKitWebContext* context, async::Runtime& runtime) {
  std::unique_ptr<Automation> automation(new Automation());
  automation->core_ = std::make_shared<Core>(Core{view, context});
  std::weak_ptr<Core> weak = automation->core_;
  // From the server's runtime to the event loop's thread.
  auto server = automation::Server::start(socket, [weak](Request request, Answer answer) {
    g_idle_add(
        +[](gpointer p) -> gboolean {
          std::unique_ptr<Job> job(static_cast<Job*>(p));
          if (auto core = job->core.lock()) {
            run(*core, std::move(job->request), std::move(job->answer));
          } else {
            job->answer(fail("the shell is closing"));
          }
          return G_SOURCE_REMOVE;
        },
        new Job{weak, std::move(request), std::move(answer)});
  }, runtime);
  if (!server) return fail(server.error());
  automation->server_ = std::make_unique<ServerHolder>(ServerHolder{std::move(*server)});
  kLog.info("Automation requests are taken on {}", socket.string());
  return automation;
}

Automation::~Automation() {
  server_.reset();  // no request arrives any more
  core_.reset();    // those on their way are told the shell is closing
}

}  // namespace qv::gui::shell
