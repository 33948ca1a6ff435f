#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

// A set of environment variables, handed to the components that read them so that a test
// chooses what they see instead of changing the process environment.
class Environment {
 public:
  using Variables = std::vector<std::pair<std::string, std::string>>;

  Environment() = default;
  explicit Environment(Variables variables) : variables_(std::move(variables)) {}

  // The process environment as it is at this call.
  static Environment from_process();

  // The value of the first variable named exactly `name`.
  std::optional<std::string> get(std::string_view name) const;
  // Every variable, in the order given.
  const Variables& variables() const { return variables_; }

 private:
  Variables variables_;
};

}  // namespace qv
