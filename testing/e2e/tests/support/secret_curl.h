// The secret routes of the running engine as curl asks them: status and body of each answer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace qv::testing::e2e {

struct CurlAnswer {
  int status = 0;
  std::string body;
};

// One request by curl (no shell) to 127.0.0.1:`port`; `body` is sent as JSON when not empty.
// The body goes through a file in `folder`, so it never appears on a command line.
CurlAnswer curl_request(const std::filesystem::path& folder, std::uint16_t port, std::string_view method,
                        std::string_view path, std::string_view token, std::string_view body = {});

// Whether any file under `folder` holds `text`.
bool any_file_holds(const std::filesystem::path& folder, std::string_view text);

}  // namespace qv::testing::e2e
