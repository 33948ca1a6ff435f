// Reads a document of 50,000 ticker-like records (about 14 MB) in several ways:
//   CodecRecords   the record codec into typed records (the catalogue's path)
//   CodecTagged    the same rows as internally tagged unions with the tag written last
//   CodecTagFirst  the same unions with the tag written first, as programs mostly write them
//   FreeFormValue  our free-form value tree
//   NlohmannDom    nlohmann::json::parse into its DOM (the reference)
//   Write          the typed records written back compactly
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "quarvelline/base/json/codec.h"

namespace bench_rows {

namespace json = qv::json;

// Builds JSON arrays in memory and times several readers and one writer over them. The description
// functions tie C++ types to JSON keys and are found by argument-dependent lookup through their
// type_t argument, so they belong in the namespace of their types. document() writes the keys by
// hand, so its format string and the descriptions must change together. The benchmarks fetch their
// text before the timed loop, which keeps its construction out of the figures.
enum class Provider { binance, eodhd, ngn };
auto json_description(json::type_t<Provider>) {
  return json::enumeration<Provider>({{Provider::binance, "binance"}, {Provider::eodhd, "eodhd"}, {Provider::ngn, "ngn_market"}});
}

struct Coverage {
  std::vector<std::string> intervals;
  std::optional<std::string> first_day;
  bool live = false;
  friend auto json_description(json::type_t<Coverage>) {
    // The generated text carries all three keys in every record, so the paths for an absent
    // first_day or live are not measured.
    return json::record<Coverage>("Coverage", json::field("intervals", &Coverage::intervals),
                                  json::optional_field("first_day", &Coverage::first_day),
                                  json::defaulted_field("live", &Coverage::live));
  }
};

struct Row {
  std::string id;
  std::string symbol;
  std::string base;
  std::string quote;
  std::string venue;
  Provider provider = Provider::binance;
  double tick = 0.0;
  std::uint64_t trades = 0;
  Coverage coverage;
  friend auto json_description(json::type_t<Row>) {
    return json::record<Row>("Ticker", json::field("id", &Row::id), json::field("symbol", &Row::symbol),
                             json::field("base", &Row::base), json::field("quote", &Row::quote),
                             json::field("venue", &Row::venue), json::field("provider", &Row::provider),
                             json::field("tick", &Row::tick), json::field("trades", &Row::trades),
                             json::field("coverage", &Row::coverage));
  }
};

// No generated record has this shape; it gives the union a second alternative. Its only key, id,
// also occurs in Row, so the tag has to tell the two apart.
struct Other {
  std::string id;
  friend auto json_description(json::type_t<Other>) {
    return json::record<Other>("Other", json::field("id", &Other::id));
  }
};

// A type of its own rather than an alias, so that lookup reaches the description in this
// namespace. The inherited constructors let it be built from a Row or an Other.
struct Tagged : std::variant<Row, Other> {
  using variant::variant;
};
// The tag names follow the order of the variant's alternatives: "ticker" for Row, "other" for
// Other. Reordering one list means reordering the other.
auto json_description(json::type_t<Tagged>) { return json::tagged<Tagged>("type", "Tagged", {"ticker", "other"}); }

}  // namespace bench_rows

namespace {

using bench_rows::Row;
using bench_rows::Tagged;

enum class Tag { none, last, first };

// Values derive from the index alone, so repeated runs read identical text. Record 10, for
// example, gets the symbol SYM10USDT, 310 trades and the first day 2019-01-02. Either tag position
// adds 18 characters per record, so both tagged texts have the same length and differ only in key
// order.
std::string document(Tag tag) {
  std::string out = "[\n";
  for (int i = 0; i < 50'000; ++i) {
    // The separator precedes every record but the first, since JSON allows no trailing comma.
    if (i > 0) out += ",\n";
    out += fmt::format(
        R"(  {{{}"id": "{:08x}-1c2d-4e5f-8a9b-{:012x}", "symbol": "SYM{}USDT", "base": "{:08x}-0000-4000-8000-000000000001", )"
        R"("quote": "{:08x}-0000-4000-8000-000000000002", "venue": "XBIN", "provider": "binance", "tick": {}, )"
        R"("trades": {}, "coverage": {{"intervals": ["1m", "5m", "1h", "1d"], "first_day": "2019-01-0{}", "live": true}}{}}})",
        tag == Tag::first ? R"("type": "ticker", )" : "", i, i * 7919, i, i, i, 0.0001 * (i % 97 + 1), i * 31,
        i % 9 + 1, tag == Tag::last ? R"(, "type": "ticker")" : "");
  }
  out += "\n]";
  return out;
}

const std::string& plain_text() {
  // Built on the first call and kept until exit, so repeated calls of a benchmark function share
  // one text.
  static const std::string text = document(Tag::none);
  return text;
}
const std::string& tagged_text() {
  static const std::string text = document(Tag::last);
  return text;
}
const std::string& tag_first_text() {
  static const std::string text = document(Tag::first);
  return text;
}

void CodecRecords(benchmark::State& state) {
  const std::string& text = plain_text();
  for (auto _ : state) {
    auto rows = qv::json::read_text<std::vector<Row>>(text);
    // The count must equal the loop bound in document().
    if (!rows || rows->size() != 50'000) state.SkipWithError("read failed");
    // The rows are destroyed at the end of the loop body, so freeing them is timed too.
    benchmark::DoNotOptimize(rows);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void read_tagged(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto rows = qv::json::read_text<std::vector<Tagged>>(text);
    if (!rows || rows->size() != 50'000) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(rows);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void CodecTagged(benchmark::State& state) { read_tagged(state, tagged_text()); }

void CodecTagFirst(benchmark::State& state) { read_tagged(state, tag_first_text()); }

void FreeFormValue(benchmark::State& state) {
  const std::string& text = plain_text();
  for (auto _ : state) {
    auto value = qv::json::parse_value(text);
    if (!value) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void NlohmannDom(benchmark::State& state) {
  const std::string& text = plain_text();
  for (auto _ : state) {
    // Malformed text throws here instead of returning an error, hence no check on the result.
    auto value = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void Write(benchmark::State& state) {
  auto rows = qv::json::read_text<std::vector<Row>>(plain_text());
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = qv::json::to_text(*rows);
    // Throughput is based on the compact output's size, not on the longer input; the rows never
    // change, so the last size holds for every iteration.
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}

}  // namespace

BENCHMARK(CodecRecords)->Unit(benchmark::kMillisecond);
BENCHMARK(CodecTagged)->Unit(benchmark::kMillisecond);
BENCHMARK(CodecTagFirst)->Unit(benchmark::kMillisecond);
BENCHMARK(FreeFormValue)->Unit(benchmark::kMillisecond);
BENCHMARK(NlohmannDom)->Unit(benchmark::kMillisecond);
BENCHMARK(Write)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
