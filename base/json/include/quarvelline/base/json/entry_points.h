#pragma once

// Reading and writing whole JSON texts and free-form values as typed records.

#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "quarvelline/base/error.h"
#include "quarvelline/base/json/codec_base.h"
#include "quarvelline/base/json/reader.h"
#include "quarvelline/base/json/value.h"
#include "quarvelline/base/json/writer.h"

namespace qv::json {

// ---------------------------------------------------------------------------------------------
// Entry points.

// Reads a whole JSON text as a T; only white space may follow the value.
template <class T>
ReadResult<T> read_text(std::string_view text, ReaderContext context = {}) {
  Reader reader(text, context);
  T value{};
  if (auto s = Codec<T>::read(reader, value); !s) return std::unexpected(std::move(s.error()));
  if (auto s = reader.finish(); !s) return std::unexpected(std::move(s.error()));
  return value;
}

template <class T>
Result<T> from_text(std::string_view text) {
  auto r = read_text<T>(text);
  if (!r) return std::unexpected(r.error().error());
  return std::move(*r);
}

// Reads a T out of a free-form value (a record embedded in parameters or a saved state).
// Messages carry no position.
template <class T>
ReadResult<T> read_from_value(const Value& value) {
  Reader reader = Reader::over(value);
  T out{};
  if (auto s = Codec<T>::read(reader, out); !s) return std::unexpected(std::move(s.error()));
  return out;
}

template <class T>
Result<T> from_value(const Value& value) {
  auto r = read_from_value<T>(value);
  if (!r) return std::unexpected(r.error().error());
  return std::move(*r);
}

template <class T>
void write_text(std::string& out, const T& value, Layout layout = Layout::compact) {
  Writer writer(out, layout);
  Codec<T>::write(writer, value);
}

template <class T>
std::string to_text(const T& value, Layout layout = Layout::compact) {
  std::string out;
  out.reserve(128);
  write_text(out, value, layout);
  return out;
}

// The free-form value of a T: its objects' members in ascending byte order of name.
template <class T>
Value to_value(const T& value) {
  Value out;
  Writer writer(out);
  Codec<T>::write(writer, value);
  return out;
}

}  // namespace qv::json
