#include <array>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "quarvelline/base/json/reader.h"
#include "quarvelline/engine/quant/data/live/kline_records.h"

namespace qv::quant::data::live {
namespace {

using json::ReadError;
using json::Reader;
using json::ReadResult;
using json::ReadStatus;
using json::Token;

ReadResult<std::int64_t> read_i64(Reader& r) {
  auto token = r.peek();
  if (!token) return std::unexpected(token.error());
  if (*token != Token::number) return std::unexpected(r.invalid_type("i64"));
  auto n = r.number();
  if (!n) return std::unexpected(n.error());
  switch (n->kind) {
    case json::Number::Kind::negative_integer: return n->i;
    case json::Number::Kind::unsigned_integer:
      if (n->u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::unexpected(r.invalid_value(*n, "i64"));
      }
      return static_cast<std::int64_t>(n->u);
    case json::Number::Kind::floating: break;
  }
  return std::unexpected(r.invalid_type(*n, "i64"));
}

ReadResult<std::uint64_t> read_u64(Reader& r) {
  auto token = r.peek();
  if (!token) return std::unexpected(token.error());
  if (*token != Token::number) return std::unexpected(r.invalid_type("u64"));
  auto n = r.number();
  if (!n) return std::unexpected(n.error());
  switch (n->kind) {
    case json::Number::Kind::unsigned_integer: return n->u;
    case json::Number::Kind::negative_integer: return std::unexpected(r.invalid_value(*n, "u64"));
    case json::Number::Kind::floating: break;
  }
  return std::unexpected(r.invalid_type(*n, "u64"));
}

ReadResult<std::string> read_text(Reader& r) {
  auto token = r.peek();
  if (!token) return std::unexpected(token.error());
  if (*token != Token::string) return std::unexpected(r.invalid_type("a string"));
  auto s = r.string();
  if (!s) return std::unexpected(s.error());
  return std::string(*s);
}

ReadResult<bool> read_bool(Reader& r) {
  auto token = r.peek();
  if (!token) return std::unexpected(token.error());
  if (*token != Token::boolean) return std::unexpected(r.invalid_type("a boolean"));
  return r.boolean();
}

// The twelve stream kline members in positional order: t, T, o, h, l, c, v, n, x, q, V, Q.
constexpr std::array<std::string_view, 12> kStreamKeys{"t", "T", "o", "h", "l", "c", "v", "n", "x", "q", "V", "Q"};

ReadStatus read_stream_member(Reader& r, std::size_t index, StreamKline& out) {
  Kline& k = out.kline;
  auto assign_text = [&](std::string& target) -> ReadStatus {
    auto v = read_text(r);
    if (!v) return std::unexpected(v.error());
    target = std::move(*v);
    return {};
  };
  auto assign_i64 = [&](std::int64_t& target) -> ReadStatus {
    auto v = read_i64(r);
    if (!v) return std::unexpected(v.error());
    target = *v;
    return {};
  };
  switch (index) {
    case 0: return assign_i64(k.open_time);
    case 1: return assign_i64(k.close_time);
    case 2: return assign_text(k.open);
    case 3: return assign_text(k.high);
    case 4: return assign_text(k.low);
    case 5: return assign_text(k.close);
    case 6: return assign_text(k.volume);
    case 7: {
      auto v = read_u64(r);
      if (!v) return std::unexpected(v.error());
      k.number_of_trades = *v;
      return {};
    }
    case 8: {
      auto v = read_bool(r);
      if (!v) return std::unexpected(v.error());
      out.closed = *v;
      return {};
    }
    case 9: return assign_text(k.quote_asset_volume);
    case 10: return assign_text(k.taker_buy_base_volume);
    default: return assign_text(k.taker_buy_quote_volume);
  }
}

ReadResult<StreamKline> read_stream_kline(Reader& r) {
  auto token = r.peek();
  if (!token) return std::unexpected(token.error());
  StreamKline out;
  if (*token == Token::array) {
    if (auto s = r.begin_array(); !s) return std::unexpected(s.error());
    bool first = true;
    for (std::size_t i = 0; i < kStreamKeys.size(); ++i) {
      auto more = r.next_element(first);
      if (!more) return std::unexpected(more.error());
      if (!*more) {
        return std::unexpected(r.error(fmt::format("invalid length {}, expected struct StreamKline with 12 elements", i)));
      }
      if (auto s = read_stream_member(r, i, out); !s) return std::unexpected(s.error());
    }
    if (auto s = r.end_positional(first, kStreamKeys.size(), kStreamKeys.size()); !s) {
      return std::unexpected(s.error());
    }
    return out;
  }
  if (*token != Token::object) return std::unexpected(r.invalid_type("struct StreamKline"));
  if (auto s = r.begin_object(); !s) return std::unexpected(s.error());
  std::array<bool, 12> seen{};
  bool first = true;
  std::string_view key;
  while (true) {
    auto more = r.next_key(first, key);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    std::optional<std::size_t> index;
    for (std::size_t i = 0; i < kStreamKeys.size(); ++i) {
      if (kStreamKeys[i] == key) index = i;
    }
    if (!index) {
      if (auto s = r.skip(); !s) return std::unexpected(s.error());
      continue;
    }
    if (seen[*index]) return std::unexpected(r.error(fmt::format("duplicate field `{}`", kStreamKeys[*index])));
    seen[*index] = true;
    if (auto s = read_stream_member(r, *index, out); !s) return std::unexpected(s.error());
  }
  for (std::size_t i = 0; i < kStreamKeys.size(); ++i) {
    if (!seen[i]) return std::unexpected(r.error(fmt::format("missing field `{}`", kStreamKeys[i])));
  }
  return out;
}

ReadResult<StreamKline> read_frame(Reader& r) {
  auto token = r.peek();
  if (!token) return std::unexpected(token.error());
  if (*token == Token::array) {
    if (auto s = r.begin_array(); !s) return std::unexpected(s.error());
    bool first = true;
    auto more = r.next_element(first);
    if (!more) return std::unexpected(more.error());
    if (!*more) return std::unexpected(r.error("invalid length 0, expected struct StreamFrame with 1 element"));
    auto kline = read_stream_kline(r);
    if (!kline) return std::unexpected(kline.error());
    if (auto s = r.end_positional(first, 1, 1); !s) return std::unexpected(s.error());
    return kline;
  }
  if (*token != Token::object) return std::unexpected(r.invalid_type("struct StreamFrame"));
  if (auto s = r.begin_object(); !s) return std::unexpected(s.error());
  std::optional<StreamKline> kline;
  bool first = true;
  std::string_view key;
  while (true) {
    auto more = r.next_key(first, key);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    if (key != "k") {
      if (auto s = r.skip(); !s) return std::unexpected(s.error());
      continue;
    }
    if (kline) return std::unexpected(r.error("duplicate field `k`"));
    auto k = read_stream_kline(r);
    if (!k) return std::unexpected(k.error());
    kline = std::move(*k);
  }
  if (!kline) return std::unexpected(r.error("missing field `k`"));
  return std::move(*kline);
}

ReadResult<Kline> read_rest_row(Reader& r) {
  auto token = r.peek();
  if (!token) return std::unexpected(token.error());
  if (*token != Token::array) return std::unexpected(r.invalid_type("tuple struct RestKline"));
  if (auto s = r.begin_array(); !s) return std::unexpected(s.error());
  Kline k;
  bool first = true;
  for (std::size_t i = 0; i < 12; ++i) {
    auto more = r.next_element(first);
    if (!more) return std::unexpected(more.error());
    if (!*more) {
      return std::unexpected(
          r.error(fmt::format("invalid length {}, expected tuple struct RestKline with 12 elements", i)));
    }
    ReadStatus status;
    auto text = [&](std::string& target) -> ReadStatus {
      auto v = read_text(r);
      if (!v) return std::unexpected(v.error());
      target = std::move(*v);
      return {};
    };
    auto time = [&](std::int64_t& target) -> ReadStatus {
      auto v = read_i64(r);
      if (!v) return std::unexpected(v.error());
      target = *v;
      return {};
    };
    switch (i) {
      case 0: status = time(k.open_time); break;
      case 1: status = text(k.open); break;
      case 2: status = text(k.high); break;
      case 3: status = text(k.low); break;
      case 4: status = text(k.close); break;
      case 5: status = text(k.volume); break;
      case 6: status = time(k.close_time); break;
      case 7: status = text(k.quote_asset_volume); break;
      case 8: {
        auto v = read_u64(r);
        if (!v) return std::unexpected(v.error());
        k.number_of_trades = *v;
        break;
      }
      case 9: status = text(k.taker_buy_base_volume); break;
      case 10: status = text(k.taker_buy_quote_volume); break;
      default: status = r.skip(); break;
    }
    if (!status) return std::unexpected(status.error());
  }
  if (auto s = r.end_positional(first, 12, 12); !s) return std::unexpected(s.error());
  return k;
}

}  // namespace

Result<StreamKline> read_stream_frame(std::string_view text) {
  Reader r(text);
  auto frame = read_frame(r);
  if (!frame) return std::unexpected(frame.error().error());
  if (auto s = r.finish(); !s) return std::unexpected(s.error().error());
  return std::move(*frame);
}

Result<std::vector<Kline>> read_rest_klines(std::string_view body) {
  Reader r(body);
  auto token = r.peek();
  if (!token) return std::unexpected(token.error().error());
  if (*token != Token::array) return std::unexpected(r.invalid_type("a sequence").error());
  if (auto s = r.begin_array(); !s) return std::unexpected(s.error().error());
  std::vector<Kline> rows;
  bool first = true;
  while (true) {
    auto more = r.next_element(first);
    if (!more) return std::unexpected(more.error().error());
    if (!*more) break;
    auto row = read_rest_row(r);
    if (!row) return std::unexpected(row.error().error());
    rows.push_back(std::move(*row));
  }
  if (auto s = r.finish(); !s) return std::unexpected(s.error().error());
  return rows;
}

}  // namespace qv::quant::data::live
