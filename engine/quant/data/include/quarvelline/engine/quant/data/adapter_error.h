#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace qv::engine::quant::data {

// The error of a data source's `initialize` and `next`, for both kinds of source.
class AdapterError {
 public:
  enum class Kind : std::uint8_t { initialization, read };

  static AdapterError initialization(std::string text) { return {Kind::initialization, std::move(text)}; }
  static AdapterError read(std::string text) { return {Kind::read, std::move(text)}; }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  // "Adapter Initialization Error: {}" or "Adapter Read Error: {}".
  std::string message() const;

  friend bool operator==(const AdapterError&, const AdapterError&) = default;

 private:
  AdapterError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
};

}  // namespace qv::engine::quant::data
