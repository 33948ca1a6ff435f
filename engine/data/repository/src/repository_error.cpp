/*
 * Builds errors through one factory per kind and renders them as a sentence or as a structural
 * debug form. Each factory fills only the fields its kind needs, and message() and debug() switch
 * on the kind to know which of them to read.
 */
#include "quarvelline/engine/data/repository/repository_error.h"

#include <fmt/format.h>

namespace qv::engine::data::repository {

// The code is kept beside the text and appears in neither rendering, so the text must carry what a
// reader should see.
RepositoryError RepositoryError::io(std::error_code code, std::string text) {
  RepositoryError e(Kind::IO);
  e.code_ = code;
  e.text_ = std::move(text);
  return e;
}
RepositoryError RepositoryError::concurrency(std::string message) {
  RepositoryError e(Kind::Concurrency);
  e.text_ = std::move(message);
  return e;
}
RepositoryError RepositoryError::unknown_ticker(Uuid ticker) {
  RepositoryError e(Kind::UnknownTicker);
  e.ticker_ = ticker;
  return e;
}
RepositoryError RepositoryError::data(repository::DataSourceError error) {
  RepositoryError e(Kind::Data);
  e.data_ = std::move(error);
  return e;
}
RepositoryError RepositoryError::cloud(std::string text) {
  RepositoryError e(Kind::Cloud);
  e.text_ = std::move(text);
  return e;
}

std::string RepositoryError::message() const {
  switch (kind_) {
    case Kind::IO: return fmt::format("IO Error: {}", text_);
    case Kind::Concurrency: return fmt::format("Concurrency Error: {}", text_);
    // The dereference relies on unknown_ticker() having set ticker_ together with this kind.
    case Kind::UnknownTicker: return fmt::format("Unknown ticker: {}", ticker_->to_string());
    case Kind::Data: return fmt::format("Data error: {}", data_->message());
    case Kind::Cloud: return fmt::format("Cloud data error: {}", text_);
  }
  return text_;
}

std::string RepositoryError::debug() const {
  switch (kind_) {
    // The {:?} form quotes and escapes the text, so a line break inside it stays visible.
    case Kind::IO: return fmt::format("IO({:?})", text_);
    // Doubled braces print as single ones.
    case Kind::Concurrency: return fmt::format("Concurrency {{ message: {:?} }}", text_);
    case Kind::UnknownTicker: return fmt::format("UnknownTicker({})", ticker_->to_string());
    case Kind::Data: return fmt::format("Data({})", data_->debug());
    case Kind::Cloud: return fmt::format("Cloud({:?})", text_);
  }
  return text_;
}

}  // namespace qv::engine::data::repository
