/*
 * Prepares a range of historical candles and hands it to a stream. The preparation looks up the
 * ticker, refuses months that are not published, probes the disk for the month files, downloads
 * the range if some are absent, and probes again. It then plans the files on the blocking pool and
 * installs the chunks, with the first read already going. A data set for a run and the candles of
 * a warm-up share this path; the warm-up works out its own range first and drains the stream into
 * a vector.
 */
#include "quarvelline/engine/quant/data/dataset.h"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "quarvelline/base/log.h"
#include "quarvelline/columnar/reader.h"

namespace qv::engine::quant::data {
namespace {

constexpr log::Target kLog("DATASET");
constexpr log::Target kRepositoryLog("REPOSITORY");

// A data set's files are planned in up to four slices at once, of at least three files each.
constexpr std::size_t kPlanSlices = 4;
constexpr std::size_t kFilesPerSlice = 3;

// The month must be 1 to 12, as the table index is not checked.
std::string_view month_name(std::chrono::month m) {
  static constexpr std::array<std::string_view, 12> kNames{"January", "February", "March",     "April",
                                                           "May",     "June",     "July",      "August",
                                                           "September", "October", "November", "December"};
  return kNames[static_cast<unsigned>(m) - 1];
}

// "%B %Y": March 2025.
std::string month_label(qv::engine::data::repository::Month m) {
  return fmt::format("{} {}", month_name(m.month()), static_cast<int>(m.year()));
}

// "%-d %B %Y": 28 February 2025.
std::string day_label(std::chrono::year_month_day d) {
  return fmt::format("{} {} {}", static_cast<unsigned>(d.day()), month_name(d.month()), static_cast<int>(d.year()));
}

// 2024-01-01 00:00:00 UTC, with the fraction of the second only when it is not zero.
std::string date_time_label(Instant at) {
  // Built from the RFC 3339 text: 2024-01-01T00:00:00Z loses its Z, the T becomes a space, and the
  // zone is written out.
  std::string text = time_text::format_rfc3339(at, time_text::Fraction::shortest);
  if (!text.empty() && text.back() == 'Z') text.pop_back();
  std::replace(text.begin(), text.end(), 'T', ' ');
  return text + " UTC";
}

// Stays at the end of the range instead of wrapping. Overflow with a positive `b` means the result
// was too small, with a negative `b` too large; a `b` of 0 cannot overflow.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  return out;
}

// On overflow the signs decide the end: different signs give the minimum, equal signs the maximum.
std::int64_t saturating_mul(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) {
    return (a < 0) != (b < 0) ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  return out;
}

// None beyond 9,223,372,036,854 ms either side of the epoch, where the nanosecond count would no
// longer fit in 64 bits.
std::optional<Instant> instant_of_millis(std::int64_t ms) {
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1'000'000;
  if (ms > kLimit || ms < -kLimit) return std::nullopt;
  return Instant(std::chrono::milliseconds(ms));
}

}  // namespace

// The months whose files the range [start, end) needs; an empty or reversed range needs none. The
// presence probe, the publication check and the plan rest on this rule, so they agree on the
// files.
std::vector<qv::engine::data::repository::Month> planned_months(Instant start, Instant end) {
  if (!(start < end)) return {};
  auto months = qv::engine::data::repository::month_starts_between(start, end);
  const auto end_day = std::chrono::floor<std::chrono::days>(end);
  const bool at_midnight = end == Instant(end_day);
  // The end is exclusive. An end of 1 March 00:00 takes no candle from March, so a March at the
  // end of the list is dropped; an end of 00:01 that day keeps it.
  if (at_midnight && !months.empty() && std::chrono::sys_days(months.back()) == end_day) months.pop_back();
  return months;
}

// Names at most six months, to keep messages short: two read "January 2025 and February 2025", and
// eight read as six names followed by "and 2 more".
std::string describe_month_list(const std::vector<qv::engine::data::repository::Month>& months) {
  const std::size_t n = months.size();
  std::vector<std::string> labels;
  for (std::size_t i = 0; i < std::min<std::size_t>(n, 6); ++i) labels.push_back(month_label(months[i]));
  if (n == 0) return "";
  if (n == 1) return labels[0];
  if (n <= 6) {
    // Leaving out the last label needs at least one to be there; the returns above have dealt with
    // the lists of none and one.
    const std::string head = fmt::format("{}", fmt::join(labels.begin(), labels.end() - 1, ", "));
    return fmt::format("{} and {}", head, labels.back());
  }
  return fmt::format("{} and {} more", fmt::join(labels, ", "), n - 6);
}

// Without a bus the event is dropped. The run gets its text update only when forwarding is on and
// a run is named; the event itself goes to the sink's topic in either case.
void publish_data_event(const DataEventSink& sink, const DataEvent& event) {
  if (!sink.bus) return;
  if (sink.forward_to_run && sink.run_id) sink.bus->publish_run_update(sink.topic, *sink.run_id, event.message());
  sink.bus->publish(sink.topic, event);
}

namespace {

// How a preparation's messages name its ticker and interval.
struct Subject {
  std::string symbol;
  std::string interval_text;
};

// The catalogue's ticker for the data set.
Result<sdk::market::Ticker, engine::data::repository::DataSourceError> look_up_ticker(const DataServices& services,
                                                       const DataSetDescription& description) {
  // A missing catalogue ends the same way as an unknown ticker, so nothing after this has to check
  // for one.
  std::optional<sdk::market::Ticker> ticker;
  if (services.catalog) ticker = services.catalog->ticker(description.ticker);
  if (!ticker) {
    const std::string text = qv::engine::data::repository::RepositoryError::unknown_ticker(description.ticker).message();
    kLog.error("DataSet: {}", text);
    return std::unexpected(engine::data::repository::DataSourceError::data_not_available(text));
  }
  return std::move(*ticker);
}

// The services a preparation cannot do without: the wall clock says which months are
// published, and every file probe and read runs on the blocking pool.
Status<engine::data::repository::DataSourceError> check_services(const DataServices& services) {
  // The compute arena is not required, as columns can be decoded on the reading thread, and the
  // download service is checked only when a download is needed.
  if (!services.clock) {
    return std::unexpected(engine::data::repository::DataSourceError::data_not_available("no clock to tell which months are published"));
  }
  if (services.blocking == nullptr) {
    return std::unexpected(engine::data::repository::DataSourceError::task_join("no blocking pool to plan the chunks on"));
  }
  if (services.file_system == nullptr) {
    return std::unexpected(engine::data::repository::DataSourceError::data_not_available("no file system to read the candle files through"));
  }
  return {};
}

// The current month and later ones are not published yet.
Status<engine::data::repository::DataSourceError> check_published(const std::vector<qv::engine::data::repository::Month>& months, const Clock& clock,
                                        const Subject& subject) {
  // A month can be used once it is over. On 10 March 2025 a range reaching into March is refused,
  // with 28 February 2025 named as the latest end. The first such month in the list is the one
  // reported.
  const auto now = clock.now_utc();
  const auto today = std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(now));
  const qv::engine::data::repository::Month this_month = qv::engine::data::repository::first_day_of_month(today);
  for (const auto& m : months) {
    if (m >= this_month) {
      const std::string message = fmt::format("{} at {}: {} is not published yet, so the range cannot end after {}.",
                                              subject.symbol, subject.interval_text, month_label(m),
                                              day_label(qv::engine::data::repository::last_day_of_previous_month(today)));
      kLog.warn("DataSet: {}", message);
      return std::unexpected(engine::data::repository::DataSourceError::data_not_available(message));
    }
  }
  return {};
}

// Which of the planned months' files are absent: a probe of the disk, so it runs on the
// blocking pool (ahead of the part writes of the runs going on, as the preparation waits for it).
boost::asio::awaitable<Result<std::vector<qv::engine::data::repository::Month>, engine::data::repository::DataSourceError>> probe_absent(
    const DataServices& services, const DataSetDescription& description, const sdk::market::Ticker& ticker) {
  // The job captures its inputs by value, so it does not depend on the description or ticker of
  // the caller while it runs on another thread.
  auto probing = services.blocking->spawn_first([fs = services.file_system,
                                                 months = planned_months(description.start, description.end),
                                                 root = services.repository_root, probed = ticker,
                                                 interval = description.interval] {
    return qv::engine::data::repository::missing_months(*fs, months, root, probed, interval);
  });
  auto probed = co_await probing.join();
  // Two layers can fail: the job itself, reported as a join error, and the probe inside it,
  // reported as an I/O error with the code of the file error.
  if (!probed) co_return std::unexpected(engine::data::repository::DataSourceError::task_join(probed.error().message()));
  if (!*probed) {
    const files::FileError& failed = probed->error();
    co_return std::unexpected(engine::data::repository::DataSourceError::io(
        failed.code(), fmt::format("Failed to look for the month files of the range: {}", failed.message())));
  }
  co_return std::move(**probed);
}

// Downloads the range into the repository as one download job; a failed download fails the
// preparation once the job has recorded it.
boost::asio::awaitable<Status<engine::data::repository::DataSourceError>> download_range(const DataServices& services,
                                                               const DataSetDescription& description,
                                                               const Subject& subject,
                                                               const sdk::market::Ticker& ticker,
                                                               const std::vector<qv::engine::data::repository::Month>& absent,
                                                               std::optional<std::string> access_token,
                                                               const std::optional<DataEventSink>& sink) {
  // Checked here and not with the other services, so that a range already on disk works without a
  // download service.
  if (!services.downloads) {
    co_return std::unexpected(engine::data::repository::DataSourceError::data_not_available(
        "Failed to download data: Cloud data error: no download service is available"));
  }
  kLog.info("DataSet: Downloading data for ticker {} interval {} start {} end {}", subject.symbol,
            interval_variant_name(description.interval), date_time_label(description.start),
            date_time_label(description.end));
  // The job exists before the download starts, so its id can serve as the topic below and its
  // outcome can be recorded.
  const Uuid job_id = co_await services.downloads->start_job(description.ticker, description.interval,
                                                             description.start, description.end);
  // Without a sink from the caller, progress goes out under the job's own id and is tied to no
  // run.
  DataEventSink progress = sink ? *sink : DataEventSink{job_id, services.bus, std::nullopt, false};
  // Coroutine calls are made apart from their co_await throughout: g++ 12 destroys the
  // argument temporaries of a call inside a co_await expression twice.
  auto downloading = services.downloads->download(description.ticker, description.interval, description.start,
                                                  description.end, progress, std::move(access_token));
  auto downloaded = co_await std::move(downloading);
  // Two texts for one failure: the job records the bare download error, while the caller gets the
  // longer one that names the missing months and a path.
  std::optional<std::string> failure_text;
  std::optional<std::string> job_error;
  // A failure is noted and not returned at once, because finish_job below must still run, or the
  // job would stay unfinished.
  if (!downloaded) {
    const std::string e = downloaded.error().message();
    // The run's failure also says what was missing and where it was looked for.
    const std::string first_path =
        qv::engine::data::repository::month_file_path(services.repository_root, ticker, description.interval, absent.front()).string();
    failure_text = fmt::format("Failed to download data: {}. Missing: {} of {} at {}, {}looked for at {}", e,
                               describe_month_list(absent), subject.symbol, subject.interval_text,
                               absent.size() == 1 ? "" : "the first ", first_path);
    kRepositoryLog.error("Repository download job {} failed: {}", job_id.to_string(), e);
    publish_data_event(progress, DataEvent::failed_message(e));
    job_error = e;
  }
  // Reached after success and failure alike; an empty job_error means success.
  auto finishing = services.downloads->finish_job(job_id, job_error);
  co_await std::move(finishing);
  if (failure_text) co_return std::unexpected(engine::data::repository::DataSourceError::data_not_available(*failure_text));
  co_return Status<engine::data::repository::DataSourceError>{};
}

// Months still absent after the download are months the provider does not have.
Status<engine::data::repository::DataSourceError> check_present(const std::vector<qv::engine::data::repository::Month>& still_missing, const Subject& subject) {
  if (still_missing.empty()) return {};
  const std::string message =
      fmt::format("{} at {}: {} {} not available from the provider.", subject.symbol, subject.interval_text,
                  describe_month_list(still_missing), still_missing.size() == 1 ? "is" : "are");
  kLog.warn("DataSet: {}", message);
  return std::unexpected(engine::data::repository::DataSourceError::data_not_available(message));
}

using SlicePlan = Result<std::vector<BinaryDataSet::FilePlan>, engine::data::repository::DataSourceError>;

// Plans the files [lo, hi) of `paths` (of `files` in all) on the blocking pool, since
// planning opens them.
async::BlockingJob<SlicePlan> plan_slice(async::BlockingPool& blocking, files::FileSystem& fs,
                                         const std::vector<std::filesystem::path>& paths, std::size_t lo,
                                         std::size_t hi, const DataSetDescription& description) {
  const std::size_t files = paths.size();
  // The slice gets its own copies of the paths, which the job may then move from.
  std::vector<std::filesystem::path> slice(paths.begin() + static_cast<std::ptrdiff_t>(lo),
                                           paths.begin() + static_cast<std::ptrdiff_t>(hi));
  // The file system is captured by reference and must outlive the job. `mutable` lets the job move
  // its paths into the plans.
  return blocking.spawn_first([&fs, slice = std::move(slice), lo, files, description]() mutable -> SlicePlan {
    std::vector<BinaryDataSet::FilePlan> planned;
    planned.reserve(slice.size());
    for (std::size_t k = 0; k < slice.size(); ++k) {
      // The position in the whole list, not in the slice, decides who is first and last. In a list
      // of 8 files, a slice starting at 5 has the last file at k = 2; its own first file, number
      // 5, is not cut at the start.
      const std::size_t i = lo + k;
      auto file = BinaryDataSet::plan_file(fs, std::move(slice[k]), i == 0, i + 1 == files, description.start,
                                           description.end);
      if (!file) return std::unexpected(file.error());
      planned.push_back(std::move(*file));
    }
    return planned;
  });
}

// A data set's chunks, with the read of the first one already started.
struct PlannedChunks {
  // The plan and the read must come from the same chunk sizes, so that install() can recognise the
  // read as the plan's first chunk.
  ChunkPlan plan;
  std::optional<OhlcStream::StartedRead> first_read;
};

// The chunk plan of the months' files: the first file alone, so that its first chunk is read
// while the other files are planned in a few slices at once (the run's first step waits for both).
boost::asio::awaitable<Result<PlannedChunks, engine::data::repository::DataSourceError>> plan_chunks(const DataServices& services,
                                                                           const DataSetDescription& description,
                                                                           const sdk::market::Ticker& ticker,
                                                                           const std::vector<qv::engine::data::repository::Month>& months) {
  auto paths = qv::engine::data::repository::month_file_paths(services.repository_root, ticker, description.interval, months);
  const std::size_t files = paths.size();
  std::vector<async::BlockingJob<SlicePlan>> planning;
  // The first file is a slice of its own, so its plan is ready without waiting for its neighbours.
  if (files > 0) planning.push_back(plan_slice(*services.blocking, *services.file_system, paths, 0, 1, description));
  const std::size_t rest = files > 0 ? files - 1 : 0;
  // One slice for every three remaining files, between one and four, with the length rounded up so
  // that no file is left over. For 12 files, 11 remain: 3 slices of up to 4 files, holding 4, 4
  // and 3.
  const std::size_t slices = std::clamp<std::size_t>(rest / kFilesPerSlice, 1, kPlanSlices);
  const std::size_t per_slice = (rest + slices - 1) / slices;
  // File 0 is already taken. With no or one file per_slice is 0, but the loop is then not entered,
  // so it cannot stall.
  for (std::size_t lo = 1; lo < files; lo += per_slice) {
    planning.push_back(
        plan_slice(*services.blocking, *services.file_system, paths, lo, std::min(files, lo + per_slice), description));
  }
  // Every slice is awaited; the first failure in file order decides.
  std::vector<BinaryDataSet::FilePlan> planned_files;
  planned_files.reserve(files);
  std::optional<engine::data::repository::DataSourceError> planning_failure;
  std::optional<OhlcStream::StartedRead> first_read;
  // The jobs were added in file order and are joined in that order, so the plans line up with the
  // files whichever job ends first.
  for (auto& job : planning) {
    auto joined = co_await job.join();
    // After a failure the remaining jobs are still joined, as they use the file system by
    // reference, but their results are dropped.
    if (planning_failure) continue;
    if (!joined) {
      planning_failure = engine::data::repository::DataSourceError::task_join(joined.error().message());
    } else if (!*joined) {
      planning_failure = joined->error();
    } else {
      for (auto& f : **joined) planned_files.push_back(std::move(f));
    }
    // Normally met right after the first job, while the later slices are still being planned. If
    // the first file has no rows in the window there is no chunk to start, and the plan goes on
    // without a read ahead.
    if (!first_read && !planning_failure && !planned_files.empty()) {
      // The same limits as in assemble() below. With others the chunk would differ from the plan's
      // first one, and install() would throw the read away.
      if (auto head = BinaryDataSet::first_chunk(planned_files.front(), BinaryDataSet::kChunkRows,
                                                 BinaryDataSet::kFirstChunkRows)) {
        first_read = OhlcStream::read_ahead(std::move(*head), *services.blocking, services.compute);
      }
    }
  }
  // A read started before the failure goes with its handle, which withdraws it or waits for it to
  // end.
  if (planning_failure) co_return std::unexpected(std::move(*planning_failure));
  co_return PlannedChunks{
      BinaryDataSet::assemble(planned_files, BinaryDataSet::kChunkRows, BinaryDataSet::kFirstChunkRows),
      std::move(first_read)};
}

}  // namespace

// Runs the whole preparation and touches the data set's stream only at the end, so a failure
// leaves the stream as it was. The helpers take references to this coroutine's own values; that
// holds because each helper is awaited to its end here.
boost::asio::awaitable<Status<engine::data::repository::DataSourceError>> DataSet::prepare(DataSet& dataset, DataServices services,
                                                                 std::optional<std::string> access_token,
                                                                 std::optional<DataEventSink> sink) {
  const DataSetDescription description = dataset.description_;
  auto ticker = look_up_ticker(services, description);
  if (!ticker) co_return std::unexpected(std::move(ticker.error()));
  // Has to come before the clock, the pool and the file system are dereferenced below.
  if (auto usable = check_services(services); !usable) co_return usable;
  const Subject subject{ticker->symbol, std::string(description.interval.as_str())};
  const std::vector<qv::engine::data::repository::Month> months = planned_months(description.start, description.end);
  // Comes before the disk and the network are used, so a range that cannot be served yet costs
  // neither a probe nor a download.
  if (auto published = check_published(months, *services.clock, subject); !published) co_return published;
  // The presence probe, over the planned months only: a range whose files are all on disk
  // needs no download (and so no data plane).
  auto probing_absent = probe_absent(services, description, *ticker);
  auto absent = co_await std::move(probing_absent);
  if (!absent) co_return std::unexpected(std::move(absent.error()));
  if (!absent->empty()) {
    auto downloading = download_range(services, description, subject, *ticker, *absent, std::move(access_token), sink);
    auto downloaded = co_await std::move(downloading);
    if (!downloaded) co_return downloaded;
  }
  // Probes again, since a download that reports success may still leave months without a file.
  // Planning then starts from files that were just seen on disk.
  auto probing_missing = probe_absent(services, description, *ticker);
  auto missing = co_await std::move(probing_missing);
  if (!missing) co_return std::unexpected(std::move(missing.error()));
  if (auto present = check_present(*missing, subject); !present) co_return present;
  auto planning = plan_chunks(services, description, *ticker, months);
  auto planned = co_await std::move(planning);
  if (!planned) co_return std::unexpected(std::move(planned.error()));
  kLog.info("DataSet: {} candle(s) planned for ticker {} interval {} in {} chunk(s)", planned->plan.total,
            subject.symbol, subject.interval_text, planned->plan.chunks.size());
  // The stream takes over the chunks and the started read. It keeps using the pool, and the file
  // system behind the chunks, after this call, so both must outlast the data set.
  dataset.stream_.install(std::move(planned->plan.chunks), planned->plan.total, services.blocking, services.compute,
                          std::move(planned->first_read));
  co_return Status<engine::data::repository::DataSourceError>{};
}

// Wraps the preparation's failure in an initialization error, the kind of error that the data
// source interface reports.
boost::asio::awaitable<Status<AdapterError>> DataSet::initialize(std::optional<std::string> access_token,
                                                                 std::optional<DataEventSink> sink,
                                                                 DataServices services) {
  auto preparing = prepare(*this, services, std::move(access_token), std::move(sink));
  auto prepared = co_await std::move(preparing);
  if (!prepared) {
    co_return std::unexpected(
        AdapterError::initialization(fmt::format("Failed to initialize DataSet: {}", prepared.error().message())));
  }
  co_return Status<AdapterError>{};
}

// Reads the `count` intervals that end at or before `history_end`. Gaps in the files are not made
// up for, so fewer candles may come back. A count of 0 makes the start equal to the end, which
// needs no month file.
boost::asio::awaitable<Result<std::vector<sdk::quant::OHLC>, std::string>> DataSet::prepare_for_warm_up(
    DataServices services, std::optional<std::string> access_token, std::optional<DataEventSink> sink,
    sdk::market::TickerId ticker, sdk::quant::Interval interval, std::int64_t count, Instant history_end) {
  const sdk::quant::Bucketing bucketing = interval.bucketing();
  // Flooring the end leaves out the interval still open. With one-minute candles, a count of 3 and
  // a history end of 10:05:30, the end becomes 10:05 and the start 10:02, which selects the
  // candles opening at 10:02, 10:03 and 10:04.
  const std::int64_t end_ms =
      bucketing.floor(std::chrono::floor<std::chrono::milliseconds>(history_end).time_since_epoch().count());
  // A huge count saturates here and in the subtraction below, where a wrapped product could give a
  // start that looks valid but is wrong.
  const std::int64_t span = saturating_mul(count, static_cast<std::int64_t>(interval.millis()));
  // Floored once more, because going back by a fixed span need not land on the start of an
  // interval.
  const std::int64_t start_ms = bucketing.floor(saturating_sub(end_ms, span));
  const auto start = instant_of_millis(start_ms);
  // A start or end that does not fit the candle's time type is refused here, before a file is
  // looked for.
  if (!start) co_return std::unexpected(fmt::format("{} is not a timestamp", start_ms));
  const auto end = instant_of_millis(end_ms);
  if (!end) co_return std::unexpected(fmt::format("{} is not a timestamp", end_ms));

  // A data set of its own, which lives as long as this coroutine; it shares no reading state with
  // the run's source.
  DataSet dataset(DataSetDescription{ticker, interval, *start, *end});
  auto preparing = prepare(dataset, services, std::move(access_token), std::move(sink));
  auto prepared = co_await std::move(preparing);
  if (!prepared) co_return std::unexpected(prepared.error().message());
  std::vector<sdk::quant::OHLC> candles;
  // Empties the buffer before asking for the next chunk, as next() replaces the buffered candles.
  // The first round finds nothing buffered and goes straight to next().
  while (true) {
    while (auto candle = dataset.pop_candle()) candles.push_back(*candle);
    auto more = co_await dataset.next();
    // A failed chunk fails the whole warm-up; the candles gathered so far are not returned.
    if (!more) co_return std::unexpected(more.error().message());
    if (!*more) break;
  }
  co_return candles;
}

}  // namespace qv::engine::quant::data
