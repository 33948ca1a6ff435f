/*
 * Writes values as JSON or MessagePack through one set of calls, so that callers need not care
 * which encoding is in use. The constructor settles it: for JSON a writer over the output string
 * is created and takes the calls, and without that writer they append MessagePack bytes to the
 * same string. Output is appended, and nothing already in the string is cleared.
 */
#include "quarvelline/engine/quant/remote/message_writer.h"

#include <cmath>

#include "quarvelline/engine/quant/remote/msgpack.h"

namespace qv::engine::quant::remote {

MessageWriter::MessageWriter(std::string& out, RemoteEncoding encoding) : out_(&out), encoding_(encoding) {
  if (encoding_ == RemoteEncoding::Json) json_.emplace(out);
}

// MessagePack puts the member count in front and has no end mark, so `members` must be exactly the
// number of pairs that follow. JSON ignores the count, so a wrong one shows only in MessagePack,
// where the reader takes bytes of the next value for a member.
void MessageWriter::begin_object(std::size_t members) {
  if (json_) {
    json_->begin_object();
  } else {
    msgpack::write_map_header(*out_, members);
  }
}

void MessageWriter::end_object() {
  if (json_) json_->end_object();
}

void MessageWriter::begin_array(std::size_t items) {
  if (json_) {
    json_->begin_array();
  } else {
    msgpack::write_array_header(*out_, items);
  }
}

void MessageWriter::end_array() {
  if (json_) json_->end_array();
}

void MessageWriter::key(std::string_view name) {
  if (json_) {
    json_->key(name);
  } else {
    msgpack::write_text(*out_, name);
  }
}

void MessageWriter::plain_key(std::string_view name) {
  if (json_) {
    json_->plain_key(name);
  } else {
    msgpack::write_text(*out_, name);
  }
}

void MessageWriter::id_key(const Uuid& name) {
  char buf[36];
  name.write_text(buf);
  plain_key(std::string_view(buf, sizeof buf));
}

void MessageWriter::null() {
  if (json_) {
    json_->null();
  } else {
    msgpack::write_nil(*out_);
  }
}

void MessageWriter::boolean(bool value) {
  if (json_) {
    json_->boolean(value);
  } else {
    msgpack::write_bool(*out_, value);
  }
}

void MessageWriter::number(std::uint64_t value) {
  if (json_) {
    json_->number(value);
  } else {
    msgpack::write_unsigned(*out_, value);
  }
}

void MessageWriter::number(double value) {
  // JSON has no form for NaN or the infinities; both encodings write null, so the program reads
  // the same from either.
  if (!std::isfinite(value)) {
    null();
  } else if (json_) {
    json_->number(value);
  } else {
    msgpack::write_float(*out_, value);
  }
}

void MessageWriter::text(std::string_view value) {
  if (json_) {
    json_->string(value);
  } else {
    msgpack::write_text(*out_, value);
  }
}

void MessageWriter::plain_text(std::string_view value) {
  if (json_) {
    json_->plain_string(value);
  } else {
    msgpack::write_text(*out_, value);
  }
}

void MessageWriter::id(const Uuid& value) {
  char buf[36];
  value.write_text(buf);
  plain_text(std::string_view(buf, sizeof buf));
}

void MessageWriter::id(const std::optional<Uuid>& value) {
  if (value) {
    id(*value);
  } else {
    null();
  }
}

void MessageWriter::instant(Instant at) {
  // The buffer is a member, cleared and filled again, so that its storage can serve the next
  // instant.
  scratch_.clear();
  time_text::append_rfc3339(scratch_, at);
  plain_text(scratch_);
}

void MessageWriter::value(const json::Value& value) {
  if (json_) {
    json::write_value(*json_, value);
  } else {
    msgpack::write_value(*out_, value);
  }
}

void MessageWriter::object(const json::Object& value) {
  begin_object(value.size());
  for (const json::Member& member : value) {
    key(member.name);
    this->value(member.value);
  }
  end_object();
}

}  // namespace qv::engine::quant::remote
