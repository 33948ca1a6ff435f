// Reading and checking an indicator declaration.
#include "quarvelline/sdk/quant/indicators/declaration.h"

#include <unordered_set>
#include <variant>

#include <fmt/format.h>

#include "quarvelline/base/text.h"
#include "quarvelline/base/json/entry_points.h"
#include "quarvelline/base/json/enumeration.h"
#include "quarvelline/base/json/record.h"
#include "quarvelline/base/json/untagged.h"
#include "quarvelline/base/json/uuid_codec.h"
#include "quarvelline/sdk/quant/indicators/instrument.h"

namespace qv::sdk::quant::indicators {

// The records of a declaration in JSON. Entries and the declaration refuse unknown keys; an
// entry's params, source and label may be left out, also at the end of its positional form.
inline auto json_description(json::type_t<IndicatorKind>) {
  return json::enumeration<IndicatorKind>({{IndicatorKind::sma, "sma"},
                                           {IndicatorKind::ema, "ema"},
                                           {IndicatorKind::bollinger, "bollinger"},
                                           {IndicatorKind::rsi, "rsi"},
                                           {IndicatorKind::roc, "roc"},
                                           {IndicatorKind::macd, "macd"},
                                           {IndicatorKind::donchian, "donchian"},
                                           {IndicatorKind::atr, "atr"}})
      .with_object_form();  // {"ema": null} is a kind too
}
inline auto json_description(json::type_t<Rule>) {
  // Also {"first": null}, as a declaration's source may be written.
  return json::enumeration<Rule>({{Rule::first, "first"}, {Rule::all, "all"}}).with_object_form();
}
inline auto json_description(json::type_t<Source::Ticker>) {
  return json::record<Source::Ticker>("Ticker", json::field("ticker_id", &Source::Ticker::ticker_id));
}
inline auto json_description(json::type_t<Source::Symbol>) {
  return json::record<Source::Symbol>("Symbol", json::field("symbol", &Source::Symbol::symbol),
                                      json::field("market", &Source::Symbol::market));
}

namespace {

// A source is the first of its forms that reads the value: a rule, then a ticker identifier,
// then a symbol on a market.
struct SourceForm {
  json::ReadStatus read(json::Reader& reader, std::variant<Rule, Source::Ticker, Source::Symbol>& form) const {
    return json::untagged<std::variant<Rule, Source::Ticker, Source::Symbol>>("Source").read(reader, form);
  }
  void write(json::Writer& writer, const std::variant<Rule, Source::Ticker, Source::Symbol>& form) const {
    json::untagged<std::variant<Rule, Source::Ticker, Source::Symbol>>("Source").write(writer, form);
  }
};

}  // namespace

inline auto json_description(json::type_t<Source>) {
  // One field read as the whole value: the record is its form.
  return json::transparent<Source>(json::field("form", &Source::form).with(SourceForm{}));
}
inline auto json_description(json::type_t<Entry>) {
  return json::record<Entry>("Entry", json::field("name", &Entry::name), json::field("kind", &Entry::kind),
                             json::defaulted_field("params", &Entry::params),
                             json::defaulted_field("source", &Entry::source),
                             json::defaulted_field("label", &Entry::label))
      .refusing_unknown();
}
inline auto json_description(json::type_t<Declaration>) {
  return json::record<Declaration>("Declaration", json::field("version", &Declaration::version),
                                   json::defaulted_field("indicators", &Declaration::indicators))
      .refusing_unknown();
}

namespace {

// ---------------------------------------------------------------------------------------------
// Checks.

// Empty or nothing but White_Space characters.
bool blank(std::string_view name) { return text::trim_white_space(name).empty(); }

std::optional<IndicatorError> check_entry(const Entry& e, std::unordered_set<std::string>& names) {
  if (blank(e.name)) return IndicatorError{IndicatorError::InvalidEntry{e.name, "an indicator needs a name"}};
  for (char separator : {'.', '@'}) {
    if (e.name.find(separator) != std::string::npos) {
      return IndicatorError{IndicatorError::InvalidEntry{
          e.name,
          fmt::format("'{}' separates a series name into its parts and cannot appear in an indicator's name",
                      separator)}};
    }
  }
  if (!names.insert(e.name).second) return IndicatorError{IndicatorError::DuplicateName{e.name}};
  if (auto built = Instrument::from_params(e.kind, e.params); !built) {
    return IndicatorError{IndicatorError::InvalidEntry{
        e.name, fmt::format("indicator '{}': {}", kind_text(e.kind), built.error().message())}};
  }
  return std::nullopt;
}

}  // namespace

Result<Declaration, IndicatorError> Declaration::parse(std::string_view text) {
  auto read = json::read_text<Declaration>(text);
  if (!read) return std::unexpected(IndicatorError{IndicatorError::InvalidJson{read.error().message()}});
  if (read->version != 1) return std::unexpected(IndicatorError{IndicatorError::UnsupportedVersion{read->version, 1}});
  std::unordered_set<std::string> names;
  for (const Entry& e : read->indicators) {
    if (auto bad = check_entry(e, names)) return std::unexpected(std::move(*bad));
  }
  return std::move(*read);
}

}  // namespace qv::sdk::quant::indicators
