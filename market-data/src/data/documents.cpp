#include "quarvelline/market_data/documents.h"

#include <array>
#include <bitset>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

namespace qv::market_data {
namespace {

using json::ReadError;
using json::Reader;
using json::ReadResult;
using json::ReadStatus;
using json::Token;
using market::Broker;

std::unexpected<ReadError> fault(ReadError e) { return std::unexpected(std::move(e)); }

#define CATALOG_TRY(expr)                                    \
  do {                                                  \
    if (auto catalog_status_ = (expr); !catalog_status_) {        \
      return std::unexpected(std::move(catalog_status_.error())); \
    }                                                   \
  } while (false)

// ---- values ---------------------------------------------------------------------------

ReadStatus read_string(Reader& r, std::string& out) {
  auto s = r.string();
  if (!s) return fault(std::move(s.error()));
  out.assign(*s);
  return {};
}

ReadStatus read_optional_string(Reader& r, std::optional<std::string>& out) {
  auto t = r.peek();
  if (!t) return fault(std::move(t.error()));
  if (*t == Token::null) {
    out.reset();
    return r.null();
  }
  out.emplace();
  return read_string(r, *out);
}

constexpr std::array<std::int8_t, 256> kHexDigits = [] {
  std::array<std::int8_t, 256> t{};
  t.fill(-1);
  for (int c = 0; c < 10; ++c) t[static_cast<std::size_t>('0' + c)] = static_cast<std::int8_t>(c);
  for (int c = 0; c < 6; ++c) {
    t[static_cast<std::size_t>('a' + c)] = static_cast<std::int8_t>(10 + c);
    t[static_cast<std::size_t>('A' + c)] = static_cast<std::int8_t>(10 + c);
  }
  return t;
}();

int hex_digit(char c) { return kHexDigits[static_cast<unsigned char>(c)]; }

// The hyphenated form that fills the documents, read without the general parser; any
// other text goes to Uuid::parse, which also describes what is wrong with it.
std::optional<Uuid> parse_hyphenated(std::string_view s) {
  if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return std::nullopt;
  std::array<std::uint8_t, 16> bytes{};
  std::size_t out = 0;
  for (std::size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      ++i;
      continue;
    }
    const int hi = hex_digit(s[i]);
    const int lo = hex_digit(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes[out++] = static_cast<std::uint8_t>(hi * 16 + lo);
    i += 2;
  }
  return Uuid(bytes);
}

ReadStatus read_uuid(Reader& r, Uuid& out) {
  auto t = r.peek();
  if (!t) return fault(std::move(t.error()));
  if (*t != Token::string) return fault(r.invalid_type("a formatted UUID string"));
  auto s = r.string();
  if (!s) return fault(std::move(s.error()));
  if (auto fast = parse_hyphenated(*s)) {
    out = *fast;
    return {};
  }
  auto id = Uuid::parse(*s);
  if (!id) return fault(r.error(fmt::format("UUID parsing failed: {}", id.error().message())));
  out = *id;
  return {};
}

ReadStatus read_bool(Reader& r, bool& out) {
  auto b = r.boolean();
  if (!b) return fault(std::move(b.error()));
  out = *b;
  return {};
}

constexpr std::string_view kProviderList = "one of `binance`, `eodhd`, `ngnmarket`";
constexpr std::string_view kBrokerList = "`binance`";
constexpr std::string_view kAssetTypeList = "one of `fiat`, `crypto`, `stock`, `etf`, `fund`";

ReadError unknown_variant(const Reader& r, std::string_view text, std::string_view expected) {
  return r.error(fmt::format("unknown variant `{}`, expected {}", text, expected));
}

// A unit variant: its text, or an object whose only key is that text with the value null.
template <class Enum, class Parse>
ReadStatus read_unit_variant(Reader& r, Enum& out, Parse parse, std::string_view expected) {
  auto t = r.peek();
  if (!t) return fault(std::move(t.error()));
  if (*t == Token::string) {
    auto s = r.string();
    if (!s) return fault(std::move(s.error()));
    auto v = parse(*s);
    if (!v) return fault(unknown_variant(r, *s, expected));
    out = *v;
    return {};
  }
  if (*t != Token::object) return fault(r.error_peeked("expected value"));
  CATALOG_TRY(r.begin_object());
  bool first = true;
  std::string_view key;
  auto more = r.next_key(first, key);
  if (!more) return fault(std::move(more.error()));
  if (!*more) return fault(r.error("invalid type: map, expected a string"));
  auto v = parse(key);
  if (!v) return fault(unknown_variant(r, key, expected));
  CATALOG_TRY(r.null());
  more = r.next_key(first, key);
  if (!more) return fault(std::move(more.error()));
  if (*more) return fault(r.error("expected value"));
  out = *v;
  return {};
}

ReadStatus read_provider(Reader& r, HistoricalDataProvider& out) {
  return read_unit_variant(r, out, market::parse_provider, kProviderList);
}

ReadStatus read_broker(Reader& r, std::optional<Broker>& out) {
  auto t = r.peek();
  if (!t) return fault(std::move(t.error()));
  if (*t == Token::null) {
    out.reset();
    return r.null();
  }
  Broker b{};
  CATALOG_TRY(read_unit_variant(r, b, market::parse_broker, kBrokerList));
  out = b;
  return {};
}

ReadStatus read_string_list(Reader& r, std::vector<std::string>& out) {
  CATALOG_TRY(r.begin_array());
  out.clear();
  bool first = true;
  while (true) {
    auto more = r.next_element(first);
    if (!more) return fault(std::move(more.error()));
    if (!*more) return {};
    CATALOG_TRY(read_string(r, out.emplace_back()));
  }
}

ReadStatus read_optional_string_list(Reader& r, std::optional<std::vector<std::string>>& out) {
  auto t = r.peek();
  if (!t) return fault(std::move(t.error()));
  if (*t == Token::null) {
    out.reset();
    return r.null();
  }
  out.emplace();
  return read_string_list(r, *out);
}

ReadStatus read_optional_bool(Reader& r, std::optional<bool>& out) {
  auto t = r.peek();
  if (!t) return fault(std::move(t.error()));
  if (*t == Token::null) {
    out.reset();
    return r.null();
  }
  bool b = false;
  CATALOG_TRY(read_bool(r, b));
  out = b;
  return {};
}

// ---- records --------------------------------------------------------------------------

// How one record is laid out: its field names in declaration order, which of them must be
// given, how many elements its positional form needs, and its names in messages.
template <std::size_t N>
struct Shape {
  std::string_view expecting;  // "struct Venue"
  std::string_view length;     // "struct Venue with 4 elements"
  std::array<std::string_view, N> fields;
  std::bitset<N> required;
  std::size_t positional_min = N;
};

template <std::size_t N>
ReadStatus check_missing(const Reader& r, const Shape<N>& shape, const std::bitset<N>& seen) {
  for (std::size_t i = 0; i < N; ++i) {
    if (shape.required[i] && !seen[i]) {
      return fault(r.error(fmt::format("missing field `{}`", shape.fields[i])));
    }
  }
  return {};
}

// Reads a record from its object or its positional form. `field(reader, index)` reads the
// value of one field; fields not seen keep the values the caller gave them.
template <std::size_t N, class ReadField>
ReadStatus read_record(Reader& r, const Shape<N>& shape, ReadField&& field) {
  auto t = r.peek();
  if (!t) return fault(std::move(t.error()));
  if (*t == Token::object) {
    CATALOG_TRY(r.begin_object());
    std::bitset<N> seen;
    bool first = true;
    std::string_view key;
    std::size_t expected = 0;  // keys mostly come in declaration order: try that field first
    while (true) {
      auto more = r.next_key(first, key);
      if (!more) return fault(std::move(more.error()));
      if (!*more) break;
      std::size_t index = N;
      if (expected < N && shape.fields[expected] == key) {
        index = expected;
      } else {
        for (std::size_t i = 0; i < N; ++i) {
          if (shape.fields[i] == key) { index = i; break; }
        }
      }
      if (index < N) expected = index + 1;
      if (index == N) {
        CATALOG_TRY(r.skip());
        continue;
      }
      if (seen[index]) {
        return fault(r.error(fmt::format("duplicate field `{}`", shape.fields[index])));
      }
      seen[index] = true;
      CATALOG_TRY(field(r, index));
    }
    return check_missing(r, shape, seen);
  }
  if (*t == Token::array) {
    CATALOG_TRY(r.begin_array());
    bool first = true;
    for (std::size_t i = 0; i < N; ++i) {
      auto more = r.next_element(first);
      if (!more) return fault(std::move(more.error()));
      if (!*more) {
        if (i < shape.positional_min) {
          return fault(r.error(fmt::format("invalid length {}, expected {}", i, shape.length)));
        }
        return {};
      }
      CATALOG_TRY(field(r, i));
    }
    return r.end_positional(first, N, N);
  }
  return fault(r.invalid_type(shape.expecting));
}

// Reads a whole document whose value is an array of records.
template <class T, class ReadOne>
ReadResult<std::vector<T>> read_list(std::string_view text, ReadOne&& read_one) {
  Reader r(text);
  std::vector<T> out;
  CATALOG_TRY(r.begin_array());
  bool first = true;
  while (true) {
    auto more = r.next_element(first);
    if (!more) return fault(std::move(more.error()));
    if (!*more) break;
    auto item = read_one(r);
    if (!item) return fault(std::move(item.error()));
    out.push_back(std::move(*item));
  }
  CATALOG_TRY(r.finish());
  return out;
}

const Shape<4> kVenueShape{"struct Venue", "struct Venue with 4 elements",
                           {"code", "name", "mic", "country"}, std::bitset<4>("0011")};

ReadResult<Venue> read_venue(Reader& r) {
  Venue v;
  CATALOG_TRY(read_record(r, kVenueShape, [&](Reader& in, std::size_t i) -> ReadStatus {
    switch (i) {
      case 0: return read_string(in, v.code);
      case 1: return read_string(in, v.name);
      case 2: return read_optional_string(in, v.mic);
      default: return read_optional_string(in, v.country);
    }
  }));
  return v;
}

const Shape<7> kTickerShape{"struct Ticker", "struct Ticker with 7 elements",
                            {"id", "symbol", "base", "quote", "market", "broker", "provider"},
                            std::bitset<7>("1011111")};

ReadResult<Ticker> read_ticker(Reader& r) {
  Ticker t;
  CATALOG_TRY(read_record(r, kTickerShape, [&](Reader& in, std::size_t i) -> ReadStatus {
    switch (i) {
      case 0: return read_uuid(in, t.id);
      case 1: return read_string(in, t.symbol);
      case 2: return read_uuid(in, t.base);
      case 3: return read_uuid(in, t.quote);
      case 4: return read_string(in, t.market);
      case 5: return read_broker(in, t.broker);
      default: return read_provider(in, t.provider);
    }
  }));
  return t;
}

const Shape<3> kCoverageShape{"struct Coverage", "struct Coverage with 3 elements",
                              {"intervals", "from", "live"}, std::bitset<3>("101")};

ReadResult<Coverage> read_coverage_record(Reader& r) {
  Coverage c;
  CATALOG_TRY(read_record(r, kCoverageShape, [&](Reader& in, std::size_t i) -> ReadStatus {
    switch (i) {
      case 0: return read_string_list(in, c.intervals);
      case 1: return read_optional_string(in, c.from);
      default: return read_bool(in, c.live);
    }
  }));
  return c;
}

const Shape<3> kPatchShape{"struct Patch", "struct Patch with 3 elements",
                           {"intervals", "from", "live"}, std::bitset<3>("000"), 3};

ReadResult<Patch> read_patch(Reader& r) {
  Patch p;
  CATALOG_TRY(read_record(r, kPatchShape, [&](Reader& in, std::size_t i) -> ReadStatus {
    switch (i) {
      case 0: return read_optional_string_list(in, p.intervals);
      case 1: return read_optional_string(in, p.from);
      default: return read_optional_bool(in, p.live);
    }
  }));
  return p;
}

// Reads a JSON object as a map: each key by `read_key`, each value by `read_value`; a key
// given twice keeps its later value.
template <class ReadKey, class ReadValue>
ReadStatus read_map(Reader& r, ReadKey&& read_key, ReadValue&& read_value) {
  CATALOG_TRY(r.begin_object());
  bool first = true;
  std::string_view key;
  while (true) {
    auto more = r.next_key(first, key);
    if (!more) return fault(std::move(more.error()));
    if (!*more) return {};
    auto k = read_key(r, key);
    if (!k) return fault(std::move(k.error()));
    CATALOG_TRY(read_value(r, std::move(*k)));
  }
}

ReadResult<HistoricalDataProvider> provider_key(const Reader& r, std::string_view key) {
  auto p = market::parse_provider(key);
  if (!p) return fault(unknown_variant(r, key, kProviderList));
  return *p;
}

const Shape<3> kFileShape{"struct File", "struct File with 3 elements",
                          {"providers", "venues", "feeds"}, std::bitset<3>("001"), 1};

ReadStatus read_providers(Reader& r, File& file) {
  return read_map(r, provider_key, [&](Reader& in, HistoricalDataProvider p) -> ReadStatus {
    auto c = read_coverage_record(in);
    if (!c) return fault(std::move(c.error()));
    file.providers[static_cast<std::size_t>(p)] = std::move(*c);
    return {};
  });
}

ReadStatus read_venue_patches(Reader& r, File& file) {
  return read_map(r, provider_key, [&](Reader& in, HistoricalDataProvider p) -> ReadStatus {
    auto& patches = file.venues[static_cast<std::size_t>(p)];
    return read_map(
        in, [](const Reader&, std::string_view code) -> ReadResult<std::string> { return std::string(code); },
        [&](Reader& inner, std::string code) -> ReadStatus {
          auto patch = read_patch(inner);
          if (!patch) return fault(std::move(patch.error()));
          patches.insert_or_assign(std::move(code), std::move(*patch));
          return {};
        });
  });
}

ReadStatus read_feeds(Reader& r, File& file) {
  return read_map(
      r,
      [](const Reader& in, std::string_view key) -> ReadResult<TickerId> {
        auto id = Uuid::parse(key);
        if (!id) return fault(in.error(fmt::format("UUID parsing failed: {}", id.error().message())));
        return *id;
      },
      [&](Reader& in, TickerId id) -> ReadStatus {
        auto patch = read_patch(in);
        if (!patch) return fault(std::move(patch.error()));
        file.feeds.insert_or_assign(id, std::move(*patch));
        return {};
      });
}

// ---- assets -------------------------------------------------------------------------

// A member of an asset held until the asset's end: its key (none in the positional form)
// and the exact text of its value.
struct Held {
  std::string_view key;
  std::string_view value;
};

struct AssetShape {
  std::string_view length;  // "struct FiatAsset with 4 elements"
  std::size_t fields;       // 4 or 3
  bool sign_required;
};

constexpr AssetShape kAssetShapes[] = {
    {"struct FiatAsset with 4 elements", 4, true},
    {"struct CryptoAsset with 4 elements", 4, false},
    {"struct StockAsset with 3 elements", 3, false},
    {"struct EtfAsset with 3 elements", 3, false},
    {"struct FundAsset with 3 elements", 3, false},
};
constexpr std::array<std::string_view, 4> kAssetFields = {"id", "symbol", "name", "sign"};

struct AssetFields {
  AssetId id;
  std::string symbol;
  std::string name;
  std::optional<std::string> sign;
};

ReadStatus read_asset_field(Reader& in, std::size_t index, const AssetShape& shape, AssetFields& f) {
  switch (index) {
    case 0: return read_uuid(in, f.id);
    case 1: return read_string(in, f.symbol);
    case 2: return read_string(in, f.name);
    default: break;
  }
  if (shape.sign_required) return read_string(in, f.sign.emplace());  // a fiat sign may not be null
  return read_optional_string(in, f.sign);
}

// Reads the held members as the fields of the variant `type`. Faults point at `end`, the
// closing brace or bracket of the asset.
ReadResult<Asset> settle_asset(const Reader& r, market::AssetType type,
                               const std::vector<Held>& held, bool positional,
                               const ReadError& end) {
  const AssetShape& shape = kAssetShapes[static_cast<std::size_t>(type)];
  AssetFields f;
  const auto relocated = [&](ReadError e) { return fault(r.relocate(std::move(e), end)); };
  std::bitset<4> seen;
  if (positional) {
    if (held.size() < shape.fields) {
      return fault(r.relocate(
          ReadError{fmt::format("invalid length {}, expected {}", held.size(), shape.length), 0, 0},
          end));
    }
    if (held.size() > shape.fields) {
      return fault(r.relocate(ReadError{fmt::format("invalid length {}, expected {} elements in sequence",
                                                    held.size(), shape.fields),
                                        0, 0},
                              end));
    }
    for (std::size_t i = 0; i < shape.fields; ++i) {
      Reader in = r.content_reader(held[i].value);
      if (auto s = read_asset_field(in, i, shape, f); !s) return relocated(std::move(s.error()));
      seen[i] = true;
    }
  } else {
    for (const Held& h : held) {
      std::size_t index = shape.fields;
      for (std::size_t i = 0; i < shape.fields; ++i) {
        if (kAssetFields[i] == h.key) { index = i; break; }
      }
      if (index == shape.fields) continue;  // not a field of this variant: skipped
      if (seen[index]) {
        return relocated(ReadError{fmt::format("duplicate field `{}`", kAssetFields[index]), 0, 0});
      }
      seen[index] = true;
      Reader in = r.content_reader(h.value);
      if (auto s = read_asset_field(in, index, shape, f); !s) return relocated(std::move(s.error()));
    }
    for (std::size_t i = 0; i < shape.fields; ++i) {
      const bool required = i < 3 || shape.sign_required;
      if (required && !seen[i]) {
        return relocated(ReadError{fmt::format("missing field `{}`", kAssetFields[i]), 0, 0});
      }
    }
  }
  switch (type) {
    case market::AssetType::fiat:
      return Asset(market::FiatAsset{f.id, std::move(f.symbol), std::move(f.name), std::move(*f.sign)});
    case market::AssetType::crypto:
      return Asset(market::CryptoAsset{f.id, std::move(f.symbol), std::move(f.name), std::move(f.sign)});
    case market::AssetType::stock:
      return Asset(market::StockAsset{f.id, std::move(f.symbol), std::move(f.name)});
    case market::AssetType::etf:
      return Asset(market::EtfAsset{f.id, std::move(f.symbol), std::move(f.name)});
    case market::AssetType::fund: break;
  }
  return Asset(market::FundAsset{f.id, std::move(f.symbol), std::move(f.name)});
}

ReadStatus read_asset_type(Reader& r, market::AssetType& out) {
  auto t = r.peek();
  if (!t) return fault(std::move(t.error()));
  if (*t != Token::string) return fault(r.invalid_type("variant identifier"));
  auto s = r.string();
  if (!s) return fault(std::move(s.error()));
  auto type = market::parse_asset_type(*s);
  if (!type) return fault(unknown_variant(r, *s, kAssetTypeList));
  out = *type;
  return {};
}

class AssetReader {
 public:
  ReadResult<Asset> operator()(Reader& r) {
    held_.clear();
    auto t = r.peek();
    if (!t) return fault(std::move(t.error()));
    std::optional<market::AssetType> type;
    if (*t == Token::object) {
      CATALOG_TRY(r.begin_object());
      bool first = true;
      std::string_view key;
      while (true) {
        auto more = r.next_key(first, key);
        if (!more) return fault(std::move(more.error()));
        if (!*more) break;
        if (key == "type") {
          if (type) return fault(r.error("duplicate field `type`"));
          market::AssetType found{};
          CATALOG_TRY(read_asset_type(r, found));
          type = found;
          continue;
        }
        // The key's view is only valid until the next key: keep a copy of short keys
        // that name a field, and an empty key for the rest.
        std::string_view held_key;
        for (auto name : kAssetFields) {
          if (name == key) held_key = name;
        }
        auto value = r.raw();
        if (!value) return fault(std::move(value.error()));
        if (!held_key.empty()) held_.push_back({held_key, *value});
      }
      const ReadError end = r.error("");
      if (!type) return fault(r.error("missing field `type`"));
      return settle_asset(r, *type, held_, false, end);
    }
    if (*t == Token::array) {
      CATALOG_TRY(r.begin_array());
      bool first = true;
      auto more = r.next_element(first);
      if (!more) return fault(std::move(more.error()));
      if (!*more) return fault(r.error("missing field `type`"));
      market::AssetType found{};
      CATALOG_TRY(read_asset_type(r, found));
      while (true) {
        more = r.next_element(first);
        if (!more) return fault(std::move(more.error()));
        if (!*more) break;
        auto value = r.raw();
        if (!value) return fault(std::move(value.error()));
        held_.push_back({{}, *value});
      }
      return settle_asset(r, found, held_, true, r.error(""));
    }
    return fault(r.invalid_type("internally tagged enum Asset"));
  }

 private:
  std::vector<Held> held_;
};

}  // namespace

Coverage Patch::apply(const Coverage& base) const {
  Coverage out = base;
  if (intervals) out.intervals = *intervals;
  if (from) out.from = *from;
  if (live) out.live = *live;
  return out;
}

json::ReadResult<std::vector<Venue>> read_venues(std::string_view text) {
  return read_list<Venue>(text, read_venue);
}

json::ReadResult<std::vector<Asset>> read_assets(std::string_view text) {
  AssetReader reader;
  return read_list<Asset>(text, reader);
}

json::ReadResult<std::vector<Ticker>> read_tickers(std::string_view text) {
  return read_list<Ticker>(text, read_ticker);
}

json::ReadResult<File> read_coverage(std::string_view text) {
  Reader r(text);
  File file;
  auto t = r.peek();
  if (!t) return fault(std::move(t.error()));
  if (*t != Token::object && *t != Token::array) return fault(r.invalid_type("struct File"));
  CATALOG_TRY(read_record(r, kFileShape, [&](Reader& in, std::size_t i) -> ReadStatus {
    switch (i) {
      case 0: return read_providers(in, file);
      case 1: return read_venue_patches(in, file);
      default: return read_feeds(in, file);
    }
  }));
  CATALOG_TRY(r.finish());
  return file;
}

std::optional<Coverage> effective_coverage(const File& file, HistoricalDataProvider provider,
                                           std::string_view market, const TickerId& ticker) {
  const auto p = static_cast<std::size_t>(provider);
  if (!file.providers[p]) return std::nullopt;
  Coverage out = *file.providers[p];
  const auto& patches = file.venues[p];
  if (auto it = patches.find(market); it != patches.end()) out = it->second.apply(out);
  if (auto it = file.feeds.find(ticker); it != file.feeds.end()) out = it->second.apply(out);
  return out;
}

}  // namespace qv::market_data

#undef CATALOG_TRY
