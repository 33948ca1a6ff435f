/*
 * Lists what the local repository tree holds, from catalog.json when that can be used and
 * otherwise by scanning the tree. A scan has two stages: TreeWalk checks directory and file names
 * and collects month files without opening them, then the row counts are read in parallel and each
 * folder's months are joined into spans. The functions ending in _now do blocking file work, and
 * the coroutines run them on the blocking pool. catalog() ties it together: it tries the cache,
 * then takes the update lock, looks again, scans and writes the cache.
 */
#include "quarvelline/engine/data/repository/data_repository.h"

#include <charconv>
#include <limits>
#include <span>
#include <cstdint>
#include <exception>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "quarvelline/base/async/runtime.h"
#include "quarvelline/base/files.h"
#include "quarvelline/base/log.h"
#include "quarvelline/base/text.h"
#include "quarvelline/columnar/reader.h"
#include "quarvelline/engine/data/repository/data_source_error.h"
#include "quarvelline/engine/data/repository/repository_layout.h"

namespace qv::engine::data::repository {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

constexpr log::Target kLog("REPOSITORY");

// The years whose months an Instant can hold whole.
constexpr std::int32_t kFirstYear = 1678;
constexpr std::int32_t kLastYear = 2261;

// Used for bad names, misplaced folders and unreadable footers alike: the kind is IO, the code
// invalid_argument, and the text alone says which it was.
RepositoryError invalid_data(std::string text) {
  return RepositoryError::io(std::make_error_code(std::errc::invalid_argument), std::move(text));
}

// An error without a code becomes io_error, since a zero code would read as success. The text is
// the code's own message and names no path.
RepositoryError os_error(const files::FileError& error) {
  const std::error_code code = error.code() ? error.code() : std::make_error_code(std::errc::io_error);
  return RepositoryError::io(code, code.message());
}

// Stands in for the result when a pool job could not be joined or a footer read threw; the cause
// itself is not carried along.
RepositoryError background_failed() {
  return RepositoryError::io(std::make_error_code(std::errc::io_error), "background task failed");
}

// What a status query says of an entry; an entry whose status cannot be read is neither.
files::FileInfo::Kind kind_of(files::FileSystem& file_system, const fs::path& path) {
  auto info = file_system.stat(path);
  return info ? info->kind : files::FileInfo::Kind::other;
}

bool is_directory(files::FileSystem& file_system, const fs::path& path) {
  return kind_of(file_system, path) == files::FileInfo::Kind::directory;
}

// The final name component as text; empty when it is no UTF-8.
std::string name_text(const fs::path& path) {
  std::string name = path.filename().string();
  return text::is_valid_utf8(name) ? name : std::string();
}

Result<std::vector<std::string>, RepositoryError> list(files::FileSystem& file_system, const fs::path& folder) {
  auto names = file_system.list(folder);
  if (!names) return std::unexpected(os_error(names.error()));
  return std::move(*names);
}

// A signed decimal: an optional sign ('-' only when `negative_allowed`), then digits only.
template <class T>
std::optional<T> decimal(std::string_view text, bool negative_allowed) {
  // The sign is taken off by hand because from_chars accepts no leading '+'.
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || (negative_allowed && text.front() == '-'))) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Checked here because from_chars would accept a '-' left after the first sign, and "+-5" would
  // pass as a number.
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::int64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  // Digits too many for 64 bits fail here. A number that fits 64 bits but not T fails at the range
  // test below, so "4294967296" gives no std::uint32_t.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  const std::int64_t value = negative ? -magnitude : magnitude;
  if (value < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
      value > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
    return std::nullopt;
  }
  return static_cast<T>(value);
}

// The pieces of `text` between its hyphens, empty ones included ("a--b-" gives a, "", b, "").
std::vector<std::string_view> split_at_hyphens(std::string_view text) {
  std::vector<std::string_view> pieces;
  while (true) {
    const auto at = text.find('-');
    pieces.push_back(text.substr(0, at));
    // The rest is stored before returning, so the result holds at least one piece, even for an
    // empty text.
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + 1);
  }
}

// One month file found by the walk, before its footer is read.
struct MonthFile {
  fs::path path;
  // Both ends come from the file's name, not from its rows: 2024-02 spans 2024-02-01 00:00:00 to
  // 2024-02-29 23:59:59.
  Instant start{};
  Instant end{};
};

// The month files of one interval directory, in listing order.
struct IntervalFolder {
  sdk::market::HistoricalDataProvider provider{};
  sdk::market::TickerId ticker;
  std::string symbol;
  sdk::quant::Interval interval;
  std::vector<MonthFile> files;
};

// What the walk found: the month files in walk order, and the fault that stopped it, if one
// did (the files before the fault are kept: a damaged one among them is met first).
struct Walked {
  std::vector<IntervalFolder> folders;
  std::optional<RepositoryError> stopped;
};

// The walk over the tree: names checked, month files collected, nothing opened.
class TreeWalk {
 public:
  // Keeps references to both arguments, which must outlive the walk.
  TreeWalk(files::FileSystem& file_system, const RepositoryParts& parts) : fs_(file_system), parts_(parts) {}

  // Callable on an rvalue only, because it moves the collected folders out: one TreeWalk serves
  // one walk.
  Walked run() && {
    if (auto walked = walk(); !walked) return Walked{std::move(folders_), std::move(walked.error())};
    return Walked{std::move(folders_), std::nullopt};
  }

 private:
  // Goes down provider, venue, ticker and interval. Entries that are not directories and unknown
  // providers are logged and passed over, while a folder that cannot be listed ends the walk with
  // its error, since its months would otherwise be missing from the catalogue unnoticed.
  Status<RepositoryError> walk() {
    auto names = list(fs_, parts_.root);
    if (!names) return std::unexpected(std::move(names.error()));
    kLog.trace("Scanning data repository catalog at {}", parts_.root.string());
    for (const std::string& name : *names) {
      const fs::path path = parts_.root / name;
      if (!is_directory(fs_, path)) {
        kLog.trace("Skipping non-directory entry at the catalog root: {}", quoted_path(path));
        continue;
      }
      const auto provider = sdk::market::parse_provider(name_text(path));
      if (!provider) {
        kLog.warn("Skipping unknown provider directory {} in the catalog root", quoted_path(path));
        continue;
      }
      kLog.trace("Scanning provider directory: {}", quoted_path(path));
      auto venues = list(fs_, path);
      if (!venues) return std::unexpected(std::move(venues.error()));
      for (const std::string& venue : *venues) {
        const fs::path venue_path = path / venue;
        if (!is_directory(fs_, venue_path)) {
          kLog.error("Expected venue directory but found file: {}", quoted_path(venue_path));
          continue;
        }
        kLog.trace("Scanning venue directory: {}", quoted_path(venue_path));
        if (auto walked = venue_folder(venue_path, *provider); !walked) return walked;
      }
    }
    return {};
  }

  Status<RepositoryError> venue_folder(const fs::path& venue_path, sdk::market::HistoricalDataProvider provider) {
    const std::string venue = name_text(venue_path);
    auto entries = list(fs_, venue_path);
    if (!entries) return std::unexpected(std::move(entries.error()));
    for (const std::string& name : *entries) {
      const fs::path path = venue_path / name;
      kLog.trace("Processing ticker directory: {}", quoted_path(path));
      if (!is_directory(fs_, path)) {
        kLog.error("Expected ticker directory but found file: {}", quoted_path(path));
        continue;
      }
      if (!text::is_valid_utf8(name)) return std::unexpected(invalid_data(fmt::format("Invalid ticker directory name: {}", quoted_path(path))));
      const auto id = Uuid::parse(name);
      std::optional<sdk::market::Ticker> ticker;
      // The lookup runs on the thread that does the scan, which is a blocking-pool thread under
      // scan_catalog() and catalog(). A name that is no UUID and an id the lookup does not know
      // both leave `ticker` empty and are skipped below.
      if (id) ticker = parts_.tickers(*id);
      if (!ticker) {
        kLog.warn("Skipping {}: not a ticker in the asset catalog", quoted_path(path));
        continue;
      }
      // Month file paths contain the ticker's provider and venue, so files under another pair
      // would be listed here yet not be found where a reader looks for them. This ends the walk
      // instead of being skipped.
      if (ticker->provider != provider || ticker->market != venue) {
        return std::unexpected(invalid_data(fmt::format("{} holds {} ({}), which the catalog files under {}/{}",
                                                        quoted_path(path), ticker->symbol, ticker->id.to_string(),
                                                        sdk::market::provider_text(ticker->provider), ticker->market)));
      }
      if (auto walked = ticker_folder(path, provider, *ticker); !walked) return walked;
    }
    return {};
  }

  Status<RepositoryError> ticker_folder(const fs::path& ticker_path, sdk::market::HistoricalDataProvider provider,
                                        const sdk::market::Ticker& ticker) {
    auto entries = list(fs_, ticker_path);
    if (!entries) return std::unexpected(std::move(entries.error()));
    for (const std::string& name : *entries) {
      const fs::path path = ticker_path / name;
      kLog.trace("Processing interval directory for ticker {}: {}", ticker.symbol, quoted_path(path));
      if (!is_directory(fs_, path)) {
        kLog.error("Expected interval directory but found file: {}", quoted_path(path));
        continue;
      }
      if (!text::is_valid_utf8(name)) {
        return std::unexpected(invalid_data(fmt::format("Invalid interval directory name: {}", quoted_path(path))));
      }
      const auto interval = sdk::quant::Interval::parse(name);
      if (!interval) return std::unexpected(invalid_data(fmt::format("Invalid interval name: {}", name)));
      // The folder is added before its files are read, so the files found ahead of a fault stay in
      // the result. The reference to back() holds because interval_folder() adds nothing to
      // folders_.
      folders_.push_back(IntervalFolder{provider, ticker.id, ticker.symbol, *interval, {}});
      if (auto walked = interval_folder(path, folders_.back()); !walked) return walked;
    }
    return {};
  }

  Status<RepositoryError> interval_folder(const fs::path& interval_path, IntervalFolder& folder) {
    auto entries = list(fs_, interval_path);
    if (!entries) return std::unexpected(std::move(entries.error()));
    const std::string_view interval_text = folder.interval.as_str();
    for (const std::string& name : *entries) {
      const fs::path path = interval_path / name;
      kLog.trace("Processing data file for ticker {} at interval {}: {}", folder.symbol, interval_text,
                 quoted_path(path));
      const fs::path extension = path.extension();
      // The extension is compared exactly, so ".PARQUET" is passed over, as is a directory named
      // like a month file.
      if (kind_of(fs_, path) != files::FileInfo::Kind::regular || extension.string() != ".parquet") {
        kLog.error("Expected parquet file but found: {}", quoted_path(path));
        continue;
      }
      const std::string stem = path.stem().string();
      if (!text::is_valid_utf8(stem)) return std::unexpected(invalid_data(fmt::format("Invalid file name: {}", quoted_path(path))));
      // <symbol>-<interval>-<year>-<month>, split at every hyphen: a name of any other number
      // of pieces (a symbol with a hyphen of its own among them) names no month and is passed
      // over, so that no such name ends the scan.
      const std::vector<std::string_view> pieces = split_at_hyphens(stem);
      if (pieces.size() != 4) {
        kLog.warn("Skipping file with invalid format: {}", quoted_path(path));
        continue;
      }
      // A name with four pieces claims to be a month file, so one that names another symbol or
      // interval than its folders contradicts the tree and ends the walk. For symbol BTC at 1m,
      // "BTC-1m-2024-03" passes both tests.
      if (pieces[0] != folder.symbol) {
        const std::string text = fmt::format("Ticker mismatch in filename: expected {}, got {}", folder.symbol, pieces[0]);
        kLog.error("{}", text);
        return std::unexpected(invalid_data(text));
      }
      if (pieces[1] != interval_text) {
        const std::string text = fmt::format("Interval mismatch in filename: expected {}, got {}", interval_text, pieces[1]);
        kLog.error("{}", text);
        return std::unexpected(invalid_data(text));
      }
      const auto year = decimal<std::int32_t>(pieces[2], true);
      if (!year) return std::unexpected(invalid_data(fmt::format("Invalid year in filename: {}", pieces[2])));
      const auto month = decimal<std::uint32_t>(pieces[3], false);
      if (!month) return std::unexpected(invalid_data(fmt::format("Invalid month in filename: {}", pieces[3])));
      // The month is checked before the year's range: month 13 of year 3000 ends the walk, while
      // month 12 of year 3000 is only skipped below.
      if (*month < 1 || *month > 12) {
        const std::string text = fmt::format("Invalid month value in filename: {}", *month);
        kLog.error("{}", text);
        return std::unexpected(invalid_data(text));
      }
      if (*year < kFirstYear || *year > kLastYear) {
        kLog.warn("Skipping file whose year {} lies outside {} to {}: {}", *year, kFirstYear, kLastYear,
                  quoted_path(path));
        continue;
      }
      const auto [start, end] = month_time_range(*year, *month);
      folder.files.push_back(MonthFile{path, start, end});
    }
    return {};
  }

  files::FileSystem& fs_;
  const RepositoryParts& parts_;
  std::vector<IntervalFolder> folders_;
};

}  // namespace

// Puts the path in double quotes with a backslash before each quote and backslash, so a"b becomes
// "a\"b". Other characters, control characters included, pass through unchanged.
std::string quoted_path(const fs::path& path) {
  std::string out = "\"";
  for (char c : path.string()) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

Result<std::shared_ptr<DataRepository>, RepositoryInitializationError> DataRepository::open(RepositoryParts parts) {
  using Out = Result<std::shared_ptr<DataRepository>, RepositoryInitializationError>;
  // Refused before the disk is touched: the methods below dereference both pointers and call the
  // lookup without checking them again.
  if (parts.file_system == nullptr || parts.blocking == nullptr || !parts.tickers) {
    return Out(std::unexpect, RepositoryInitializationError(RepositoryError::io(
                                  std::make_error_code(std::errc::invalid_argument),
                                  "the repository needs a file system, a blocking pool and the ticker catalogue")));
  }
  if (auto made = parts.file_system->create_directories(parts.root); !made) {
    const std::error_code code = made.error().code();
    return Out(std::unexpect, RepositoryInitializationError(RepositoryError::io(code, code.message())));
  }
  return std::shared_ptr<DataRepository>(new DataRepository(std::move(parts)));
}

// Makes the entry of one month file: size from the file's status, row count from the columnar
// reader, everything else as passed in. It changes no member, which lets the scan call it from
// several threads at once.
Result<RepositoryInfo, RepositoryError> DataRepository::count_records(const fs::path& path,
                                                                      sdk::market::HistoricalDataProvider provider,
                                                                      const sdk::market::TickerId& ticker,
                                                                      const std::string& symbol,
                                                                      sdk::quant::Interval interval, Instant start,
                                                                      Instant end) const {
  auto info = parts_.file_system->stat(path);
  if (!info) return std::unexpected(os_error(info.error()));
  auto rows = columnar::count_rows(*parts_.file_system, path);
  // The DataSourceError is built only for its prefix, so the text reads "Failed to read number of
  // records from "<path>": Binary Dataset Error: ...". The result itself is still an IO error.
  if (!rows) {
    return std::unexpected(invalid_data(fmt::format("Failed to read number of records from {}: {}", quoted_path(path),
                                                    repository::DataSourceError::binary_dataset(rows.error().message()).message())));
  }
  return RepositoryInfo{ticker, provider, symbol, interval, start, end, info->size, *rows};
}

Result<std::vector<RepositoryInfo>, RepositoryError> DataRepository::scan_catalog_now() const {
  // A fault in the walk is not returned yet, because a damaged file found before it has to be
  // reported first.
  Walked walked = TreeWalk(*parts_.file_system, parts_).run();
  const std::vector<IntervalFolder>& folders = walked.folders;

  // Every footer the walk reached, read side by side.
  struct Slot {
    // Both pointers lead into walked.folders, which must not change until the last loop below is
    // done.
    const IntervalFolder* folder;
    const MonthFile* file;
    std::optional<Result<RepositoryInfo, RepositoryError>> entry;
  };
  std::vector<Slot> slots;
  for (const IntervalFolder& folder : folders) {
    for (const MonthFile& file : folder.files) slots.push_back(Slot{&folder, &file, std::nullopt});
  }
  // Each index writes to its own slot and the vector keeps its size, so the calls need no lock
  // among themselves.
  const std::exception_ptr thrown = compute::for_each_index(parts_.compute, slots.size(), [&](std::size_t k) {
    Slot& slot = slots[k];
    slot.entry = count_records(slot.file->path, slot.folder->provider, slot.folder->ticker, slot.folder->symbol,
                               slot.folder->interval, slot.file->start, slot.file->end);
  });
  // Has to come before the slots are read: after an exception some entries may still be empty, and
  // the loop below dereferences them unchecked.
  if (thrown) return std::unexpected(background_failed());

  // The first fault in walk order ends the scan, as a walk that read each footer in turn would
  // meet it: a month file that cannot be read is a damaged repository, reported rather than
  // left out of the listing.
  for (Slot& slot : slots) {
    if (!*slot.entry) return std::unexpected(std::move(slot.entry->error()));
  }
  // Comes after the slots because the walk stopped behind the files it had collected.
  if (walked.stopped) return std::unexpected(std::move(*walked.stopped));

  // One folder's entries after another, each folder's months joined into spans.
  std::vector<RepositoryInfo> out;
  std::size_t k = 0;
  for (const IntervalFolder& folder : folders) {
    std::vector<RepositoryInfo> entries;
    // k runs on across folders in the order the slots were filled: with folders of 2 and 3 files,
    // the first takes slots 0 and 1, the second 2 to 4. One-minute files for January, February and
    // April then join into two entries, January to February and April.
    for (std::size_t i = 0; i < folder.files.size(); ++i, ++k) entries.push_back(std::move(**slots[k].entry));
    for (RepositoryInfo& e : coalesce_entries(std::move(entries))) out.push_back(std::move(e));
  }
  return out;
}

Result<std::optional<std::vector<RepositoryInfo>>, RepositoryError> DataRepository::load_catalog_now() const {
  return read_catalog_file(CacheNotes::all);
}

// Three outcomes: the entries, an empty optional when there is no cache or it cannot be parsed,
// and an error when the file exists but cannot be opened or read. Callers scan only on the empty
// optional. `notes` decides whether the reason for an empty result is logged.
Result<std::optional<std::vector<RepositoryInfo>>, RepositoryError> DataRepository::read_catalog_file(
    CacheNotes notes) const {
  using Out = Result<std::optional<std::vector<RepositoryInfo>>, RepositoryError>;
  const fs::path path = catalog_json_path(parts_.root);
  auto file = parts_.file_system->open(path);
  if (!file) {
    // Only a missing file means there is no cache. Any other failure, such as denied access, is
    // returned and does not start a scan.
    if (file.error().code() == std::errc::no_such_file_or_directory) {
      if (notes == CacheNotes::all) kLog.debug("No catalog cache at {}. Scanning the catalog directory.", path.string());
      return Out(std::nullopt);
    }
    return Out(std::unexpect, os_error(file.error()));
  }
  std::string text(static_cast<std::size_t>((*file)->size()), '\0');
  std::size_t got = 0;
  // A read may deliver less than asked for, so reading goes on from `got`. A read of zero bytes
  // means the file is shorter than its reported size, and the resize then drops the unfilled tail.
  while (got < text.size()) {
    auto read = (*file)->read_at(got, std::span<char>(text.data() + got, text.size() - got));
    if (!read) return Out(std::unexpect, os_error(read.error()));
    if (*read == 0) break;
    got += *read;
  }
  text.resize(got);
  auto entries = read_catalog_cache(text);
  if (!entries) {
    if (notes == CacheNotes::all) {
      kLog.warn("Failed to parse catalog cache at {}: {}. Rescanning.", path.string(), entries.error().message());
    }
    return Out(std::nullopt);
  }
  kLog.debug("Loaded catalog information from cache at {}", path.string());
  return Out(std::move(*entries));
}

// A failure is logged and not returned: the cache can be rebuilt by a scan, so callers keep their
// entries either way.
void DataRepository::write_catalog_cache_now(const std::vector<RepositoryInfo>& entries) const {
  const fs::path path = catalog_json_path(parts_.root);
  const std::string text = catalog_cache_text(entries);
  if (auto written = files::write_atomic(*parts_.file_system, path, text); !written) {
    kLog.warn("Failed to write catalog cache to {}: {}", path.string(), written.error().message());
    return;
  }
  kLog.debug("Wrote catalog cache to {}", path.string());
}

asio::awaitable<Result<std::optional<std::vector<RepositoryInfo>>, RepositoryError>> DataRepository::load_catalog()
    const {
  // The job captures `this`, so the repository must stay alive until the job has ended. Two layers
  // come back: the outer says whether the job ran to its end, the inner is the result of the load.
  auto job = parts_.blocking->spawn([this] { return load_catalog_now(); });
  auto joined = co_await job.join();
  if (!joined) co_return std::unexpected(background_failed());
  co_return std::move(*joined);
}

asio::awaitable<void> DataRepository::write_catalog_cache(std::vector<RepositoryInfo> entries) const {
  // The entries are moved into the job, which owns them while it writes.
  auto job = parts_.blocking->spawn([this, entries = std::move(entries)] { write_catalog_cache_now(entries); });
  auto joined = co_await job.join();
  if (!joined) kLog.warn("Failed to write catalog cache to {}: {}", catalog_json_path(parts_.root).string(),
                         "background task failed");
}

// Scans without looking at the cache, without taking the update lock and without writing the
// result; catalog() does all three.
asio::awaitable<Result<std::vector<RepositoryInfo>, RepositoryError>> DataRepository::scan_catalog() const {
  auto job = parts_.blocking->spawn([this] { return scan_catalog_now(); });
  auto joined = co_await job.join();
  if (!joined) co_return std::unexpected(background_failed());
  co_return std::move(*joined);
}

asio::awaitable<Result<std::vector<RepositoryInfo>, RepositoryError>> DataRepository::catalog() const {
  using Out = Result<std::vector<RepositoryInfo>, RepositoryError>;
  auto loading = load_catalog();
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return Out(std::unexpect, std::move(loaded.error()));
  // The usual way out: a readable cache is returned without taking the lock and is not compared
  // with the tree.
  if (*loaded) co_return Out(std::move(**loaded));
  // No usable cache. Scan and write under the update lock, so that a month a download commits
  // meanwhile is either in the scan or merged into the cache after it. Whoever held the lock
  // before may have written a cache: look again first, without telling again what the first
  // look told (no cache, or one that cannot be parsed).
  auto locking = update_lock_.lock();
  auto guard = co_await std::move(locking);
  // Without the lock nothing is scanned or written, and the caller gets a Concurrency error.
  if (!guard) co_return Out(std::unexpect, RepositoryError::concurrency("the catalogue operation was cancelled"));
  // The second look, the scan and the write form one job, and the guard lives in this coroutine
  // until that job has been joined. Letting it go earlier would allow another update between the
  // scan and the write, which the write would then overwrite.
  auto job = parts_.blocking->spawn([this]() -> Out {
    auto again = read_catalog_file(CacheNotes::found_only);
    if (!again) return std::unexpected(std::move(again.error()));
    if (*again) return std::move(**again);
    auto scanned = scan_catalog_now();
    if (!scanned) return scanned;
    // The scan is returned even when this write fails; the next call then finds no usable cache
    // and scans again.
    write_catalog_cache_now(*scanned);
    return scanned;
  });
  auto joined = co_await job.join();
  if (!joined) co_return Out(std::unexpect, background_failed());
  co_return std::move(*joined);
}

}  // namespace qv::engine::data::repository
