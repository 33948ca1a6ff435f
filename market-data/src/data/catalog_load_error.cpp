/*
 * Turns a failed catalog load into one line of text for a person to read. message() visits the
 * variant kept in the error and runs the lambda for the alternative it holds. Each text opens with
 * the path of the document at fault, then gives the codes, symbols or ids needed to find the
 * entry. Parse and UnsafeName carry that path themselves; the other alternatives each belong to
 * one document and take theirs from the constants below.
 */
#include "quarvelline/market_data/catalog_load_error.h"

#include <fmt/format.h>

namespace qv::market_data {
namespace {

// Used only as text in the messages; nothing here opens these paths.
constexpr std::string_view kVenues = "data/v3/venues.json";
constexpr std::string_view kAssets = "data/v3/assets.json";
constexpr std::string_view kCoverage = "data/v3/coverage.json";
constexpr std::string_view kTickers = "data/v3/tickers.json";

// A text shown between double quotes, with the characters that cannot be shown escaped.
std::string quoted(std::string_view text) {
  // The text a"b comes out as "a\"b", so a quote inside it cannot be taken for its end.
  std::string out = "\"";
  for (char c : text) {
    // Written as two visible characters, since a raw zero byte would end the message early
    // wherever it is handled as a C string.
    if (c == '\0') {
      out += "\\0";
    } else if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

// Gathers the call operators of several lambdas into one object, so std::visit picks by the
// alternative's type. An alternative that no lambda accepts fails to compile, which keeps
// message() in step with the variant.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace

std::string CatalogLoadError::message() const {
  using sdk::market::provider_display_name;
  return std::visit(
      Overloaded{
          [](const Parse& e) { return fmt::format("{}: {}", e.file, e.message); },
          [](const DuplicateVenue& e) { return fmt::format("{}: duplicate venue code {}", kVenues, e.code); },
          [](const DuplicateAssetId& e) {
            return fmt::format("{}: duplicate asset id {}", kAssets, e.id.to_string());
          },
          [](const DuplicateTickerId& e) {
            return fmt::format("{}: duplicate ticker id {}", kTickers, e.id.to_string());
          },
          [](const DuplicateFeed& e) {
            return fmt::format("{}: {} serves {} on {} twice ({}, {})", kTickers,
                               provider_display_name(e.provider), e.symbol, e.market,
                               e.first.to_string(), e.second.to_string());
          },
          [](const DanglingAsset& e) {
            return fmt::format("{}: {} ({}) {} {} is not in the catalog", kTickers, e.symbol,
                               e.ticker.to_string(), e.side == Side::base ? "base" : "quote",
                               e.asset.to_string());
          },
          [](const UnknownVenue& e) {
            return fmt::format("{}: {} ({}) trades on {}, which {} does not list", kTickers,
                               e.symbol, e.ticker.to_string(), e.market, kVenues);
          },
          [](const MissingCoverage& e) {
            return fmt::format("{}: no default for {}, the provider of {} ({})", kCoverage,
                               provider_display_name(e.provider), e.symbol, e.ticker.to_string());
          },
          [](const UnsafeName& e) {
            // Only a name that belongs to a ticker has an id to show; a venue code comes without
            // one.
            if (e.ticker) {
              return fmt::format("{}: {} {} ({}) cannot be part of a file path", e.file, e.what,
                                 quoted(e.text), e.ticker->to_string());
            }
            return fmt::format("{}: {} {} cannot be part of a file path", e.file, e.what,
                               quoted(e.text));
          },
      },
      value);
}

}  // namespace qv::market_data
