// A cloud data service over a fresh repository and the stand-in data plane, for the tests of
// the object store, the watcher and the download.
#pragma once

#include "quarvelline/base/async/asio.h"  // before any other Asio header

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quarvelline/base/async/runtime.h"
#include "quarvelline/base/clock.h"
#include "quarvelline/base/file_system.h"
#include "quarvelline/base/log.h"
#include "quarvelline/base/random.h"
#include "quarvelline/engine/data/cloud/cloud_data_service.h"
#include "quarvelline/testing/data_plane.h"
#include "support/cloud_fixture.h"
#include "support/month_files.h"

namespace qv::engine::data::cloud::fixture {

inline constexpr std::string_view kBtcId = "6f9619ff-8b86-4d01-b42d-00c04fc964ff";

class CloudServiceTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The service over the repository, the stand-in and the test's timers (re-made on each call).
  CloudDataService& service(WatchSettings watch = {}, DataPlaneSettings client = {});
  // A new stand-in in place of the first one.
  void restart_plane(testing::DataPlaneOptions options);
  // Runs a download of [start month, end month] of BTCUSDT at 1h.
  std::shared_ptr<std::optional<Status<repository::RepositoryError>>> start_download(std::string_view from, std::string_view to,
                                                                                   std::optional<std::string> token = "tok");
  // The lengths of the watcher's waits between polls so far.
  std::size_t poll_waits(std::chrono::milliseconds length) const;
  const sdk::market::Ticker& btc() const { return btc_; }
  SeriesKey series() const { return SeriesKey{"BTCUSDT", btc_.id, sdk::quant::Interval::OneHour}; }
  std::filesystem::path month_path(int year, unsigned month) const;
  // The files whose name ends in ".tmp" anywhere below the root.
  std::vector<std::filesystem::path> temporaries() const;
  // Asks the stand-in for `month`, scripted with `step`, and returns its first status.
  TaskStatus ready_status(const std::string& month, testing::PlaneStep step);
  quant::data::DataEventSink sink() { return quant::data::DataEventSink{Uuid{}, events_, std::nullopt, false}; }

  std::shared_ptr<log::CapturingSink> log_;
  std::filesystem::path root_;
  std::unique_ptr<testing::StandInDataPlane> plane_;
  std::unique_ptr<async::Runtime> runtime_;
  files::FaultyFileSystem file_system_{files::real_file_system()};
  std::shared_ptr<repository::DataRepository> repository_;
  std::shared_ptr<TestTimers> timers_ = std::make_shared<TestTimers>();
  std::shared_ptr<ManualClock> clock_;
  std::shared_ptr<SeededRandom> random_ = std::make_shared<SeededRandom>(7);
  std::shared_ptr<CapturedEvents> events_ = std::make_shared<CapturedEvents>();
  sdk::market::Ticker btc_;
  Loop loop_;
  std::shared_ptr<const DataPlaneClient> client_;
  std::shared_ptr<CloudDataService> service_;
  std::string object_;  // the bytes every month's object holds, a small Parquet file
};

}  // namespace qv::engine::data::cloud::fixture
