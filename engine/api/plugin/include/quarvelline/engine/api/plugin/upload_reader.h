#pragma once

#include "quarvelline/base/async/asio.h"  // before any other Asio header

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "quarvelline/base/error.h"
#include "quarvelline/base/net/http_server.h"
#include "quarvelline/base/net/multipart.h"
#include "quarvelline/engine/api/plugin/plugin_api_error.h"

namespace qv::engine::api::plugin {

// The multipart part that carries an uploaded library.
inline constexpr std::string_view kPackagePart = "package";
// The extension of the libraries this engine loads.
inline constexpr std::string_view kLibraryExtension = "so";

// The extension of an uploaded file name: the text after the last '.' of its last component
// ('/' and '\' both separate components); none when that component has no '.', or starts with
// its only one.
std::optional<std::string_view> package_extension(std::string_view file_name);

// Reads an upload's multipart body as it arrives: past every part before the first one named
// exactly "package", then that part's content piece by piece, and nothing after it. A body that
// cannot be read is refused as upload_rejection_to_api says (413 package_too_large past the
// body limit, else bad_upload with the reading error's text).
class UploadReader {
 public:
  UploadReader(std::shared_ptr<net::BodyStream> body, std::string boundary);

  // The head of the package part; none when the body ends without one.
  boost::asio::awaitable<Result<std::optional<net::MultipartPart>, PluginApiError>> find_package();
  // The next piece of the package's content (valid until the next call); empty once the part
  // is complete.
  boost::asio::awaitable<Result<std::string_view, PluginApiError>> read_package();

 private:
  boost::asio::awaitable<Result<net::MultipartParser::Item, PluginApiError>> next();

  std::shared_ptr<net::BodyStream> body_;
  net::MultipartParser parser_;
  bool in_package_ = false;
  bool package_done_ = false;
};

}  // namespace qv::engine::api::plugin
