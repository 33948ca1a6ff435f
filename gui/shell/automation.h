#pragma once

// The automation hook of the shell's test programs (built with QV_GUI_AUTOMATION only): it
// serves the requests of qv::gui::automation::Server on the web view.

#include <webkit2/webkit2.h>

#include <filesystem>
#include <memory>

#include "quarvelline/base/error.h"

namespace qv::async {
class Runtime;
}  // namespace qv::async

namespace qv::gui::shell {

class Automation {
 public:
  // Listens on `socket` (its connections served as tasks of `runtime`); requests run on the
  // event loop's thread against `view`.
  static Result<std::unique_ptr<Automation>> start(const std::filesystem::path& socket, WebKitWebView* view,
                                                   WebKitWebContext* context, async::Runtime& runtime);
  ~Automation();

  struct Core;

 private:
  Automation() = default;
  std::shared_ptr<Core> core_;
  struct ServerHolder;
  std::unique_ptr<ServerHolder> server_;
};

}  // namespace qv::gui::shell
