/*
 * Defines the error that data sources report, with one message form for each kind; the factories
 * pair a kind with the caller's text, which fills that form's placeholder.
 */
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>

#include "quarvelline/base/error_table.h"

namespace qv::engine::quant::data {

enum class AdapterErrorKind : std::uint8_t { initialization, read };

// The error of a data source's `initialize` and `next`, for both kinds of source.
class AdapterError : public TabledError<AdapterError, AdapterErrorKind> {
 public:
  static constexpr std::array forms{
      Form{Kind::initialization, "Adapter Initialization Error: {}"},
      Form{Kind::read, "Adapter Read Error: {}"},
  };

  static AdapterError initialization(std::string text) { return {of<Kind::initialization>, std::move(text)}; }
  static AdapterError read(std::string text) { return {of<Kind::read>, std::move(text)}; }

  // The first and only word the factories pass on, so it comes without the form's prefix.
  const std::string& text() const { return word(0); }

 private:
  using TabledError::TabledError;
};

}  // namespace qv::engine::quant::data
