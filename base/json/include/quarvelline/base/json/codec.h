#pragma once

// The strict JSON record codec: a record, a tagged union or an enumeration is described once,
// and its reader and writer follow from the description.
//
//   struct Candle {
//     std::string symbol;
//     double close = 0.0;
//     std::uint64_t trades = 0;
//     std::optional<std::string> note;
//     bool live = false;
//
//     friend auto json_description(qv::json::type_t<Candle>) {
//       namespace json = qv::json;
//       return json::record<Candle>("Candle",
//           json::field("symbol", &Candle::symbol),          // required
//           json::field("close", &Candle::close),
//           json::field("trades", &Candle::trades).with(json::usize),
//           json::optional_field("note", &Candle::note),     // missing or null: none
//           json::defaulted_field("live", &Candle::live));   // missing: the member's default
//     }
//   };
//
//   // Object form: keys in any order, unknown keys skipped, a key given twice refused.
//   auto a = qv::json::from_text<Candle>(R"({"trades":5,"close":1,"symbol":"X","extra":[1]})");
//   // Positional form: the values in declared order; trailing defaulted fields may be left out.
//   auto b = qv::json::from_text<Candle>(R"(["X", 1.5, 5, null])");
//   // from_text<Candle>(R"({"trades":5})").error().message():
//   //   "missing field `symbol` at line 1 column 12"
//
//   std::string compact = qv::json::to_text(*a);                          // {"symbol":"X",...}
//   std::string pretty = qv::json::to_text(*a, qv::json::Layout::pretty);  // 2 spaces, no final LF
//
// Internally tagged unions over a std::variant (or a class derived from one), tag anywhere:
//   using Source = std::variant<Historical, Live>;   // Historical and Live are records
//   auto json_description(qv::json::type_t<Source>) {
//     return qv::json::tagged<Source>("type", "DataSourceDescription", {"historical", "live"});
//   }
// (declare it in the namespace of one of the alternatives, or specialize qv::json::Codec).
// tagged(...).accepting_index() also takes the variant's number as the tag ({"type": 1}).
// Externally tagged unions ("day", or {"candles": 5}; empty structs are the variants without data):
//   qv::json::externally_tagged<Period>({"candles", "day", "week", "month"})
// Untagged alternatives, the first that reads wins:
//   qv::json::untagged<Source>("Source")  // "data did not match any variant of untagged enum Source"
// Enumerations:
//   auto json_description(qv::json::type_t<Status>) {
//     return qv::json::enumeration<Status>({{Status::ready, "ready"}, {Status::error, "error"}});
//   }
// Types kept as text (ids, times) plug in through TextCodec<T> (every field of that type) or
// through a converter given to one field: field("at", &R::at).with(qv::json::as_text<MsTime>).
// uuid_codec.h and time_codec.h hold those of qv::Uuid and qv::Instant.
// Other field codecs: json::usize (counts named "usize"), json::nan_if_null (null reads NaN),
// json::each(codec) (elements of a sequence). record(...).refusing_unknown() refuses unknown
// keys; optional_field(...).omitted_when_none() leaves a none out instead of writing null.
//
// Free-form values (value.h): Value (objects keep names in byte order), RawValue (exact text).
// from_value<T>(value) reads a record out of a value (messages carry no position), and
// to_value(record) gives the record as a value. Readers take a whole text (read_text/from_text);
// only white space may follow the value ("trailing characters").

//
// Each concept has its own header; include only what a file uses:
//   codec_base.h         Codec, TextCodec, json_description, description_of
//   primitive_codecs.h   numbers, texts, optionals, sequences, maps, values; usize, nan_if_null, as_text, each
//   record.h             record, field kinds, checks, tuple_record, transparent, converted
//   enumeration.h        enumeration
//   tagged.h             tagged (internally tagged unions)
//   untagged.h           untagged
//   externally_tagged.h  externally_tagged
//   entry_points.h       read_text, from_text, read_from_value, from_value, write_text, to_text, to_value
// This header includes them all.

#include "quarvelline/base/json/codec_base.h"
#include "quarvelline/base/json/entry_points.h"
#include "quarvelline/base/json/enumeration.h"
#include "quarvelline/base/json/externally_tagged.h"
#include "quarvelline/base/json/primitive_codecs.h"
#include "quarvelline/base/json/record.h"
#include "quarvelline/base/json/tagged.h"
#include "quarvelline/base/json/untagged.h"
