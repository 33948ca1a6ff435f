// Builds the catalogue from a generated stand-in of full size (19 venues, 36751 assets,
// 53517 tickers, about 22 MB of pretty-printed JSON shaped like the shipped documents) and
// from the embedded documents, reporting build time and peak memory, then times ticker
// searches. Reference in the same run: nlohmann-json parsing the same texts into a DOM.
#include <sys/wait.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "quarvelline/market_data/documents.h"
#include "quarvelline/market_data/market_catalog.h"

namespace {

using qv::market_data::CatalogDocuments;
using qv::market_data::MarketCatalog;
using Clock = std::chrono::steady_clock;

// Keeps the four texts together. documents() passes them by position, so its order must match the
// members of CatalogDocuments.
struct StandIn {
  std::string venues, assets, coverage, tickers;
  CatalogDocuments documents() const { return {venues, assets, coverage, tickers}; }
};

// The last group holds n itself in hexadecimal, so ids differ as long as n stays below 2^48; the
// other groups only spread its bits about. The fixed 4 and 8 put the version and variant digits
// where a random UUID has them. For n = 1 the text is 9e3779b1-0001-4000-8000-000000000001.
std::string uuid_text(std::uint64_t n) {
  return fmt::format("{:08x}-{:04x}-4{:03x}-8{:03x}-{:012x}", static_cast<std::uint32_t>(n * 2654435761u),
                     n & 0xffff, (n >> 4) & 0xfff, (n >> 8) & 0xfff, n);
}

// An upper-case symbol of one to five letters for `n`, distinct for distinct n.
std::string letters(std::size_t n) {
  // Writes n in base 26 with A as zero, putting the lowest digit in first and each higher one
  // before it. n = 1000 leaves the remainders 12, 12 and 1, which gives BMM; the do-while lets n =
  // 0 still yield A.
  std::string s;
  do {
    s.insert(s.begin(), static_cast<char>('A' + n % 26));
    n /= 26;
  } while (n > 0 && s.size() < 6);
  return s;
}

// Assets are added in a fixed order, and tickers refer to them by index: 0 to 24 are currencies,
// 25 to 607 coins, 608 onwards stocks and then ETFs. Adding or removing an asset shifts the index
// numbers written out further down.
StandIn make_stand_in() {
  StandIn out;
  const char* venue_codes[] = {"binance", "XNYS", "ARCX", "XASE", "XNAS", "BATS", "us", "PINX", "OTCB", "OTCQ",
                               "CAVE", "PSGM", "OTCM", "otcbb", "nmfqs", "XLON", "XETR", "XTSE", "XNSA"};
  out.venues = "[\n";
  for (std::size_t i = 0; i < std::size(venue_codes); ++i) {
    out.venues += fmt::format(
        "    {{\n        \"code\": \"{0}\",\n        \"name\": \"Venue {0}\",\n        \"mic\": null,\n"
        "        \"country\": \"US\"\n    }}{1}\n",
        venue_codes[i], i + 1 < std::size(venue_codes) ? "," : "");
  }
  out.venues += "]\n";

  // The order counts: the listings below name their quote currency by its position here, such as 2
  // for GBP and 5 for NGN.
  const char* fiat[] = {"USD", "EUR", "GBP", "CAD", "TRY", "NGN", "JPY", "CHF", "AUD", "BRL", "ARS", "MXN", "ZAR",
                        "PLN", "RON", "UAH", "CZK", "SEK", "NOK", "DKK", "HUF", "IDR", "INR", "KRW", "COP"};
  std::vector<std::string> rows;
  std::vector<std::string> symbols;  // by asset index
  // Starts at 1 and rises once per asset, so the asset at index i gets uuid_text(i + 1). asset_id
  // below depends on this.
  std::uint64_t next_id = 1;
  const auto add_asset = [&](std::string_view type, std::string symbol, std::string name, bool sign,
                             bool isin) {
    std::string row = fmt::format(
        "    {{\n        \"id\": \"{}\",\n        \"type\": \"{}\",\n        \"symbol\": \"{}\",\n"
        "        \"name\": \"{}\"",
        uuid_text(next_id++), type, symbol, name);
    if (sign) row += type == "fiat" ? ",\n        \"sign\": \"\\u00a4\"" : ",\n        \"sign\": null";
    // next_id has already moved on by now, so the ISIN carries the id's number plus one: the first
    // stock has id number 609 and ISIN US0000000610.
    if (isin) row += fmt::format(",\n        \"isin\": \"US{:010d}\"", next_id);
    row += "\n    }";
    rows.push_back(std::move(row));
    symbols.push_back(std::move(symbol));
  };
  for (const char* f : fiat) add_asset("fiat", f, fmt::format("Currency {}", f), true, false);
  for (std::size_t i = 0; i < 583; ++i) {
    add_asset("crypto", i == 0 ? "BTC" : i == 1 ? "ETH" : fmt::format("C{}", letters(i)),
              i == 0 ? "Bitcoin" : fmt::format("Coin {} Network", letters(i)), true, false);
  }
  const std::size_t stocks = 23644, etfs = 12499;
  for (std::size_t i = 0; i < stocks + etfs; ++i) {
    const bool etf = i >= stocks;
    std::string name = etf ? fmt::format("Index {} Fund ETF", letters(i)) : fmt::format("{} Holdings Inc", letters(i));
    if (i % 42 == 0) name += " S.p.A. \\u00e9quit\\u00e9";  // some names outside ASCII
    add_asset(etf ? "etf" : "stock", letters(i + 1000), std::move(name), false, i % 3 != 2);
  }
  out.assets = "[\n";
  for (std::size_t i = 0; i < rows.size(); ++i) out.assets += rows[i] + (i + 1 < rows.size() ? ",\n" : "\n");
  out.assets += "]\n";

  out.coverage = R"({
    "providers": {
        "binance": {"intervals": ["1s", "1m", "3m", "5m", "15m", "30m", "1h", "2h", "4h", "6h", "8h", "12h", "1d", "3d", "1w", "1mo"], "from": null, "live": true},
        "eodhd": {"intervals": ["1d"], "from": null, "live": false},
        "ngnmarket": {"intervals": ["1d"], "from": null, "live": false}
    },
    "venues": {"ngnmarket": {"us": {"from": "2021-08-03"}}},
    "feeds": {}
}
)";

  // Emptied for the tickers, whose id numbers are taken from rows.size(). symbols is kept, as the
  // tickers are still named from it.
  rows.clear();
  const auto asset_id = [](std::size_t index) { return uuid_text(index + 1); };
  const auto add_ticker = [&](std::string symbol, std::size_t base, std::size_t quote, std::string_view market,
                              std::string_view provider) {
    // Ticker ids count up from 1,000,000, well clear of the asset ids, which end at 36,751.
    // rows.size() is read before the row is added, so the first ticker gets exactly 1,000,000.
    rows.push_back(fmt::format(
        "    {{\n        \"id\": \"{}\",\n        \"symbol\": \"{}\",\n        \"base\": \"{}\",\n"
        "        \"quote\": \"{}\",\n        \"market\": \"{}\",\n        \"broker\": {},\n"
        "        \"provider\": \"{}\"\n    }}",
        uuid_text(1'000'000 + rows.size()), symbol, asset_id(base), asset_id(quote), market,
        provider == "binance" ? "\"binance\"" : "null", provider));
  };
  const std::size_t quotes[] = {25, 26, 1, 4, 25 + 5, 25 + 6, 25 + 7, 25 + 8};  // BTC, ETH, EUR, TRY, ...
  for (std::size_t i = 0; i < 2992; ++i) {
    // The base runs through the 581 coins after BTC and ETH, and the quote moves on after each
    // full round. i = 0 pairs asset 27 with BTC as CCBTC; i = 581 comes back to asset 27 with ETH
    // as CCETH.
    const std::size_t base = 25 + 2 + i % 581, quote = quotes[i / 581];
    add_ticker(symbols[base] + symbols[quote], base, quote, "binance", "binance");
  }
  struct Rows { std::string_view market, provider; std::size_t count; std::size_t quote; };
  // These counts add up to 50,525, which with the 2,992 coin pairs gives the 53,517 tickers.
  const Rows listing[] = {
      {"PINX", "eodhd", 8777, 0}, {"XLON", "eodhd", 7154, 2}, {"XNAS", "eodhd", 4971, 0},
      {"XETR", "eodhd", 4170, 1}, {"XNYS", "eodhd", 2552, 0}, {"ARCX", "eodhd", 2552, 0},
      {"XTSE", "eodhd", 2498, 3}, {"BATS", "eodhd", 1536, 0}, {"OTCB", "eodhd", 1284, 0},
      {"PSGM", "eodhd", 609, 0},  {"OTCQ", "eodhd", 516, 0},  {"CAVE", "eodhd", 471, 0},
      {"us", "eodhd", 376, 0},    {"XASE", "eodhd", 275, 0},  {"OTCM", "eodhd", 118, 0},
      {"nmfqs", "eodhd", 8, 0},   {"otcbb", "eodhd", 5, 0},   {"us", "ngnmarket", 12490, 0},
      {"XNSA", "ngnmarket", 163, 5}};
  const std::size_t first_listing = 25 + 583, listings = stocks + etfs;
  // Not reset between venues: each one takes up the assets where the previous one stopped. After
  // 36,143 listings the remainder wraps to the first stock, so the last 14,382 listings give an
  // asset a second ticker.
  std::size_t k = 0;
  for (const auto& r : listing) {
    for (std::size_t i = 0; i < r.count; ++i, ++k) {
      const std::size_t base = first_listing + k % listings;
      add_ticker(symbols[base], base, r.quote, r.market, r.provider);
    }
  }
  out.tickers = "[\n";
  for (std::size_t i = 0; i < rows.size(); ++i) out.tickers += rows[i] + (i + 1 < rows.size() ? ",\n" : "\n");
  out.tickers += "]\n";
  return out;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The key must include the colon and start the line. strtol skips the blanks after it and stops at
// the unit, so a line of VmRSS: 1234 kB gives 1234. The result is -1 if no line starts with the
// key.
long status_kb(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + std::string_view(key).size(), nullptr, 10);
  }
  return -1;
}

// Needs at least one run, as an empty list has no middle element. With 11 runs the result is the
// sixth fastest; with an even number it is the upper of the two middle ones. Whatever f releases
// before returning is timed too.
template <class F>
double median_ms(int runs, F&& f) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    f();
    times.push_back(ms_since(start));
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// Builds once in a child process, after releasing freed memory and resetting the
// resident-set high-water mark, and returns how far the build raised it above the resident
// set it started with, and how much stays resident with the built catalogue (KiB).
std::pair<long, long> build_memory_kb(const CatalogDocuments& documents) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return {-1, -1};
  const pid_t child = fork();
  if (child == 0) {
    close(pipe_fds[0]);
    // Hands freed heap pages back first. Otherwise the build could reuse pages already counted in
    // the starting size, and its growth would look too small.
    malloc_trim(0);
    // Writing 5 makes Linux lower VmHWM to the present resident size. The temporary stream closes
    // at the end of this statement, so the reset has been written before the starting size is
    // read.
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = status_kb("VmRSS:");
    auto built = MarketCatalog::build(documents);
    long out[2] = {status_kb("VmHWM:") - before, status_kb("VmRSS:") - before};
    if (!built) out[0] = out[1] = -1;
    (void)!write(pipe_fds[1], out, sizeof out);
    // _exit skips destructors and the flushing of stdio buffers, so text the parent had not yet
    // flushed is not printed a second time by the child.
    _exit(0);
  }
  // With the parent's copy of the write end closed, read returns at end of file if the child dies
  // early, and the -1 values below stand.
  close(pipe_fds[1]);
  long out[2] = {-1, -1};
  (void)!read(pipe_fds[0], out, sizeof out);
  close(pipe_fds[0]);
  waitpid(child, nullptr, 0);
  return {out[0], out[1]};
}

void report_build(std::string_view label, const CatalogDocuments& documents, int runs) {
  const std::size_t bytes = documents.venues.size() + documents.assets.size() + documents.coverage.size() +
                            documents.tickers.size();
  auto built = MarketCatalog::build(documents);
  if (!built) {
    fmt::print("{}: build failed: {}\n", label, built.error().message());
    std::exit(1);
  }
  // Timed by hand and not through median_ms, because the fastest run is wanted too and releasing
  // the catalogue must stay outside the clock.
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto begin = Clock::now();
    auto again = MarketCatalog::build(documents);
    times.push_back(ms_since(begin));  // the catalogue is released after the clock stops
  }
  std::sort(times.begin(), times.end());
  const double build = times[times.size() / 2];
  const double fastest = times.front();
  const double read = median_ms(runs, [&] {
    (void)qv::market_data::read_venues(documents.venues);
    (void)qv::market_data::read_assets(documents.assets);
    (void)qv::market_data::read_coverage(documents.coverage);
    (void)qv::market_data::read_tickers(documents.tickers);
  });
  const double dom = median_ms(runs, [&] {
    for (auto text : {documents.venues, documents.assets, documents.coverage, documents.tickers}) {
      auto value = nlohmann::json::parse(text.begin(), text.end());
      (void)value;
    }
  });
  fmt::print("{}: {} venues, {} assets, {} tickers, {:.1f} MB\n", label, built->venues().size(),
             built->assets().size(), built->tickers().size(), static_cast<double>(bytes) / 1e6);
  fmt::print("  build             {:8.1f} ms (median of {}; fastest {:.1f} ms)\n", build, runs, fastest);
  fmt::print("  of which reading  {:8.1f} ms (the four readers alone, records released)\n", read);
  fmt::print("  nlohmann DOM parse{:8.1f} ms   build / parse = {:.2f}\n", dom, build / dom);
  const auto [peak, kept] = build_memory_kb(documents);
  (void)kept;
  fmt::print("  memory of one build: peak +{:.1f} MiB resident (above the documents' texts)\n",
             static_cast<double>(peak) / 1024.0);
}

void report_search(const MarketCatalog& catalog, std::initializer_list<std::string_view> queries) {
  // Timed apart from the rest so that what a first call costs does not end up in the medians.
  const auto first = Clock::now();
  const std::size_t first_found = catalog.search_tickers("zzzz", 200).size();
  fmt::print("  first search reaching the names: {:.1f} us, {} tickers\n", ms_since(first) * 1000.0,
             first_found);
  fmt::print("  search (limit 200), median of 200 calls:\n");
  for (std::string_view q : queries) {
    std::size_t found = 0;
    std::vector<double> times;
    for (int i = 0; i < 200; ++i) {
      const auto start = Clock::now();
      found = catalog.search_tickers(q, 200).size();
      times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    fmt::print("    {:14} {:4} tickers {:9.1f} us\n", q, found, times[times.size() / 2]);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const auto start = Clock::now();
  const StandIn stand_in = make_stand_in();
  if (argc > 1 && std::string_view(argv[1]) == "--builds-only") {  // for profiling
    for (int i = 0; i < 20; ++i) (void)MarketCatalog::build(stand_in.documents());
    return 0;
  }
  fmt::print("generated the stand-in in {:.0f} ms\n", ms_since(start));
  report_build("full-size stand-in", stand_in.documents(), 11);
  // report_build released its own catalogues, so one is built again for searching. It is
  // dereferenced without a test because report_build ends the program when these same texts do not
  // build.
  auto built = MarketCatalog::build(stand_in.documents());
  // "#", "zq", "zzzz" and "fund etfz" match no name; "a h" and "c holdings" are held by
  // fewer names than their parts; "holdings incs" by none of the many holding its parts.
  report_search(*built, {"cabc", "CABC", "ca", "coin", "network", "fund etf", "\u00e9quit\u00e9", "zzzz", "zq",
                         "a", "#", "\u00e9", "fund etfz", "a h", "c holdings", "holdings incs", "inc s.p.a."});
  report_build("embedded documents", qv::market_data::embedded_documents(), 21);
  const auto& embedded = MarketCatalog::instance();
  if (!embedded) {
    fmt::print(stderr, "embedded catalogue: {}\n", embedded.error().message());
    return 1;
  }
  report_search(*embedded, {"btc", "BTC", "aapl", "bitcoin", "eth", "usdt", "bank", "zzzz", "zq"});
  return 0;
}
