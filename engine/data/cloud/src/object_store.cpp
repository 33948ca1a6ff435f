/*
 * Brings one month's Parquet object from the data plane into the local repository. store_object
 * checks the request, has a temporary file made beside the target, streams the object into it
 * while hashing, and renames it to its final name after the hash and the Parquet check pass. File
 * work runs as jobs on the blocking pool while the body arrives through a sink, so both sides
 * share one Download, whose mutex guards the file, hash, byte count and write error. Last,
 * record_in_catalog adds the month to the catalog; a failure there is logged and does not fail the
 * store.
 */
#include "quarvelline/base/async/asio.h"  // before any other Asio header

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <functional>
#include <cctype>
#include <mutex>
#include <span>

#include <fmt/format.h>

#include "quarvelline/base/log.h"
#include "quarvelline/base/text.h"
#include "quarvelline/columnar/reader.h"
#include "quarvelline/engine/data/cloud/cloud_data_service.h"
#include "quarvelline/engine/data/repository/repository_info.h"
#include "quarvelline/engine/data/repository/repository_layout.h"

namespace qv::engine::data::cloud {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using repository::RepositoryError;

constexpr log::Target kLog("REPOSITORY");

RepositoryError io_error(const files::FileError& e) { return RepositoryError::io(e.code(), e.message()); }
// Stands in when joining a blocking job yields no result at all, as opposed to a job that ran and
// returned its own error.
RepositoryError background_failed() {
  return RepositoryError::io(std::make_error_code(std::errc::io_error), "background task failed");
}

// SHA-256 over pieces, written as 64 lower-case hexadecimal digits.
class Sha256 {
 public:
  Sha256() : context_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(context_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(context_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes) { EVP_DigestUpdate(context_, bytes.data(), bytes.size()); }
  // Finalizes the context, so it may be called once, after the last update; a further digest needs
  // a new object.
  std::string hex() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_, digest.data(), &length);
    return text::hex_text(std::span<const std::uint8_t>(digest.data(), length));
  }

 private:
  EVP_MD_CTX* context_;
};

// The delivered digest, trimmed of white space, against the computed one, letter case aside.
bool same_digest(std::string_view computed, std::string_view delivered) {
  // isspace is undefined for negative values, which a plain char can hold, hence the cast.
  const auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!delivered.empty() && space(delivered.front())) delivered.remove_prefix(1);
  while (!delivered.empty() && space(delivered.back())) delivered.remove_suffix(1);
  // Equal lengths make the shared index below valid for both texts; a truncated digest is refused
  // here.
  if (computed.size() != delivered.size()) return false;
  for (std::size_t i = 0; i < computed.size(); ++i) {
    // Folds ASCII letters alone, so the result does not depend on the locale: "AB12" matches
    // "ab12".
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(computed[i]) != lower(delivered[i])) return false;
  }
  return true;
}

// The digest of a file on disk, read through the file system.
Result<std::string, files::FileError> digest_of_file(files::FileSystem& fsys, const fs::path& path) {
  auto file = fsys.open(path);
  if (!file) return std::unexpected(file.error());
  Sha256 hash;
  std::array<char, 65536> buffer{};
  for (std::uint64_t at = 0;;) {
    // A read may bring less than a full buffer, so the hash takes *got bytes and the offset moves
    // by the same number; zero bytes mean the end of the file. With full reads, 70000 bytes come
    // as 65536, then 4464, then 0.
    auto got = (*file)->read_at(at, buffer);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    hash.update(std::string_view(buffer.data(), *got));
    at += *got;
  }
  return hash.hex();
}

// The temporary file of one store, from its creation to its commit: removed when the store
// ends any other way.
struct Download {
  files::FileSystem* file_system = nullptr;
  std::function<void(const fs::path&)> forget;  // takes the temporary out of the live ones
  // Stays empty until prepare_download has created the file, which tells discard that there is
  // nothing on disk to remove.
  fs::path temporary;
  std::mutex mutex;  // the sink runs on the HTTP client's strand, the rest on the blocking pool
  std::unique_ptr<files::WritableFile> file;
  Sha256 hash;
  std::uint64_t written = 0;
  std::optional<files::FileError> write_error;
  // Means that the temporary needs no more removal: set after the rename, and also by discard
  // itself, so that a second discard leaves the disk alone.
  bool committed = false;

  // Closes the file and removes it unless it was committed; once only.
  void discard() {
    // forget takes the lock of the live names while this one is held. Code that holds the live
    // names' lock must therefore not wait for this mutex, or the two could deadlock.
    std::lock_guard lock(mutex);
    // The file is closed before its removal, since some systems refuse to remove an open file.
    file.reset();
    if (!committed && !temporary.empty()) (void)file_system->remove(temporary);
    committed = true;
    if (forget && !temporary.empty()) forget(temporary);
    forget = nullptr;
  }
  ~Download() { discard(); }
};

// Discards the download when the store ends, before its caller resumes: whoever still holds
// the download afterwards (the HTTP exchange's sink, a finished blocking job) holds nothing
// on disk.
struct DiscardAtEnd {
  std::shared_ptr<Download> download;
  ~DiscardAtEnd() { download->discard(); }
};

// Makes the month's folder, removes what an earlier store of this month left when the engine
// stopped in its middle (a temporary of the month that `in_use` does not claim) and creates
// the temporary file; on the blocking pool.
Status<files::FileError> prepare_download(Download& download, const fs::path& folder, const fs::path& temporary,
                                          const std::string& stale_prefix,
                                          const std::function<bool(const fs::path&)>& in_use) {
  if (auto made = download.file_system->create_directories(folder); !made) return made;
  // The clean-up is best effort: if the folder cannot be listed or a leftover cannot be removed,
  // the download still goes ahead.
  if (auto names = download.file_system->list(folder)) {
    for (const std::string& name : *names) {
      if (!name.starts_with(stale_prefix) || !name.ends_with(".tmp")) continue;
      const fs::path left = folder / name;
      // Another store of the same month may be writing its own temporary right now; removing that
      // would break it.
      if (in_use(left)) continue;
      if (download.file_system->remove(left)) kLog.info("Removed {}, left by a download that did not end", left.string());
    }
  }
  auto file = download.file_system->create(temporary);
  if (!file) return std::unexpected(file.error());
  // The file is created outside the lock and handed over under it, so discard sees either no file
  // and no name, or both.
  std::lock_guard lock(download.mutex);
  download.temporary = temporary;
  download.file = std::move(*file);
  // discard may have run before the handover above, when it found an empty name and removed
  // nothing, so the new file has to be removed here.
  if (download.committed) {  // given up meanwhile
    download.file.reset();
    (void)download.file_system->remove(temporary);
  }
  return {};
}

// The fetch of the object into the download's file, hashed on the way.
ObjectFetch fetch_into(const std::shared_ptr<Download>& download, std::uint64_t max_bytes,
                       async::Timers::TimePoint deadline) {
  ObjectFetch fetch;
  fetch.max_bytes = max_bytes;
  fetch.deadline = deadline;
  // The sink holds its own share of the download, so the object stays valid even if the exchange
  // outlives the store.
  fetch.on_bytes = [download](std::string_view piece) -> Status<> {
    std::lock_guard lock(download->mutex);
    // discard and commit_download both reset the file, so bytes that arrive late are refused
    // instead of written.
    if (!download->file) return fail("the download was given up");
    download->hash.update(piece);
    if (auto wrote = download->file->write(piece); !wrote) {
      // Kept aside because the failure returned to the client is mere text; store_object uses the
      // original to report a disk error as such.
      download->write_error = wrote.error();
      return fail("{}", wrote.error().message());
    }
    download->written += piece.size();
    return {};
  };
  return fetch;
}

// Flushes the fetched file, proves it to be Parquet, renames it into place and flushes the
// folder after it; on the blocking pool. `digest` is the object's, checked already.
Status<RepositoryError> commit_download(Download& download, const fs::path& target, const fs::path& folder,
                                        const std::string& digest, const std::string& key) {
  files::FileSystem& fsys = *download.file_system;
  {
    std::lock_guard lock(download.mutex);
    if (download.committed || !download.file) return std::unexpected(RepositoryError::cloud("the store was given up"));
    // The content is flushed before the file gets its final name; otherwise a power loss could
    // leave that name on a file with missing data.
    if (auto synced = download.file->sync(); !synced) return std::unexpected(io_error(synced.error()));
    if (auto closed = download.file->close(); !closed) return std::unexpected(io_error(closed.error()));
    download.file.reset();
  }
  // The row count itself is not used; reading it shows that the file can be opened as Parquet.
  // This comes before the rename, so that an unreadable object does not reach the final name.
  if (auto rows = columnar::count_rows(fsys, download.temporary); !rows) {
    return std::unexpected(RepositoryError::cloud(
        fmt::format("{}: the object is not a readable Parquet file: {}", key, rows.error().message())));
  }
  if (auto renamed = fsys.rename(download.temporary, target); !renamed) {
    (void)fsys.remove(download.temporary);
    download.committed = true;  // nothing of ours is left to remove
    // Another store of the same month may have just put its file there: it counts only
    // when it holds exactly the delivered object.
    auto in_place = digest_of_file(fsys, target);
    // Both digests come from Sha256::hex and are lower case, so a plain comparison is enough. On a
    // mismatch the caller gets the error of the rename, not that of the second read.
    if (!in_place || *in_place != digest) return std::unexpected(io_error(renamed.error()));
  } else {
    download.committed = true;
  }
  // The rename is an entry in the folder, which needs its own flush to last through a power loss.
  // If that fails, the store reports an error although the file stays in place.
  if (auto flushed = fsys.sync_directory(folder); !flushed) return std::unexpected(io_error(flushed.error()));
  return {};
}

}  // namespace

// Splits a key into its folder and its month, taking the last two dash-separated parts of the file
// name: "a/b/X-1h-2024-01.parquet" gives "a/b" and "2024-01". The parts are not checked to be
// numbers; store_object does that with parse_month_text.
Result<std::pair<std::string, std::string>, RepositoryError> parse_object_key(std::string_view key) {
  const auto slash = key.rfind('/');
  if (slash == std::string_view::npos) {
    return std::unexpected(RepositoryError::cloud(fmt::format("{} is not a corpus object key", key)));
  }
  const std::string_view name = key.substr(slash + 1);
  constexpr std::string_view kExtension = ".parquet";
  if (name.size() < kExtension.size() || !name.ends_with(kExtension)) {
    return std::unexpected(RepositoryError::cloud(fmt::format("{} is not a parquet object", key)));
  }
  const std::string_view stem = name.substr(0, name.size() - kExtension.size());
  const auto last = stem.rfind('-');
  if (last == std::string_view::npos) {
    return std::unexpected(RepositoryError::cloud(fmt::format("{} does not name a month", key)));
  }
  const std::string_view month = stem.substr(last + 1);
  const std::string_view before = stem.substr(0, last);
  const auto previous = before.rfind('-');
  // With no second dash the whole rest is the year, as in "a/2024-01.parquet".
  const std::string_view year = previous == std::string_view::npos ? before : before.substr(previous + 1);
  return std::pair<std::string, std::string>(std::string(key.substr(0, slash)), fmt::format("{}-{}", year, month));
}

void remove_catalog_cache(const repository::DataRepository& repo) {
  const fs::path path = repository::catalog_json_path(repo.root());
  auto removed = repo.file_system().remove(path);
  if (removed) {
    kLog.warn("Removed the catalog cache at {}; the next read rescans the store", path.string());
    return;
  }
  // A cache that was not there needs no removal, so this case is not logged.
  if (removed.error().code() == std::errc::no_such_file_or_directory) return;
  kLog.warn("Failed to remove the catalog cache at {}: {}", path.string(), removed.error().reason());
}

// Stores one object as the file of the given series and month. The parameters are taken by value
// because the coroutine uses them after suspending, when a caller's temporaries could be gone.
asio::awaitable<Status<RepositoryError>> CloudDataService::store_object(SeriesKey series, std::string month, std::string key, std::string url, std::string sha256,
                                                                        std::optional<std::uint64_t> bytes,
                                                                        async::Timers::TimePoint deadline) const {
  using Out = Status<RepositoryError>;
  const repository::DataRepository& repo = *parts_.repository;
  // Everything that can be refused without the object is refused before it is fetched.
  auto parsed_key = parse_object_key(key);
  if (!parsed_key) co_return Out(std::unexpect, std::move(parsed_key.error()));
  const std::optional<sdk::market::Ticker> ticker = parts_.tickers(series.ticker);
  if (!ticker) co_return Out(std::unexpect, RepositoryError::unknown_ticker(series.ticker));
  auto parsed_month = not_a_month_error(parse_month_text(month), key, month);
  if (!parsed_month) co_return Out(std::unexpect, std::move(parsed_month.error()));
  const Month the_month = *parsed_month;
  // The months are compared as values, not as text, so "2024-1" in the key agrees with "2024-01"
  // in the request.
  const auto key_month = parse_month_text(parsed_key->second);
  if (!key_month || *key_month != the_month) {
    co_return Out(std::unexpect, RepositoryError::cloud(fmt::format("{}: the object is for {}, not for {}", key,
                                                                    parsed_key->second, repository::month_text(the_month))));
  }
  const fs::path target = repository::month_file_path(repo.root(), *ticker, series.interval, the_month);
  const fs::path folder = target.parent_path();

  auto download = std::make_shared<Download>();
  download->file_system = &repo.file_system();
  // Runs on each co_return below, and when the suspended coroutine is destroyed. After a
  // successful commit it removes no file and merely takes the name out of the live ones.
  const DiscardAtEnd discard_at_end{download};
  {
    fs::path temporary = target;
    // The random part keeps two stores of the same month from writing to one file. A target
    // 2024-01.parquet gives 2024-01.parquet.<uuid>.tmp, which the stale prefix "2024-01.parquet."
    // matches.
    temporary.replace_extension(fmt::format("parquet.{}.tmp", parts_.random->uuid_v4().to_string()));
    {
      std::lock_guard lock(temporaries_->mutex);
      // The name is claimed before the job that creates the file starts, so a parallel store
      // cannot take it for a leftover.
      temporaries_->live.insert(temporary);
    }
    download->forget = [live = temporaries_](const fs::path& path) {
      std::lock_guard lock(live->mutex);
      live->live.erase(path);
    };
    const std::string stale_prefix = target.filename().string() + ".";
    std::function<bool(const fs::path&)> in_use = [live = temporaries_](const fs::path& path) {
      std::lock_guard lock(live->mutex);
      return live->live.contains(path);
    };
    // The job gets copies and a share of the download, not references into this frame, because it
    // may still run after the coroutine is gone.
    auto preparing = repo.blocking().spawn([download, folder, temporary, stale_prefix, in_use = std::move(in_use)] {
      return prepare_download(*download, folder, temporary, stale_prefix, in_use);
    });
    auto prepared = co_await preparing.join();
    // The outer result tells whether the job ran to its end, the inner one what prepare_download
    // returned.
    if (!prepared) co_return Out(std::unexpect, background_failed());
    if (!*prepared) co_return Out(std::unexpect, io_error(prepared->error()));
  }

  // The announced size can lower the client's limit but not raise it: with a limit of 100, an
  // announced 10 allows 10, an announced 500 allows 100, and no size allows 100.
  ObjectFetch fetch = fetch_into(download,
                                 std::min(bytes.value_or(parts_.client->settings().max_object_bytes),
                                          parts_.client->settings().max_object_bytes),
                                 deadline);
  auto fetching = parts_.client->fetch_object(url, std::move(fetch));
  auto fetched = co_await std::move(fetching);
  std::string digest;
  {
    std::lock_guard lock(download->mutex);
    // Looked at before the fetch result: a failed write also makes the sink fail, and the fetch
    // error would then blame the data plane for a local disk fault.
    if (download->write_error) co_return Out(std::unexpect, io_error(*download->write_error));
    if (!fetched) co_return Out(std::unexpect, DataPlaneClient::unavailable_error(std::move(fetched.error())));
    digest = download->hash.hex();
  }
  // Checked before the commit, so content that differs from the announced hash is discarded with
  // its temporary file.
  if (!same_digest(digest, sha256)) {
    co_return Out(std::unexpect,
                  RepositoryError::cloud(fmt::format("{}: the object does not match the hash it was delivered with", key)));
  }

  auto committing = repo.blocking().spawn([download, target, folder, digest, key] {
    return commit_download(*download, target, folder, digest, key);
  });
  auto committed = co_await committing.join();
  if (!committed) co_return Out(std::unexpect, background_failed());
  if (!*committed) co_return Out(std::unexpect, std::move(committed->error()));
  std::uint64_t written = 0;
  {
    std::lock_guard lock(download->mutex);
    written = download->written;
  }
  kLog.info("Cached {} ({} bytes on disk)", key, written);
  auto recording = record_in_catalog(*ticker, series.interval, the_month, key);
  co_await std::move(recording);
  co_return Out{};
}

// Call it after the file has its final name, since it reads the file there. ticker and key are
// references, so the caller must keep them alive until the await ends, as store_object does.
asio::awaitable<void> CloudDataService::record_in_catalog(const sdk::market::Ticker& ticker,
                                                          sdk::quant::Interval interval, Month month,
                                                          const std::string& key) const {
  const repository::DataRepository& repo = *parts_.repository;
  // Held from loading the catalog to writing it back; without it, two stores finishing together
  // could each write a catalog that lacks the other's month.
  auto locking = repo.update_lock().lock();
  auto guard = co_await std::move(locking);
  if (!guard) co_return;
  // The repository is captured by reference and must outlive the job; the other values are copied.
  auto job = repo.blocking().spawn([&repo, ticker, interval, month, key]() -> std::optional<std::string> {
    auto loaded = repo.load_catalog_now();
    if (!loaded) return loaded.error().message();
    // With no cached catalog there is nothing to merge into. The full scan finds the new month by
    // itself, as its file is already in place.
    if (!*loaded) {
      auto scanned = repo.scan_catalog_now();
      if (!scanned) return scanned.error().message();
      repo.write_catalog_cache_now(*scanned);
      return std::nullopt;
    }
    const fs::path path = repository::month_file_path(repo.root(), ticker, interval, month);
    const auto [start, end] = repository::month_time_range(static_cast<std::int32_t>(static_cast<int>(month.year())),
                                                           static_cast<unsigned>(month.month()));
    auto entry = repo.count_records(path, ticker.provider, ticker.id, ticker.symbol, interval, start, end);
    if (!entry) {
      // The cached catalog no longer describes this month's file, so it is dropped and a later
      // read rebuilds it.
      remove_catalog_cache(repo);
      return entry.error().message();
    }
    repo.write_catalog_cache_now(repository::merge_catalog_entry(std::move(**loaded), std::move(*entry)));
    return std::nullopt;
  });
  auto outcome = co_await job.join();
  // Released as soon as the job is over, so that other updates do not wait for the logging.
  guard->unlock();
  if (!outcome) {
    kLog.warn("{}: cached but not recorded in the catalog: {}", key, background_failed().message());
  } else if (*outcome) {
    kLog.warn("{}: cached but not recorded in the catalog: {}", key, **outcome);
  }
}

}  // namespace qv::engine::data::cloud
