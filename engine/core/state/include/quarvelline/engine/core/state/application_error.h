#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "quarvelline/base/error_table.h"

namespace qv::engine::core::state {

enum class ApplicationErrorKind : std::uint8_t { Config, Io, InvalidOperation, Runner, Repository, Server };

// The error of the application layer: start-up, the application state and the API servers.
// Its text is the variant's prefix and the payload's own text ("Configuration error: {}"); its
// debug form is the variant's name.
class ApplicationError : public TabledError<ApplicationError, ApplicationErrorKind> {
 public:
  static constexpr std::array forms{
      Form{Kind::Config, "Configuration error: {}", "Config"},
      Form{Kind::Io, "IO error: {}", "Io"},
      Form{Kind::InvalidOperation, "Invalid operation: {}", "InvalidOperation"},
      Form{Kind::Runner, "Runner error: {}", "Runner"},
      Form{Kind::Repository, "Repository error: {}", "Repository"},
      Form{Kind::Server, "Server error: {}", "Server"},
  };

  // Each takes the display text of the payload: the configuration loader's, the operating
  // system's, a message, the runner layer's, the repository's or the servers'.
  static ApplicationError config(std::string text) { return {of<Kind::Config>, std::move(text)}; }
  static ApplicationError io(std::string text) { return {of<Kind::Io>, std::move(text)}; }
  static ApplicationError invalid_operation(std::string text) { return {of<Kind::InvalidOperation>, std::move(text)}; }
  static ApplicationError runner(std::string text) { return {of<Kind::Runner>, std::move(text)}; }
  static ApplicationError repository(std::string text) { return {of<Kind::Repository>, std::move(text)}; }
  static ApplicationError server(std::string text) { return {of<Kind::Server>, std::move(text)}; }

  const std::string& detail() const { return word(0); }
  // The variant's name: "Config", "Io", ...
  std::string_view debug_name() const { return forms[static_cast<std::size_t>(kind())].debug; }

 private:
  using TabledError::TabledError;
  // The debug column holds the variant's name, which the accessors above give.
  using TabledError::debug;
};

}  // namespace qv::engine::core::state
