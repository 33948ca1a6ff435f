#pragma once

#include "quarvelline/base/async/asio.h"  // before any other Asio header

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quarvelline/base/async/mutex.h"
#include "quarvelline/base/compute/compute_arena.h"
#include "quarvelline/base/error.h"
#include "quarvelline/base/file_system.h"
#include "quarvelline/base/time_text.h"
#include "quarvelline/engine/data/repository/repository_error.h"
#include "quarvelline/engine/data/repository/repository_info.h"
#include "quarvelline/sdk/market/ticker.h"
#include "quarvelline/sdk/quant/interval.h"

namespace qv::async {
class BlockingPool;
}

namespace qv::engine::data::repository {

// The error of setting the repository up: its display text is "Failed to initialize
// repository"; the cause is kept for logs and replies that show it.
class RepositoryInitializationError {
 public:
  explicit RepositoryInitializationError(RepositoryError cause) : cause_(std::move(cause)) {}
  std::string message() const { return "Failed to initialize repository"; }
  // RepositoryInitializationError(IO("..."))
  std::string debug() const { return "RepositoryInitializationError(" + cause_.debug() + ")"; }
  const RepositoryError& cause() const { return cause_; }

 private:
  RepositoryError cause_;
};

// What the repository works with; every part is required.
struct RepositoryParts {
  std::filesystem::path root;
  // Every listing, status query, footer read and write of catalog.json.
  files::FileSystem* file_system = nullptr;
  // Where directory walks and the cache's reads and writes run.
  async::BlockingPool* blocking = nullptr;
  // Where the footers of a scan are read side by side (none: one after another).
  compute::ComputeArena* compute = nullptr;
  // The instrument catalogue's ticker of an id, or none.
  std::function<std::optional<sdk::market::Ticker>(const sdk::market::TickerId&)> tickers;
};

// The local data repository: one Parquet file per provider, market venue, ticker, interval
// and month under its root, and the catalogue of what they hold, kept in catalog.json. Shared
// read-only by everything that uses it; only the update lock changes.
class DataRepository {
 public:
  // Creates the root and its missing parents.
  static Result<std::shared_ptr<DataRepository>, RepositoryInitializationError> open(RepositoryParts parts);

  const std::filesystem::path& root() const { return parts_.root; }
  files::FileSystem& file_system() const { return *parts_.file_system; }
  // The blocking pool the repository's file work runs on.
  async::BlockingPool& blocking() const { return *parts_.blocking; }
  // Held by whoever reads, changes and writes back catalog.json (a download committing a month,
  // a catalogue operation that scans), so that none of them loses another's month.
  const async::AsyncMutex& update_lock() const { return update_lock_; }

  // The catalogue: from catalog.json when it can be parsed, else a scan of the tree (under the
  // update lock), which is then written to catalog.json.
  boost::asio::awaitable<Result<std::vector<RepositoryInfo>, RepositoryError>> catalog() const;
  // The cached catalogue; none when catalog.json is missing or cannot be parsed (logged); an
  // IO error when it exists but cannot be read.
  boost::asio::awaitable<Result<std::optional<std::vector<RepositoryInfo>>, RepositoryError>> load_catalog() const;
  // Replaces catalog.json atomically with the entries; failures are logged, never returned.
  boost::asio::awaitable<void> write_catalog_cache(std::vector<RepositoryInfo> entries) const;
  // Walks the whole tree into catalogue entries (footers only, read in parallel).
  boost::asio::awaitable<Result<std::vector<RepositoryInfo>, RepositoryError>> scan_catalog() const;

  // The same operations on the calling thread, for callers already on the blocking pool.
  Result<std::optional<std::vector<RepositoryInfo>>, RepositoryError> load_catalog_now() const;
  void write_catalog_cache_now(const std::vector<RepositoryInfo>& entries) const;
  Result<std::vector<RepositoryInfo>, RepositoryError> scan_catalog_now() const;

  // The entry of one month file: its size from the file system and its row count from its
  // Parquet footer. Blocks on the disk.
  Result<RepositoryInfo, RepositoryError> count_records(const std::filesystem::path& path,
                                                        sdk::market::HistoricalDataProvider provider,
                                                        const sdk::market::TickerId& ticker, const std::string& symbol,
                                                        sdk::quant::Interval interval, Instant start, Instant end) const;

 private:
  explicit DataRepository(RepositoryParts parts) : parts_(std::move(parts)) {}

  // Which lines a read of catalog.json logs: all of them, or only that a cache was loaded (a
  // second look that must not repeat what the first one told).
  enum class CacheNotes : std::uint8_t { all, found_only };
  Result<std::optional<std::vector<RepositoryInfo>>, RepositoryError> read_catalog_file(CacheNotes notes) const;

  RepositoryParts parts_;
  async::AsyncMutex update_lock_;
};

// A path as messages quote it: in double quotes, backslashes and double quotes escaped.
std::string quoted_path(const std::filesystem::path& path);

}  // namespace qv::engine::data::repository
