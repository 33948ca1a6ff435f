#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "quarvelline/base/error.h"

namespace qv::gui::shell {

// Desktop notifications: through the session's notification service (libnotify), or a stub
// that only logs what it would show, for machines without one (CI).
struct Notification {
  std::string title;
  std::string body;
  std::optional<std::string> route;  // the page to open when the notification is clicked
};

class Notifier {
 public:
  // Called on the event loop when the user clicks a notification that carries a route.
  using OnTap = std::function<void(const std::string& route)>;
  virtual ~Notifier() = default;
  virtual Status<> show(const Notification& notification) = 0;
  virtual const char* name() const = 0;
};

// libnotify, when a notification service answers; else nothing.
std::unique_ptr<Notifier> desktop_notifier(Notifier::OnTap on_tap);
std::unique_ptr<Notifier> stub_notifier();

}  // namespace qv::gui::shell
