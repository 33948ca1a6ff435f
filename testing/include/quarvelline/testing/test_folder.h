// A scratch folder that lives as long as the running test, for fixtures that hand out paths.
// Header only: it needs GoogleTest, which the testing library itself does not link.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "quarvelline/testing/scratch.h"

namespace qv::testing {

namespace detail {

// Holds the folders handed out during a test and drops them when it ends; what is left when the
// program ends (folders made outside any test) goes with the listener.
class TestFolders final : public ::testing::EmptyTestEventListener {
 public:
  static TestFolders& instance() {
    // Owned by GoogleTest's listener list once appended.
    static TestFolders* folders = [] {
      auto* made = new TestFolders;
      ::testing::UnitTest::GetInstance()->listeners().Append(made);
      return made;
    }();
    return *folders;
  }

  std::filesystem::path add(std::string_view name) {
    auto folder = std::make_unique<TempFolder>(name);
    std::filesystem::path path = folder->path();
    std::lock_guard lock(mutex_);
    folders_.push_back(std::move(folder));
    return path;
  }

  void OnTestEnd(const ::testing::TestInfo&) override {
    std::vector<std::unique_ptr<TempFolder>> ended;
    {
      std::lock_guard lock(mutex_);
      ended.swap(folders_);
    }
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<TempFolder>> folders_;
};

}  // namespace detail

// A fresh empty folder named after `name` under the system's temporary folder, removed with all
// it holds when the running test ends.
inline std::filesystem::path test_folder(std::string_view name) { return detail::TestFolders::instance().add(name); }

}  // namespace qv::testing
