#include "quarvelline/base/async/asio.h"  // before any other Asio header

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "quarvelline/engine/data/repository/repository_layout.h"
#include "support/service_fixture.h"

namespace qv::engine::data::cloud {
namespace {

using testing::PlaneStep;
using Object = testing::PlaneStep::Object;
namespace fs = std::filesystem;

class ObjectStoreTest : public fixture::CloudServiceTest {
 protected:
  // Runs a store to its end on the test loop. The month is passed apart from the key in the
  // status, so a test can make the two disagree.
  Status<repository::RepositoryError> store(const TaskStatus& status, std::string month = "2024-03",
                                            std::optional<std::string> sha = std::nullopt) {
    const SeriesKey key = series();
    // A hash given by the caller wins over the one in the status; a field the status lacks becomes
    // an empty string.
    const std::string k = status.key.value_or(""), u = status.url.value_or(""), d = sha.value_or(status.sha256.value_or(""));
    return loop_.run(service_->store_object(key, month, k, u, d, status.bytes));
  }
  // Heads of object answers the client has seen so far.
  std::size_t answers() const {
    // The count runs over the whole log of the test, so callers compare it with a reading taken
    // earlier.
    std::size_t n = 0;
    for (const auto& line : log_->lines()) n += line.message.starts_with("Object storage answered") ? 1U : 0U;
    return n;
  }
  std::string catalog_path() const { return repository::catalog_json_path(root_).string(); }
};

TEST_F(ObjectStoreTest, AReadyObjectBecomesTheMonthFileAndIsRecorded) {
  const TaskStatus status = ready_status("2024-03", PlaneStep::ready());
  auto stored = store(status);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(repository::fixture::read_text(month_path(2024, 3)), object_);
  EXPECT_TRUE(temporaries().empty());
  EXPECT_TRUE(file_system_.durable(month_path(2024, 3)));
  // No catalogue before: one is written from a scan that sees the new month.
  EXPECT_NE(repository::fixture::read_text(catalog_path()).find("\"num_records\": 24"), std::string::npos);
  const auto gets = plane_->object_gets();
  ASSERT_EQ(gets.size(), 1U);
  // The token used to submit the manifest and ask for statuses must not travel with the request
  // for the object itself.
  EXPECT_FALSE(gets[0].headers.contains("Authorization"));
  EXPECT_TRUE(log_->contains("REPOSITORY", log::Level::info,
                             fmt::format("Cached btc/BTCUSDT-1h-2024-03.parquet ({} bytes on disk)", object_.size())));
  // Upper case and surrounding blanks match; one digit less never does.
  std::string upper = *status.sha256;
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const TaskStatus again = ready_status("2024-03", PlaneStep::ready());
  EXPECT_TRUE(store(again, "2024-03", " " + upper + "\n"));
  const TaskStatus short_one = ready_status("2024-03", PlaneStep::ready());
  // Dropping the first digit leaves 63 of the 64, and a match of the remaining digits must not be
  // enough.
  EXPECT_FALSE(store(short_one, "2024-03", again.sha256->substr(1)));
}

TEST_F(ObjectStoreTest, ATemporaryFileLeftByAStoreThatNeverEndedIsRemoved) {
  // A temporary is named after its month file, then an id and ".tmp", so a store can tell its own
  // month's leftovers from those of another.
  const fs::path left = month_path(2024, 3).string() + ".0b7e2a52-4f7c-4d0e-9d62-4d1c1f5a8e11.tmp";
  const fs::path other_month = month_path(2024, 4).string() + ".0b7e2a52-4f7c-4d0e-9d62-4d1c1f5a8e12.tmp";
  repository::fixture::write_text(left, "half an object");
  repository::fixture::write_text(other_month, "another month's half");
  ASSERT_TRUE(store(ready_status("2024-03", PlaneStep::ready())));
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(fs::exists(other_month));  // that month's own store sees to it
  EXPECT_TRUE(log_->contains("REPOSITORY", log::Level::info, "left by a download that did not end"));
}

TEST_F(ObjectStoreTest, AFaultyObjectLeavesTheRepositoryAsItWas) {
  struct Case {
    // The message must begin with `starts` and hold `contains` somewhere; text between them that
    // depends on the failure stays unpinned.
    Object mode;
    std::string starts, contains;
  };
  const std::string cloud = "Cloud data error: ";
  const std::string key = "btc/BTCUSDT-1h-2024-03.parquet";
  const Case cases[] = {
      {Object::wrong_digest, cloud + key + ": the object does not match the hash it was delivered with", ""},
      {Object::truncated, cloud + "The data plane could not be reached: the object could not be read: ", "(data_plane_unavailable)"},
      {Object::forbidden, cloud + "The data plane could not be reached: object storage answered 403 Forbidden (data_plane_unavailable)", ""},
      {Object::oversize, cloud + "The data plane could not be reached: the object could not be ", "bytes"},
      {Object::not_parquet, cloud + key + ": the object is not a readable Parquet file: ", ""},
      {Object::other_month, cloud + "btc/BTCUSDT-1h-1999-01.parquet: the object is for 1999-01, not for 2024-03", ""},
  };
  // A catalogue with known content shows any rewrite: a refused object must leave these two bytes
  // as they are.
  repository::fixture::write_text(catalog_path(), "[]");
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    const std::size_t gets = plane_->object_gets().size();
    auto stored = store(ready_status("2024-03", PlaneStep::ready(c.mode)));
    ASSERT_FALSE(stored);
    EXPECT_TRUE(stored.error().message().starts_with(c.starts)) << stored.error().message();
    EXPECT_NE(stored.error().message().find(c.contains), std::string::npos) << stored.error().message();
    EXPECT_FALSE(fs::exists(month_path(2024, 3)));
    EXPECT_TRUE(temporaries().empty());
    EXPECT_EQ(repository::fixture::read_text(catalog_path()), "[]");
    // An object of another month is refused before it is fetched.
    EXPECT_EQ(plane_->object_gets().size(), gets + (c.mode == Object::other_month ? 0U : 1U));
  }
}

TEST_F(ObjectStoreTest, AStalledObjectEndsAtTheIdleTimeOutOrTheDeadline) {
  const SeriesKey key = series();
  for (const bool deadline : {false, true}) {
    SCOPED_TRACE(deadline);
    const TaskStatus status = ready_status("2024-03", PlaneStep::ready(Object::stall_after_head));
    // Five seconds is shorter than the 30 s idle limit, so the deadline fires first;
    // TimePoint::max() leaves only the idle limit to end the store.
    const auto until = deadline ? timers_->now() + std::chrono::seconds(5) : async::Timers::TimePoint::max();
    auto stored = loop_.start(service_->store_object(key, "2024-03", *status.key, *status.url, *status.sha256, status.bytes, until));
    const std::size_t heads = answers();
    // Both conditions are needed: the head has been logged and a sleep is pending. Moving the
    // clock before the sleep is registered could leave nothing for the advance to wake.
    loop_.run_until([&] { return answers() == heads + 1 && timers_->pending() == 1; });
    if (deadline) {
      timers_->advance(std::chrono::seconds(5));
    } else {
      // At the head's time-out the watchdog sees the head and waits for the body's next piece.
      const std::size_t sleeps = timers_->sleeps().size();
      timers_->advance(std::chrono::seconds(30));
      // The watchdog's second sleep has to be on record before the clock moves again, or the next
      // advance could come too early to end it.
      loop_.run_until([&] { return timers_->sleeps().size() == sleeps + 1; });
      timers_->advance(std::chrono::seconds(30));
    }
    loop_.run_until([&] { return stored->has_value(); });
    // The first star reaches the shared slot, the second the finished result, whose truth value
    // tells whether the store succeeded.
    ASSERT_FALSE(**stored);
    const std::string text = (*stored)->error().message();
    EXPECT_NE(text.find(deadline ? "the time for the download ran out" : "nothing arrived for 30 s"), std::string::npos) << text;
    EXPECT_TRUE(temporaries().empty());
    EXPECT_FALSE(fs::exists(month_path(2024, 3)));
  }
}

TEST_F(ObjectStoreTest, AnObjectWhoseHeadNeverComesEndsAtTheHeadTimeOut) {
  const SeriesKey key = series();
  const TaskStatus status = ready_status("2024-03", PlaneStep::ready(Object::no_answer));
  const std::size_t gets = plane_->object_gets().size();
  auto stored = loop_.start(service_->store_object(key, "2024-03", *status.key, *status.url, *status.sha256, status.bytes));
  loop_.run_until([&] { return plane_->object_gets().size() == gets + 1 && timers_->pending() == 1; });
  // The two advances pin the limit exactly: at 29,999 ms the store must still be running, and 1 ms
  // later, at 30,000 ms, it must end.
  timers_->advance(std::chrono::milliseconds(29999));
  // Runs handlers that are already due, so a time-out that fired too early would show in the next
  // check.
  loop_.drain();
  EXPECT_FALSE(stored->has_value());
  timers_->advance(std::chrono::milliseconds(1));
  loop_.run_until([&] { return stored->has_value(); });
  ASSERT_FALSE(**stored);
  EXPECT_EQ((*stored)->error().message(),
            "Cloud data error: The data plane could not be reached: the object could not be fetched: object storage sent "
            "no answer within 30 s (data_plane_unavailable)");
  EXPECT_TRUE(temporaries().empty());
}

TEST_F(ObjectStoreTest, AFailedRenameCountsOnlyWhenTheFileInPlaceIsTheObject) {
  struct Case {
    std::optional<std::string> in_place;
    bool ok;
  };
  // With the rename failing each time, only a file that already holds the object's exact bytes
  // counts as success; no file or different content gives an IO error.
  const Case cases[] = {{std::nullopt, false}, {object_, true}, {std::string("an older month file"), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in_place.value_or("none"));
    // Clears the month file of the previous case, so that only in_place decides what the store
    // finds.
    fs::remove_all(root_ / "binance");
    if (c.in_place) repository::fixture::write_text(month_path(2024, 3), *c.in_place);
    const TaskStatus status = ready_status("2024-03", PlaneStep::ready());
    // Armed anew in each round and after ready_status, right before the store it is meant for.
    // EXDEV is the error of a rename across file systems.
    file_system_.fail(files::FaultyFileSystem::Op::rename, 1, EXDEV);
    auto stored = store(status);
    EXPECT_EQ(stored.has_value(), c.ok) << (stored ? "" : stored.error().message());
    if (!stored) {
      EXPECT_TRUE(stored.error().message().starts_with("IO Error: ")) << stored.error().message();
    }
    EXPECT_TRUE(temporaries().empty());
  }
}

TEST_F(ObjectStoreTest, AWriteThatStopsShortFailsAndRemovesItsTemporaryFile) {
  const TaskStatus status = ready_status("2024-03", PlaneStep::ready());
  // A partly written object must never reach the month path: the store reports the error and
  // leaves neither a temporary nor a month file.
  file_system_.stop_short(1);
  auto stored = store(status);
  ASSERT_FALSE(stored);
  EXPECT_TRUE(stored.error().message().starts_with("IO Error: ")) << stored.error().message();
  EXPECT_TRUE(temporaries().empty());
  EXPECT_FALSE(fs::exists(month_path(2024, 3)));
}

TEST(ObjectKeyTest, KeysNameADirectoryAndAMonth) {
  struct Case {
    std::string_view key;
    std::string want;  // "dir|month" or the error text
  };
  // The last slash ends the directory, and the month is the last two dash-separated parts before
  // ".parquet": "BTCUSDT-1h-2024-03" gives "2024-03". Those parts need not be digits, as "ab-cd"
  // shows, and the directory may be empty, but a key without a slash is refused.
  const Case cases[] = {
      {"btc/BTCUSDT-1h-2024-03.parquet", "btc|2024-03"},
      {"/x-2024-03.parquet", "|2024-03"},
      {"d/x-ab-cd.parquet", "d|ab-cd"},
      {"a/b/2024-03.parquet", "a/b|2024-03"},
      {"2024-03.parquet", "Cloud data error: 2024-03.parquet is not a corpus object key"},
      {"d/BTCUSDT-1h-2024-03.csv", "Cloud data error: d/BTCUSDT-1h-2024-03.csv is not a parquet object"},
      {"d/.parque", "Cloud data error: d/.parque is not a parquet object"},
      {"d/2024.parquet", "Cloud data error: d/2024.parquet does not name a month"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto parsed = parse_object_key(c.key);
    EXPECT_EQ(parsed ? parsed->first + "|" + parsed->second : parsed.error().message(), c.want);
  }
}

}  // namespace
}  // namespace qv::engine::data::cloud
