/*
 * Sends a request to the local engine through the curl program and searches files on disk for a
 * text. The answer's body comes back through a file and its status through curl's standard output,
 * so neither has to be cut out of the other. Both files have fixed names, so requests that run at
 * the same time need separate folders.
 */
#include "support/secret_curl.h"

#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include "quarvelline/base/files.h"
#include "support/engine_fixture.h"

namespace qv::testing::e2e {

CurlAnswer curl_request(const std::filesystem::path& folder, std::uint16_t port, std::string_view method,
                        std::string_view path, std::string_view token, std::string_view body) {
  const auto out_file = folder / "curl-answer";
  const auto in_file = folder / "curl-body";
  std::vector<std::string> args = {"curl", "-s", "-X", std::string(method), "-o", out_file.string(),
                                   "-w", "%{http_code}", "-H", "Authorization: Bearer " + std::string(token)};
  if (!body.empty()) {
    std::ofstream(in_file, std::ios::binary | std::ios::trunc).write(body.data(), static_cast<std::streamsize>(body.size()));
    // --data-binary keeps line breaks that plain --data would strip from a file.
    args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", "@" + in_file.string()});
  }
  args.push_back("http://127.0.0.1:" + std::to_string(port) + std::string(path));
  CurlAnswer answer;
  auto out = run_program(args);
  // Comes before the check of `out`, so the body's file goes away even when the run failed; the
  // caller then sees status 0.
  std::filesystem::remove(in_file);
  if (!out) return answer;
  std::istringstream(*out) >> answer.status;
  auto text = files::read_all(files::real_file_system(), out_file);
  if (text) answer.body = std::move(*text);
  std::filesystem::remove(out_file);
  return answer;
}

bool any_file_holds(const std::filesystem::path& folder, std::string_view text) {
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec); !ec && it != std::filesystem::end(it);
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    auto bytes = files::read_all(files::real_file_system(), it->path());
    // Files that can't be read are passed over, so false means only that no file read held the
    // text.
    if (bytes && bytes->find(text) != std::string::npos) return true;
  }
  return false;
}

}  // namespace qv::testing::e2e
