/*
 * Builds the market catalog from four JSON documents and answers lookups by id, by base asset and
 * by search text. MarketCatalog::build() moves the parsed lists into one Data object and then
 * indexes them. The indexes hold pointers and string views into those lists, so a list must not
 * grow, shrink or be reordered once it is indexed. Parsing the tickers and building the search
 * lists run beside the main path and are waited for before the catalog is handed out. The
 * process-wide catalog is built on first use from documents linked into the program, and its
 * outcome, success or error, is kept for later callers.
 */
#include "quarvelline/market_data/market_catalog.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <type_traits>
#include <unordered_set>
#include <variant>

#include <fmt/format.h>

#include "quarvelline/base/job_beside.h"
#include "quarvelline/base/text.h"
#include "quarvelline/sdk/market/unicode_case.h"
#include "quarvelline/market_data/documents.h"

extern "C" {
// Each pair marks the first byte of a linked-in document and the byte just past its last; the
// length is their difference.
extern const char qv_catalog_venues_begin[], qv_catalog_venues_end[];
extern const char qv_catalog_assets_begin[], qv_catalog_assets_end[];
extern const char qv_catalog_coverage_begin[], qv_catalog_coverage_end[];
extern const char qv_catalog_tickers_begin[], qv_catalog_tickers_end[];
}

namespace qv::market_data {
namespace {

using sdk::market::Coverage;
using sdk::market::lower_case;

constexpr std::string_view kVenuesPath = "data/v3/venues.json";
constexpr std::string_view kAssetsPath = "data/v3/assets.json";
constexpr std::string_view kCoveragePath = "data/v3/coverage.json";
constexpr std::string_view kTickersPath = "data/v3/tickers.json";

// A view of the linked-in bytes, without a copy.
std::string_view embedded(const char* begin, const char* end) {
  return {begin, static_cast<std::size_t>(end - begin)};
}

// Venue codes and ticker symbols become folder and file names of stored candles.
bool unsafe_in_path(std::string_view text) {
  // The length 3 is spelled out because the set ends in a zero byte, at which a view made from the
  // bare literal would stop. Two dots are refused anywhere, so "a..b" fails while "a.b" passes.
  return text.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos ||
         text.find("..") != std::string_view::npos;
}

std::unexpected<CatalogLoadError> load_error(CatalogLoadError::Variant v) {
  return std::unexpected(CatalogLoadError{std::move(v)});
}

// Identifier keys hashed and compared as two 64-bit words.
struct IdHash {
  // Multiplying one half by an odd constant before the xor makes ids with swapped halves hash
  // apart. The last multiplication carries differences upward, and the shift brings those mixed
  // bits down to where a bucket is chosen.
  std::size_t operator()(const Uuid& id) const noexcept {
    std::uint64_t w[2];
    std::memcpy(w, id.bytes().data(), sizeof w);
    return static_cast<std::size_t>((w[0] ^ (w[1] * 0x9e3779b97f4a7c15ULL)) * 0xff51afd7ed558ccdULL >> 7);
  }
};

struct IdEqual {
  bool operator()(const Uuid& a, const Uuid& b) const noexcept {
    std::uint64_t x[2], y[2];
    std::memcpy(x, a.bytes().data(), sizeof x);
    std::memcpy(y, b.bytes().data(), sizeof y);
    return x[0] == y[0] && x[1] == y[1];
  }
};

// Used to keep equal coverages once. Any field that takes part in the equality of Coverage may be
// left out here, but nothing that equality ignores may be mixed in, or equal values could hash
// apart.
struct CoverageHash {
  std::size_t operator()(const Coverage& c) const noexcept {
    std::size_t h = std::hash<bool>{}(c.live);
    const auto mix = [&](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
    for (const auto& i : c.intervals) mix(std::hash<std::string>{}(i));
    // The 1 added keeps a start whose hash is 0 from mixing in the same value as a missing start.
    mix(c.from ? std::hash<std::string>{}(*c.from) + 1 : 0);
    return h;
  }
};

// Asset names are found by substring through three exact indexes of the bytes, byte pairs and
// byte triples they hold. Every list names each name once, in asset order. A query of one or
// two bytes is answered by its list alone; a longer one walks the list of its rarest triple,
// keeps the names that also hold its second-rarest triple, and checks those.
class NameIndex {
 public:
  // Expects a list of pairs whose first member is the name, already in the case that queries will
  // use. Positions in this list are what candidates() later hands to its visitor, so the list must
  // stay in the same order.
  template <class Names>
  void build(const Names& names) {
    const auto bytes = [&](std::uint32_t n) -> std::string_view { return names[n].first; };
    const auto count = static_cast<std::uint32_t>(names.size());
    const auto byte = [](std::string_view s, std::size_t i) {
      return static_cast<std::uint32_t>(static_cast<unsigned char>(s[i]));
    };
    // Singles and pairs: a bucket per value.
    fill_direct(single_start_, single_, 256, count, [&](std::uint32_t n, auto&& visit) {
      const std::string_view s = bytes(n);
      for (std::size_t i = 0; i < s.size(); ++i) visit(byte(s, i));
    });
    fill_direct(pair_start_, pair_, 65536, count, [&](std::uint32_t n, auto&& visit) {
      const std::string_view s = bytes(n);
      for (std::size_t i = 0; i + 2 <= s.size(); ++i) visit((byte(s, i) << 8) | byte(s, i + 1));
    });
    // Triples: bucketed by their first two bytes; within a bucket the entries hold the third
    // byte above the name position and are sorted, so one triple's names form one run.
    if (count >= (1u << 24)) return;  // positions would not fit; searches then scan
    // Counts are stored one slot above their bucket, so the running sum below turns sizes[b] into
    // the start of bucket b and sizes[b + 1] into its end.
    std::vector<std::uint32_t> sizes(65536 + 1, 0);
    for (std::uint32_t n = 0; n < count; ++n) {
      const std::string_view s = bytes(n);
      for (std::size_t i = 0; i + 3 <= s.size(); ++i) ++sizes[((byte(s, i) << 8) | byte(s, i + 1)) + 1];
    }
    for (std::size_t b = 0; b < 65536; ++b) sizes[b + 1] += sizes[b];
    std::vector<std::uint32_t> entries(sizes[65536]);
    {
      // Place by third byte first, then by pair (both stable), so each pair bucket ends up
      // ordered by third byte and then by name.
      std::vector<std::uint32_t> third_start(256 + 1, 0);
      for (std::uint32_t n = 0; n < count; ++n) {
        const std::string_view s = bytes(n);
        for (std::size_t i = 0; i + 3 <= s.size(); ++i) ++third_start[byte(s, i + 2) + 1];
      }
      for (std::size_t b = 0; b < 256; ++b) third_start[b + 1] += third_start[b];
      // The upper half holds the pair and the lower half the finished entry. For "abc" in name 5
      // the pair is 0x6162 and the entry 0x63000005.
      std::vector<std::uint64_t> by_third(entries.size());
      for (std::uint32_t n = 0; n < count; ++n) {
        const std::string_view s = bytes(n);
        for (std::size_t i = 0; i + 3 <= s.size(); ++i) {
          const std::uint64_t pair = (byte(s, i) << 8) | byte(s, i + 1);
          by_third[third_start[byte(s, i + 2)]++] = (pair << 32) | (std::uint64_t{byte(s, i + 2)} << 24) | n;
        }
      }
      // A copy of the starts is advanced while placing, since sizes is still needed below as the
      // bucket bounds. Going through by_third in order keeps its sorting within each bucket.
      std::vector<std::uint32_t> at(sizes.begin(), sizes.end() - 1);
      for (const std::uint64_t e : by_third) entries[at[e >> 32]++] = static_cast<std::uint32_t>(e);
    }
    // Drop repeats of a triple within one name (they are adjacent now).
    triple_start_.assign(65536 + 1, 0);
    triple_.clear();
    triple_.reserve(entries.size());
    // The first entry of a bucket is kept without comparison, because its neighbour before belongs
    // to another pair and may be equal by chance. The starts are taken anew from the shortened
    // list.
    for (std::size_t b = 0; b < 65536; ++b) {
      for (std::uint32_t i = sizes[b]; i < sizes[b + 1]; ++i) {
        if (i == sizes[b] || entries[i] != entries[i - 1]) triple_.push_back(entries[i]);
      }
      triple_start_[b + 1] = static_cast<std::uint32_t>(triple_.size());
    }
    // Set last, as candidates() reads the triple lists only when this is true.
    triples_built_ = true;
  }

  // Calls `visit` with the position of every name that may contain `q`, in order, until it
  // returns true. Every name that contains `q` is visited; for a query of one or two bytes
  // only those are.
  template <class Visit>
  void candidates(std::string_view q, std::uint32_t name_count, Visit&& visit) const {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(q[i])); };
    if (q.size() == 1) {
      for (std::uint32_t n : run(single_start_, single_, byte(0))) {
        if (visit(n)) return;
      }
      return;
    }
    if (q.size() == 2) {
      for (std::uint32_t n : run(pair_start_, pair_, (byte(0) << 8) | byte(1))) {
        if (visit(n)) return;
      }
      return;
    }
    // Without triple lists every name is offered; the visitor's own test keeps the results the
    // same, only slower to reach.
    if (!triples_built_) {
      for (std::uint32_t n = 0; n < name_count; ++n) {
        if (visit(n)) return;
      }
      return;
    }
    // Keeps the two shortest lists. With list sizes 40, 7 and 12, the 7 pushes the 40 into second
    // place and the 12 then replaces it, leaving 7 and 12. A triple that no name holds has an
    // empty list, so nothing is visited.
    std::span<const std::uint32_t> rarest = triple_run((byte(0) << 16) | (byte(1) << 8) | byte(2));
    std::optional<std::span<const std::uint32_t>> second;
    for (std::size_t i = 1; i + 3 <= q.size(); ++i) {
      const auto names = triple_run((byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2));
      if (names.size() < rarest.size()) {
        second = rarest;
        rarest = names;
      } else if (!second || names.size() < second->size()) {
        second = names;
      }
    }
    std::size_t at = 0;  // position in `second`, which only moves forward
    for (std::uint32_t entry : rarest) {
      // Only the position is compared between the two lists, since their entries carry different
      // third bytes on top.
      const std::uint32_t n = entry & kPosition;
      if (second) {
        at = gallop(*second, at, n);
        // The second list has no name at or after this one, so no later entry of the rarest list
        // can be in both.
        if (at == second->size()) return;
        if (((*second)[at] & kPosition) != n) continue;
      }
      if (visit(n)) return;
    }
  }

 private:
  // The low 24 bits of an entry. build() skips the triples when there are too many names for this
  // width.
  static constexpr std::uint32_t kPosition = (1u << 24) - 1;

  // Fills one list per value by counting first and placing second. `grams` is called twice for
  // each name and must report the same values both times, or the places counted would not match
  // the entries written. `last` remembers the latest name listed under a value, which drops
  // repeats within a name.
  template <class Grams>
  static void fill_direct(std::vector<std::uint32_t>& start, std::vector<std::uint32_t>& out,
                          std::size_t buckets, std::uint32_t count, Grams&& grams) {
    start.assign(buckets + 1, 0);
    std::vector<std::uint32_t> last(buckets, UINT32_MAX);
    for (std::uint32_t n = 0; n < count; ++n) {
      grams(n, [&](std::uint32_t g) {
        if (last[g] != n) {
          last[g] = n;
          ++start[g + 1];
        }
      });
    }
    for (std::size_t g = 0; g < buckets; ++g) start[g + 1] += start[g];
    out.resize(start[buckets]);
    std::vector<std::uint32_t> at(start.begin(), start.end() - 1);
    // Needed between the passes: a value held by a single name still has that name in `last`, so
    // the second pass would skip it and leave its slot unfilled.
    std::fill(last.begin(), last.end(), UINT32_MAX);
    for (std::uint32_t n = 0; n < count; ++n) {
      grams(n, [&](std::uint32_t g) {
        if (last[g] != n) {
          last[g] = n;
          out[at[g]++] = n;
        }
      });
    }
  }

  static std::span<const std::uint32_t> run(const std::vector<std::uint32_t>& start,
                                            const std::vector<std::uint32_t>& out, std::uint32_t g) {
    // Before build() there are no starts to read, so the answer is an empty list.
    if (start.empty()) return {};
    return std::span<const std::uint32_t>(out).subspan(start[g], start[g + 1] - start[g]);
  }

  // The entries of one triple (its third byte above each name position).
  std::span<const std::uint32_t> triple_run(std::uint32_t triple) const {
    // The upper two bytes choose the bucket and the lowest is searched for in it: 0x616263 looks
    // in bucket 0x6162 for entries with 0x63 on top.
    const auto bucket = run(triple_start_, triple_, triple >> 8);
    const std::uint32_t third = triple & 0xff;
    const auto below = [](std::uint32_t entry, std::uint32_t t) { return (entry >> 24) < t; };
    const auto first = std::lower_bound(bucket.begin(), bucket.end(), third, below);
    // For a third byte of 255 the bound is 256, which no entry reaches, so the run extends to the
    // end of the bucket.
    const auto last = std::lower_bound(first, bucket.end(), third + 1, below);
    return bucket.subspan(static_cast<std::size_t>(first - bucket.begin()), static_cast<std::size_t>(last - first));
  }

  // The first position from `at` on whose name is not before `n`.
  static std::size_t gallop(std::span<const std::uint32_t> names, std::size_t at, std::uint32_t n) {
    // Doubles its step until it passes `n`, then halves the gap, which makes short hops cheap and
    // long ones logarithmic. For the names 2 4 6 8 10 12 with at = 0 and n = 11 it probes 2, 4 and
    // 8, runs off the end, and searches positions 4 and 5 to return 5. Everything before `at` is
    // known to come before `n` throughout; the size of the list means no such name is left.
    const auto before = [&](std::size_t i) { return (names[i] & kPosition) < n; };
    std::size_t step = 1, hi = at;
    while (hi < names.size() && before(hi)) {
      at = hi + 1;
      hi += step;
      step *= 2;
    }
    hi = std::min(hi, names.size());
    while (at < hi) {
      const std::size_t mid = at + (hi - at) / 2;
      if (before(mid)) at = mid + 1; else hi = mid;
    }
    return at;
  }

  // Each start list has one element more than there are values, so the entries of value g run from
  // start[g] up to start[g + 1], even for the last one.
  std::vector<std::uint32_t> single_start_, single_;
  std::vector<std::uint32_t> pair_start_, pair_;
  std::vector<std::uint32_t> triple_start_, triple_;
  bool triples_built_ = false;
};

// Runs `work` on a thread of its own (JobBeside), or later on the caller's when no thread can
// be had. The thread is joined when the handle is dropped, so nothing outlives the build.
template <class R>
class Beside {
 public:
  // The job keeps a pointer to this object and writes the result through it, so the object must
  // stay where it was made; the deleted copy operations also rule out moves.
  template <class Work>
  explicit Beside(Work work)
      : job_(kBesideThread, [this, work = std::move(work)]() mutable {
          if constexpr (std::is_void_v<R>) {
            work();
          } else {
            result_.emplace(work());
          }
        }) {}
  Beside(const Beside&) = delete;
  Beside& operator=(const Beside&) = delete;

  // Moves the result out, so call it once. For a job without a result it only waits until the work
  // is done.
  R get() {
    job_.wait();
    if constexpr (!std::is_void_v<R>) return std::move(*result_);
  }

 private:
  static constexpr std::string_view kBesideThread = "qv-catalogue";
  std::optional<std::conditional_t<std::is_void_v<R>, std::monostate, R>> result_;
  JobBeside job_;  // joined before the result goes
};
// Takes the result type from the callable, so callers need not name it.
template <class Work>
Beside(Work) -> Beside<std::invoke_result_t<Work&>>;

// Holds views only, so the tickers it was made from must outlive any map that uses it.
// link_tickers() leaves the symbol empty to mean a whole market of a provider; index_tickers()
// fills in all three.
struct FeedKey {
  sdk::market::HistoricalDataProvider provider;
  std::string_view market;
  std::string_view symbol;
  friend bool operator==(const FeedKey&, const FeedKey&) = default;
};

struct FeedHash {
  std::size_t operator()(const FeedKey& k) const noexcept {
    const std::size_t a = std::hash<std::string_view>{}(k.market);
    const std::size_t b = std::hash<std::string_view>{}(k.symbol);
    return (a * 31 + b) * 3 + static_cast<std::size_t>(k.provider);
  }
};

}  // namespace

// Everything the catalog owns, kept behind a pointer so that moving a MarketCatalog leaves the
// lists, and the pointers into them, where they are.
struct MarketCatalog::Data {
  std::vector<sdk::market::Venue> venues;
  std::vector<sdk::market::Asset> assets;
  std::vector<sdk::market::Ticker> tickers;

  // The keys are views of the codes inside `venues`.
  std::unordered_map<std::string_view, const sdk::market::Venue*> venue_index;
  std::unordered_map<sdk::market::AssetId, const sdk::market::Asset*, IdHash, IdEqual> asset_index;
  std::unordered_map<sdk::market::TickerId, const sdk::market::Ticker*, IdHash, IdEqual> ticker_index;
  // The tickers of each asset as base: those of assets[i] are
  // by_base[base_start[i] .. base_start[i + 1]), in document order.
  std::vector<const sdk::market::Ticker*> by_base;
  // One element more than there are assets, so that the last asset has an end too.
  std::vector<std::uint32_t> base_start;
  // Keyed by lower-case symbol. Assets may share a symbol, so each key leads to a list of them in
  // document order.
  std::unordered_map<std::string, std::vector<const sdk::market::Asset*>, TextHash, std::equal_to<>>
      asset_symbol_index;
  // Lower-case names in asset order; the positions used by name_index refer to this list.
  std::vector<std::pair<std::string, const sdk::market::Asset*>> asset_names;
  // Sorted by lower-case symbol, which the prefix search relies on.
  std::vector<std::pair<std::string, const sdk::market::Ticker*>> symbol_index;

  // `asset` must point into `assets`, as its position there is found by subtraction.
  std::span<const sdk::market::Ticker* const> tickers_of(const sdk::market::Asset* asset) const {
    const auto a = static_cast<std::size_t>(asset - assets.data());
    return std::span<const sdk::market::Ticker* const>(by_base).subspan(base_start[a], base_start[a + 1] - base_start[a]);
  }

  NameIndex name_index;

  // Each distinct effective coverage once; tickers point into it.
  std::unordered_set<Coverage, CoverageHash> coverages;

  // The steps of build(), in its order; each stops at the first fault of its document.
  Result<void, CatalogLoadError> index_venues();
  Result<void, CatalogLoadError> index_assets();
  // Checks each ticker's names and references, gives it its coverage and lists it under its base.
  Result<void, CatalogLoadError> link_tickers(const File& file);
  // Needs every ticker's base position, so link_tickers() calls it after its last check.
  void index_by_base(const std::vector<std::uint32_t>& base_of, const std::vector<std::uint32_t>& base_count);
  Result<void, CatalogLoadError> index_tickers();
};

// The constructor and the defaulted members are defined here because the pointer can destroy a
// Data only where the type is complete. A catalog that was moved from holds no Data and may only
// be assigned to or destroyed.
MarketCatalog::MarketCatalog(std::unique_ptr<Data> data) : data_(std::move(data)) {}
MarketCatalog::MarketCatalog(MarketCatalog&&) noexcept = default;
MarketCatalog& MarketCatalog::operator=(MarketCatalog&&) noexcept = default;
MarketCatalog::~MarketCatalog() = default;

// The name check comes first, so a code that is both unfit for a path and a duplicate is reported
// as unfit.
Result<void, CatalogLoadError> MarketCatalog::Data::index_venues() {
  using E = CatalogLoadError;
  venue_index.reserve(venues.size());
  for (const auto& v : venues) {
    if (unsafe_in_path(v.code)) {
      return load_error(E::UnsafeName{std::string(kVenuesPath), "venue code", v.code, std::nullopt});
    }
    if (!venue_index.emplace(v.code, &v).second) return load_error(E::DuplicateVenue{v.code});
  }
  return {};
}

// Ids have to be unique while symbols need not be. Symbols are stored in lower case because
// search_tickers() lowers its query before looking them up.
Result<void, CatalogLoadError> MarketCatalog::Data::index_assets() {
  using E = CatalogLoadError;
  asset_index.reserve(assets.size());
  asset_symbol_index.reserve(assets.size());
  for (const auto& a : assets) {
    if (!asset_index.emplace(a.id(), &a).second) return load_error(E::DuplicateAssetId{a.id()});
    std::string symbol = lower_case(a.symbol());
    auto it = asset_symbol_index.find(symbol);
    if (it == asset_symbol_index.end()) it = asset_symbol_index.emplace(std::move(symbol), std::vector<const sdk::market::Asset*>{}).first;
    it->second.push_back(&a);
  }
  return {};
}

// Needs index_venues() and index_assets() to have run, as it looks up markets, bases and quotes in
// their maps. The first fault in document order ends it.
Result<void, CatalogLoadError> MarketCatalog::Data::link_tickers(const File& file) {
  using E = CatalogLoadError;
  // Tickers without a patch of their own share the coverage of their provider and market.
  std::unordered_map<FeedKey, const Coverage*, FeedHash> market_coverage;
  const Coverage* run_coverage = nullptr;  // shared coverage of the current run
  std::vector<std::uint32_t> base_of(tickers.size());  // asset position of each ticker's base
  std::vector<std::uint32_t> base_count(assets.size() + 1, 0);
  for (std::size_t i = 0; i < tickers.size(); ++i) {
    auto& t = tickers[i];
    if (unsafe_in_path(t.symbol)) {
      return load_error(E::UnsafeName{std::string(kTickersPath), "ticker symbol", t.symbol, t.id});
    }
    auto base = asset_index.find(t.base);
    if (base == asset_index.end()) {
      return load_error(E::DanglingAsset{t.id, t.symbol, E::Side::base, t.base});
    }
    // The map points into `assets`, so the subtraction gives the asset's position, later used to
    // group tickers by base.
    base_of[i] = static_cast<std::uint32_t>(base->second - assets.data());
    ++base_count[base_of[i]];
    if (!asset_index.contains(t.quote)) {
      return load_error(E::DanglingAsset{t.id, t.symbol, E::Side::quote, t.quote});
    }
    // Tickers come in runs of one provider and market: check each run's market once.
    const bool same_run = i > 0 && t.provider == tickers[i - 1].provider && t.market == tickers[i - 1].market;
    // Tickers that do not come in runs still work; their market is just looked up more often.
    if (!same_run) {
      if (!venue_index.contains(t.market)) return load_error(E::UnknownVenue{t.id, t.symbol, t.market});
      run_coverage = nullptr;
    }
    const bool own_patch = !file.feeds.empty() && file.feeds.contains(t.id);
    if (!own_patch) {
      // The pointer can be null within a run, namely when every ticker so far had a patch of its
      // own. The map is then asked, which also serves a provider and market that come back in a
      // later run.
      if (same_run && run_coverage != nullptr) {
        t.coverage_ref = run_coverage;
        continue;
      }
      if (auto shared = market_coverage.find(FeedKey{t.provider, t.market, {}}); shared != market_coverage.end()) {
        t.coverage_ref = run_coverage = shared->second;
        continue;
      }
    }
    // Reached for a ticker with its own patch, or for the first one of its provider and market
    // without.
    auto coverage = effective_coverage(file, t.provider, t.market, t.id);
    if (!coverage) return load_error(E::MissingCoverage{t.id, t.symbol, t.provider});
    // An equal coverage already in the set is reused. Elements of an unordered_set stay in place
    // when it grows, so references handed out earlier remain valid.
    t.coverage_ref = &*coverages.insert(std::move(*coverage)).first;
    // A coverage shaped by a ticker's own patch is never shared, or its neighbours would take over
    // that patch.
    if (!own_patch) market_coverage.emplace(FeedKey{t.provider, t.market, {}}, run_coverage = t.coverage_ref);
  }
  index_by_base(base_of, base_count);
  return {};
}

// Groups the tickers by base in one pass over known counts. Counts of 2, 0 and 3 give the starts
// 0, 2, 2, 5, so the second asset has an empty range. `fill` is a moving copy of the starts, and
// walking the tickers in order keeps document order within each asset.
void MarketCatalog::Data::index_by_base(const std::vector<std::uint32_t>& base_of,
                                        const std::vector<std::uint32_t>& base_count) {
  base_start.assign(assets.size() + 1, 0);
  for (std::size_t a = 0; a < assets.size(); ++a) base_start[a + 1] = base_start[a] + base_count[a];
  by_base.resize(tickers.size());
  std::vector<std::uint32_t> fill(base_start.begin(), base_start.end() - 1);
  for (std::size_t i = 0; i < tickers.size(); ++i) by_base[fill[base_of[i]]++] = &tickers[i];
}

// Refuses a repeated id, and also two ids for the same provider, market and symbol, compared with
// case. The `feeds` map serves only this check and holds views into `tickers`.
Result<void, CatalogLoadError> MarketCatalog::Data::index_tickers() {
  using E = CatalogLoadError;
  ticker_index.reserve(tickers.size());
  std::unordered_map<FeedKey, const sdk::market::Ticker*, FeedHash> feeds;
  feeds.reserve(tickers.size());
  for (const auto& t : tickers) {
    if (!ticker_index.emplace(t.id, &t).second) return load_error(E::DuplicateTickerId{t.id});
    auto [feed, fresh] = feeds.emplace(FeedKey{t.provider, t.market, t.symbol}, &t);
    if (!fresh) return load_error(E::DuplicateFeed{t.provider, t.market, t.symbol, feed->second->id, t.id});
  }
  return {};
}

// Faults are reported in a fixed order, whatever the threads do: venues, assets, coverage, then
// tickers. The texts behind `documents` must stay alive until this returns.
Result<MarketCatalog, CatalogLoadError> MarketCatalog::build(const CatalogDocuments& documents) {
  using E = CatalogLoadError;
  // Declared before the Beside handles, which are therefore destroyed first: on an early return
  // their threads are joined while Data still exists.
  auto d = std::make_unique<Data>();

  auto venues = read_venues(documents.venues);
  if (!venues) return load_error(E::Parse{std::string(kVenuesPath), venues.error().message()});
  // Moved into its final place before indexing, since the index keeps pointers to the elements.
  d->venues = std::move(*venues);
  if (auto indexed = d->index_venues(); !indexed) return std::unexpected(std::move(indexed.error()));

  // The tickers are read beside the assets; a fault in an earlier document still wins.
  Beside tickers_read([&documents] { return read_tickers(documents.tickers); });

  auto assets = read_assets(documents.assets);
  if (!assets) return load_error(E::Parse{std::string(kAssetsPath), assets.error().message()});
  d->assets = std::move(*assets);
  if (auto indexed = d->index_assets(); !indexed) return std::unexpected(std::move(indexed.error()));
  // The name list and its index are built beside the rest; only searches read them.
  Beside names_indexed([data = d.get()] {
    data->asset_names.reserve(data->assets.size());
    for (const auto& a : data->assets) data->asset_names.emplace_back(lower_case(a.name()), &a);
    data->name_index.build(data->asset_names);
  });

  auto file = read_coverage(documents.coverage);
  if (!file) return load_error(E::Parse{std::string(kCoveragePath), file.error().message()});

  // Asked for only after the coverage has been read, so a fault there is returned ahead of one in
  // the tickers.
  auto tickers = tickers_read.get();
  if (!tickers) return load_error(E::Parse{std::string(kTickersPath), tickers.error().message()});
  d->tickers = std::move(*tickers);
  // The symbol index cannot fail; it is built beside the checks (which touch only the
  // tickers' coverage references).
  Beside symbols_sorted([data = d.get()] {
    data->symbol_index.reserve(data->tickers.size());
    for (const auto& t : data->tickers) data->symbol_index.emplace_back(lower_case(t.symbol), &t);
    // A stable sort keeps tickers with the same symbol in document order, and so the search
    // results too.
    std::stable_sort(data->symbol_index.begin(), data->symbol_index.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
  });

  if (auto linked = d->link_tickers(*file); !linked) return std::unexpected(std::move(linked.error()));
  if (auto indexed = d->index_tickers(); !indexed) return std::unexpected(std::move(indexed.error()));
  // Both waits are needed before the catalog is returned, or a search could read lists that are
  // still being filled.
  symbols_sorted.get();
  names_indexed.get();
  return MarketCatalog(std::move(d));
}

// Returns null for an unknown id. The pointer is good for as long as the catalog's data lives.
const sdk::market::Ticker* MarketCatalog::ticker(const sdk::market::TickerId& id) const {
  auto it = data_->ticker_index.find(id);
  return it == data_->ticker_index.end() ? nullptr : it->second;
}

std::span<const sdk::market::Venue> MarketCatalog::venues() const { return data_->venues; }
std::span<const sdk::market::Asset> MarketCatalog::assets() const { return data_->assets; }
std::span<const sdk::market::Ticker> MarketCatalog::tickers() const { return data_->tickers; }
std::size_t MarketCatalog::coverage_count() const { return data_->coverages.size(); }

// An unknown asset and an asset that is no ticker's base both give an empty span.
std::span<const sdk::market::Ticker* const> MarketCatalog::tickers_of_asset(const sdk::market::AssetId& asset) const {
  auto it = data_->asset_index.find(asset);
  if (it == data_->asset_index.end()) return {};
  const auto a = static_cast<std::size_t>(it->second - data_->assets.data());
  return std::span<const sdk::market::Ticker* const>(data_->by_base).subspan(
      data_->base_start[a], data_->base_start[a + 1] - data_->base_start[a]);
}

// Collects matches in four steps, best first: tickers with exactly this symbol, longer symbols
// that begin with it, tickers whose base asset has this symbol, and tickers whose base asset's
// name contains it. Case and surrounding white space are ignored. A ticker found by several steps
// keeps its first place, and the search stops as soon as `limit` is reached.
std::vector<const sdk::market::Ticker*> MarketCatalog::search_tickers(std::string_view query,
                                                                 std::size_t limit) const {
  std::vector<const sdk::market::Ticker*> result;
  const std::string q = lower_case(text::trim_white_space(query));
  if (limit == 0 || q.empty()) return result;
  std::unordered_set<const sdk::market::Ticker*> added;
  // Capped so that a very large limit does not reserve memory for results that may not exist.
  added.reserve(std::min<std::size_t>(limit, 256));
  // Adds a ticker not yet in the result; true once the result is full.
  const auto add = [&](const sdk::market::Ticker* t) {
    if (added.insert(t).second) result.push_back(t);
    return result.size() >= limit;
  };

  const auto& symbols = data_->symbol_index;
  // In sorted order the symbols that begin with `q` stand together from here, and exact matches
  // come before longer ones. Stopping at a longer symbol below therefore cannot miss an exact one.
  auto it = std::lower_bound(symbols.begin(), symbols.end(), q,
                             [](const auto& entry, const std::string& v) { return entry.first < v; });
  std::vector<const sdk::market::Ticker*> prefixed;
  for (; it != symbols.end() && it->first.starts_with(q); ++it) {
    if (it->first.size() == q.size()) {
      if (add(it->second)) return result;
    } else {
      // Each entry is another ticker: once these fill the result the rest cannot show.
      prefixed.push_back(it->second);
      // With a limit of 3, one exact match and two longer symbols are enough to stop.
      if (result.size() + prefixed.size() >= limit) break;
    }
  }
  for (const auto* t : prefixed) {
    if (add(t)) return result;
  }

  if (auto found = data_->asset_symbol_index.find(q); found != data_->asset_symbol_index.end()) {
    for (const auto* asset : found->second) {
      // Only tickers with the asset as base are listed; those that have it as quote are not.
      for (const auto* t : data_->tickers_of(asset)) {
        if (add(t)) return result;
      }
    }
  }

  const auto& names = data_->asset_names;
  data_->name_index.candidates(q, static_cast<std::uint32_t>(names.size()), [&](std::uint32_t n) {
    // Sharing triples is not enough: "abc bcd" holds both triples of "abcd" but not the text
    // itself.
    if (names[n].first.find(q) == std::string::npos) return false;
    for (const auto* t : data_->tickers_of(names[n].second)) {
      if (add(t)) return true;
    }
    return false;
  });
  return result;
}

// The first caller builds while others wait for it. A load error is stored like a catalog and is
// not tried again; if the build throws, nothing is stored and the next call starts over. The
// reference lives as long as the cell.
const Result<MarketCatalog, CatalogLoadError>& CatalogCell::get() const {
  std::call_once(once_, [this] { result_.emplace(MarketCatalog::build(source_())); });
  return *result_;
}

CatalogDocuments embedded_documents() {
  return {embedded(qv_catalog_venues_begin, qv_catalog_venues_end),
          embedded(qv_catalog_assets_begin, qv_catalog_assets_end),
          embedded(qv_catalog_coverage_begin, qv_catalog_coverage_end),
          embedded(qv_catalog_tickers_begin, qv_catalog_tickers_end)};
}

namespace {

// Made on first use, which the language guarantees to happen once even with several threads. The
// documents are parsed only when get() is called.
const CatalogCell& process_cell() {
  static const CatalogCell cell(embedded_documents);
  return cell;
}

}  // namespace

const Result<MarketCatalog, CatalogLoadError>& MarketCatalog::instance() { return process_cell().get(); }

// Makes sure the process-wide catalog is loaded and passes on a copy of its error if it could not
// be.
Result<void, CatalogLoadError> market_catalog() {
  const auto& result = process_cell().get();
  if (!result) return std::unexpected(result.error());
  return {};
}

// A ticker that already carries its coverage is answered without touching the process-wide
// catalog. Any other is looked up by id, and a successful result holding null means that the
// catalog does not know it, so callers must test the pointer as well.
Result<const sdk::market::Coverage*, CatalogLoadError> coverage_of(const sdk::market::Ticker& ticker) {
  if (ticker.coverage_ref != nullptr) return ticker.coverage_ref;
  const auto& catalog = MarketCatalog::instance();
  if (!catalog) return std::unexpected(catalog.error());
  const sdk::market::Ticker* known = catalog->ticker(ticker.id);
  return known == nullptr ? nullptr : known->coverage_ref;
}

Result<std::vector<const sdk::market::Ticker*>, CatalogLoadError> search_tickers(std::string_view query,
                                                                                std::size_t limit) {
  // Checked before the catalog is asked for, so a blank query or a limit of zero neither starts
  // the load nor returns its error.
  if (limit == 0 || text::trim_white_space(query).empty()) return std::vector<const sdk::market::Ticker*>{};
  const auto& catalog = MarketCatalog::instance();
  if (!catalog) return std::unexpected(catalog.error());
  return catalog->search_tickers(query, limit);
}

}  // namespace qv::market_data
