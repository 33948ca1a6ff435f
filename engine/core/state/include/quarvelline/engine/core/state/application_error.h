#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qv::engine::core::state {

// The error of the application layer: start-up, the application state and the API servers.
// Its text is the variant's prefix and the payload's own text ("Configuration error: {}").
class ApplicationError {
 public:
  enum class Kind : std::uint8_t { Config, Io, InvalidOperation, Runner, Repository, Server };

  // Each takes the display text of the payload: the configuration loader's, the operating
  // system's, a message, the runner layer's, the repository's or the servers'.
  static ApplicationError config(std::string text) { return {Kind::Config, std::move(text)}; }
  static ApplicationError io(std::string text) { return {Kind::Io, std::move(text)}; }
  static ApplicationError invalid_operation(std::string text) { return {Kind::InvalidOperation, std::move(text)}; }
  static ApplicationError runner(std::string text) { return {Kind::Runner, std::move(text)}; }
  static ApplicationError repository(std::string text) { return {Kind::Repository, std::move(text)}; }
  static ApplicationError server(std::string text) { return {Kind::Server, std::move(text)}; }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  // "Configuration error: {}", "IO error: {}", "Invalid operation: {}", "Runner error: {}",
  // "Repository error: {}" or "Server error: {}".
  std::string message() const;
  // The variant's name: "Config", "Io", ...
  std::string_view debug_name() const;

  friend bool operator==(const ApplicationError&, const ApplicationError&) = default;

 private:
  ApplicationError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::string detail_;
};

}  // namespace qv::engine::core::state
