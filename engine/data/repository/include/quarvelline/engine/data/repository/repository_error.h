/*
 * Carries a failure of the local repository as one value: a kind, the words its message and debug
 * texts are formed from, and a typed payload for the kinds that have one. Callers build it through
 * the static factories, which fix the kind and set the matching payload. The accessors hand that
 * payload back later, so a caller can branch on the cause without parsing text.
 */
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

#include "quarvelline/base/error_table.h"
#include "quarvelline/base/uuid.h"
#include "quarvelline/engine/data/repository/data_source_error.h"

namespace qv::engine::data::repository {

enum class RepositoryErrorKind : std::uint8_t { IO, Concurrency, UnknownTicker, Data, Cloud };

// The error of the local data repository and of a cloud download.
class RepositoryError : public TabledError<RepositoryError, RepositoryErrorKind> {
 public:
  // The debug form is the variant's name followed by what it carries.
  static constexpr std::array forms{
      Form{Kind::IO, "IO Error: {}", "IO({:?})"},
      Form{Kind::Concurrency, "Concurrency Error: {}", "Concurrency {{ message: {:?} }}"},
      Form{Kind::UnknownTicker, "Unknown ticker: {}", "UnknownTicker({})"},
      Form{Kind::Data, "Data error: {0}", "Data({1})"},
      Form{Kind::Cloud, "Cloud data error: {}", "Cloud({:?})"},
  };

  static RepositoryError io(std::error_code code, std::string text) {
    RepositoryError e{of<Kind::IO>, std::move(text)};
    e.code_ = code;
    return e;
  }
  static RepositoryError concurrency(std::string message) { return {of<Kind::Concurrency>, std::move(message)}; }
  static RepositoryError unknown_ticker(Uuid ticker) {
    RepositoryError e{of<Kind::UnknownTicker>, ticker.to_string()};
    e.ticker_ = ticker;
    return e;
  }
  // Both renderings are taken before `error` is moved into data_: the message fills {0}, the debug
  // text {1}. An io error with the text "disk full" thus reads "Data error: IO Error: disk full",
  // and Data(IOError("disk full")) in the debug form.
  static RepositoryError data(repository::DataSourceError error) {
    RepositoryError e{of<Kind::Data>, error.message(), error.debug()};
    e.data_ = std::move(error);
    return e;
  }
  static RepositoryError cloud(std::string text) { return {of<Kind::Cloud>, std::move(text)}; }

  std::error_code io_code() const { return code_; }
  const std::optional<Uuid>& ticker() const { return ticker_; }
  const std::optional<repository::DataSourceError>& data_error() const { return data_; }

 private:
  using TabledError::TabledError;

  // Stays zero unless io() made the error, just as the two optionals below stay empty outside
  // their own factories.
  std::error_code code_;
  std::optional<Uuid> ticker_;
  std::optional<repository::DataSourceError> data_;
};

}  // namespace qv::engine::data::repository
