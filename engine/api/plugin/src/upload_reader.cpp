// The upload's multipart body, read as it arrives.
#include "quarvelline/engine/api/plugin/upload_reader.h"

#include "quarvelline/base/net/http_message.h"

namespace qv::engine::api::plugin {

namespace asio = boost::asio;
using Kind = net::MultipartParser::Item::Kind;

namespace {
// Upper bound on the bytes asked for in one body read.
constexpr std::size_t kPiece = 64 * 1024;
}  // namespace

// Only the last path component counts, with either slash as separator, so `dir\x.so.bak` gives
// `bak`. A name ending in a dot gives an empty extension, not nullopt. The result is a view into
// file_name and lives no longer than that text.
std::optional<std::string_view> package_extension(std::string_view file_name) {
  const auto slash = file_name.find_last_of("/\\");
  const std::string_view last = slash == std::string_view::npos ? file_name : file_name.substr(slash + 1);
  const auto dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;  // at 0 it is the only one
  return last.substr(dot + 1);
}

UploadReader::UploadReader(std::shared_ptr<net::BodyStream> body, std::string boundary)
    : body_(std::move(body)), parser_(std::move(boundary)) {}

asio::awaitable<Result<net::MultipartParser::Item, PluginApiError>> UploadReader::next() {
  for (;;) {
    auto item = parser_.next();
    if (!item) co_return std::unexpected(upload_rejection_to_api(400, item.error().message()));
    if (item->kind != Kind::need_more) co_return *item;
    auto piece = co_await body_->read(kPiece);
    if (!piece) co_return std::unexpected(upload_rejection_to_api(piece.error().status, piece.error().text));
    // An empty read is taken as the end of the body. The parser is told and then asked again, so a
    // body cut short can still come out as an error.
    if (piece->empty()) {
      parser_.finish_input();
    } else {
      parser_.give(*piece);
    }
  }
}

// Stops at the first matching part; nullopt means the body ended without one. Setting in_package_
// here is what lets read_package() read at all.
asio::awaitable<Result<std::optional<net::MultipartPart>, PluginApiError>> UploadReader::find_package() {
  for (;;) {
    auto item = co_await next();
    if (!item) co_return std::unexpected(std::move(item.error()));
    if (item->kind == Kind::end) co_return std::nullopt;
    if (item->kind == Kind::part && parser_.part().name == kPackagePart) {
      in_package_ = true;
      co_return parser_.part();
    }
    // Other parts' content is read past and dropped.
  }
}

// Gives an empty view before find_package() has succeeded and once the part has ended. After that
// end, further calls return at once without reading the body.
asio::awaitable<Result<std::string_view, PluginApiError>> UploadReader::read_package() {
  if (!in_package_ || package_done_) co_return std::string_view{};
  auto item = co_await next();
  if (!item) co_return std::unexpected(std::move(item.error()));
  if (item->kind == Kind::data) co_return item->data;
  // part_end: the package is complete, and nothing after it is read.
  package_done_ = true;
  co_return std::string_view{};
}

}  // namespace qv::engine::api::plugin
