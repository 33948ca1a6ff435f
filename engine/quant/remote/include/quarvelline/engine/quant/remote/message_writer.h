#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quarvelline/base/json/value.h"
#include "quarvelline/base/json/writer.h"
#include "quarvelline/base/time_text.h"
#include "quarvelline/base/uuid.h"
#include "quarvelline/engine/quant/remote/protocol.h"

namespace qv::engine::quant::remote {

// Writes a value of the protocol straight into its bytes, in either encoding, without building
// it first: the same bytes the value model gives once written (floats stay floats, a NaN or
// infinity is null, texts as the JSON writer or MessagePack's str). The caller gives members
// in ascending byte order of their names, each once, and says up front how many a container
// holds (MessagePack writes the count first).
class MessageWriter {
 public:
  MessageWriter(std::string& out, RemoteEncoding encoding);

  void begin_object(std::size_t members);
  void end_object();
  void begin_array(std::size_t items);
  void end_array();
  // A member's name; `plain_key` for one known to be printable ASCII without `"` and `\`.
  void key(std::string_view name);
  void plain_key(std::string_view name);
  // An id's text as a member's name.
  void id_key(const Uuid& name);

  void null();
  void boolean(bool value);
  void number(std::uint64_t value);
  void number(double value);
  void text(std::string_view value);
  void plain_text(std::string_view value);
  // The hyphenated lower-case text of an id, null for none.
  void id(const Uuid& value);
  void id(const std::optional<Uuid>& value);
  // An instant as RFC 3339 text in UTC.
  void instant(Instant at);
  void value(const json::Value& value);
  void object(const json::Object& value);

 private:
  std::string* out_;
  RemoteEncoding encoding_;
  std::optional<json::Writer> json_;
  std::string scratch_;
};

}  // namespace qv::engine::quant::remote
