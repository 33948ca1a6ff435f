/*
 * Drives UploadReader over in-memory multipart bodies and checks what it finds, hands out and
 * refuses, and how far it reads. PiecedBody cuts a text into short reads and can fail at a chosen
 * byte. read_upload runs the reader on an io_context of its own, find_package first and then
 * read_package until an empty piece, and flattens the outcome into a Read. The tests are tables of
 * cases, and the outcome must not depend on the piece size or on where a fault strikes.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "quarvelline/base/async/asio.h"
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "quarvelline/engine/api/plugin/upload_reader.h"

namespace qv::engine::api::plugin {
namespace {
namespace asio = boost::asio;

// Serves a body in pieces of at most `piece` bytes, failing with `fault` once `fault_at` bytes
// were served; counts what it served.
class PiecedBody final : public net::BodyStream {
 public:
  PiecedBody(std::string text, std::size_t piece, std::optional<net::BodyFault> fault = std::nullopt,
             std::size_t fault_at = 0)
      : text_(std::move(text)), piece_(piece), fault_(std::move(fault)), fault_at_(fault_at) {}

  asio::awaitable<Result<std::string_view, net::BodyFault>> read(std::size_t max) override {
    // The fault comes on the read after its last good byte: with fault_at 0 the first read fails,
    // with 20 the first read serves up to 20 bytes and a later one fails.
    if (fault_ && at_ >= fault_at_) co_return std::unexpected(*fault_);
    // At the end of the text n becomes 0, so the reader gets an empty view. The view points into
    // text_ and holds only while this body lives.
    std::size_t n = std::min({max, piece_, text_.size() - at_});
    // Cannot wrap below zero, because the check above has returned once at_ reaches fault_at_.
    if (fault_) n = std::min(n, fault_at_ - at_);
    const std::string_view out = std::string_view(text_).substr(at_, n);
    at_ += n;
    co_return out;
  }
  bool finished() const override { return at_ == text_.size(); }
  std::size_t served() const { return at_; }

 private:
  std::string text_;
  std::size_t piece_;
  std::optional<net::BodyFault> fault_;
  std::size_t fault_at_;
  std::size_t at_ = 0;
};

// A refusal may come with found set and part of the content, when the body breaks off inside the
// package.
struct Read {
  std::optional<std::string> file_name;  // of the package part
  bool found = false;
  std::string content;
  std::optional<PluginApiError> refusal;
};

Read read_upload(std::shared_ptr<PiecedBody> body) {
  asio::io_context io;
  auto done = asio::co_spawn(io, [body]() -> asio::awaitable<Read> {
    // The boundary has to be the one that part() writes, without its two leading dashes.
    UploadReader reader(body, "bnd");
    Read out;
    auto part = co_await reader.find_package();
    if (!part) {
      out.refusal = part.error();
      co_return out;
    }
    // No package part is an ordinary outcome, not a refusal: found stays false.
    if (!*part) co_return out;
    out.found = true;
    out.file_name = (*part)->file_name;
    for (;;) {
      auto piece = co_await reader.read_package();
      if (!piece) {
        out.refusal = piece.error();
        co_return out;
      }
      if (piece->empty()) co_return out;
      out.content.append(*piece);
    }
  }, asio::use_future);
  // Returns once the coroutine has ended, so the future is ready for get(), which also rethrows
  // anything the coroutine threw.
  io.run();
  return done.get();
}

// The closing line break belongs to the delimiter that follows, so parts can be joined directly
// and ended with "--bnd--".
std::string part(std::string_view disposition, std::string_view content) {
  return "--bnd\r\nContent-Disposition: form-data; " + std::string(disposition) + "\r\n\r\n" + std::string(content) +
         "\r\n";
}

TEST(UploadReaderTest, FindsTheFirstPackagePartAndReadsNothingAfterIt) {
  struct Case {
    std::string name;
    std::string body;
    bool found;
    std::optional<std::string> file_name;
    std::string content;
    std::optional<std::string> refusal_code;
    std::optional<std::string> refusal_details;
  };
  // Longer than the largest piece of 65536 bytes, so this package cannot arrive in one read.
  const std::string lib(100'000, '\x7f');
  const Case cases[] = {
      {"the package after another part", part("name=\"note\"", "skip me") + part("name=\"package\"; filename=\"a.so\"", lib) + "--bnd--",
       true, "a.so", lib, std::nullopt, std::nullopt},
      {"two package parts: the first counts", part("name=\"package\"; filename=\"one.so\"", "1") +
                                                   part("name=\"package\"; filename=\"two.so\"", "2") + "--bnd--",
       true, "one.so", "1", std::nullopt, std::nullopt},
      {"what follows the package is never read", part("name=\"package\"", "x") + "--bnd\r\ngarbage without end",
       true, std::nullopt, "x", std::nullopt, std::nullopt},
      {"a part named Package", part("name=\"Package\"; filename=\"a.so\"", "1") + "--bnd--", false, std::nullopt, "",
       std::nullopt, std::nullopt},
      {"no parts at all", "--bnd--", false, std::nullopt, "", std::nullopt, std::nullopt},
      {"a malformed body before the package", "--bnd\r\nno field line\r\n\r\n", false, std::nullopt, "", "bad_upload",
       "a part's head holds a line that is not a header field"},
      {"a package cut short", part("name=\"package\"", "") .substr(0, 60) + "some bytes", true, std::nullopt, "",
       "bad_upload", "the body ended inside a part"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Single bytes split every delimiter and header line across reads, while 65536 holds all but
    // the first case's body whole.
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{65536}}) {
      SCOPED_TRACE(piece);
      auto body = std::make_shared<PiecedBody>(c.body, piece);
      const Read got = read_upload(body);
      EXPECT_EQ(got.found, c.found);
      EXPECT_EQ(got.file_name, c.file_name);
      if (c.refusal_code) {
        ASSERT_TRUE(got.refusal.has_value());
        EXPECT_EQ(got.refusal->code, *c.refusal_code);
        EXPECT_EQ(got.refusal->status, 400);
        EXPECT_EQ(got.refusal->message, "The upload could not be read.");
        EXPECT_EQ(got.refusal->details, json::Value(*c.refusal_details));
      } else {
        // The message is evaluated only when the check fails, which is when refusal holds a value
        // to dereference.
        EXPECT_FALSE(got.refusal.has_value()) << got.refusal->details.as_string();
        EXPECT_EQ(got.content, c.content);
      }
      if (c.found && !c.refusal_code) {
        // Of what follows the package part, at most a boundary's worth and a piece were taken.
        const std::size_t package_end = c.body.find("\r\n--bnd", c.body.find("name=\"package\"")) + 7;
        // package_end lies just past the delimiter after the package, as "\r\n--bnd" has 7
        // characters. Pieces of 1 or 7 bytes leave 64 bytes of slack, pieces of 65536 a whole
        // piece.
        EXPECT_LE(body->served(), package_end + std::max<std::size_t>(piece, 64));
      }
    }
  }
}

// Only a 413 keeps its status and gets its own code, with null details. The 400 and the 408 both
// become a 400 "bad_upload" that carries the fault's text as details.
TEST(UploadReaderTest, ABodyFaultBecomesTheUploadsRefusal) {
  struct Case {
    net::BodyFault fault;
    std::uint16_t status;
    std::string code;
    json::Value details;
  };
  const Case cases[] = {
      {{413, "too large"}, 413, "package_too_large", nullptr},
      {{400, "The client ended the request before its body was complete"}, 400, "bad_upload",
       "The client ended the request before its body was complete"},
      {{408, "The request body did not arrive in time"}, 400, "bad_upload", "The request body did not arrive in time"},
  };
  const std::string body = part("name=\"package\"; filename=\"a.so\"", std::string(5000, 'z')) + "--bnd--";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // Byte 0 fails before anything arrives, byte 20 inside the part's head, so find_package must
    // report it, and byte 3000 within the 5000 bytes of content.
    for (std::size_t fault_at : {std::size_t{0}, std::size_t{20}, std::size_t{3000}}) {
      const Read got = read_upload(std::make_shared<PiecedBody>(body, 512, c.fault, fault_at));
      ASSERT_TRUE(got.refusal.has_value());
      EXPECT_EQ(got.refusal->status, c.status);
      EXPECT_EQ(got.refusal->code, c.code);
      EXPECT_EQ(got.refusal->details, c.details);
      if (c.code == "package_too_large") {
        EXPECT_EQ(got.refusal->message, "A package may be at most 50 MiB.");
      }
    }
  }
}

TEST(UploadReaderTest, TheExtensionIsTheLastComponentsTextAfterItsLastDot) {
  struct Case {
    std::string_view file_name;
    std::optional<std::string_view> want;
  };
  // Both slashes separate components, and the case of the extension is kept. A dot that starts the
  // component does not count, so ".so" has no extension but ".a.so" has "so". A trailing dot gives
  // an empty extension, which differs from none.
  const Case cases[] = {
      {"x.so", "so"}, {"X.SO", "SO"}, {"dir/a.b.so", "so"}, {"c:\\libs\\p.so", "so"}, {"x.so.bak", "bak"},
      {"x", std::nullopt}, {".so", std::nullopt}, {"dir/.so", std::nullopt}, {".a.so", "so"}, {"x.", ""},
      {"", std::nullopt}, {"a.so/", std::nullopt}, {"a.so\\b", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file_name);
    EXPECT_EQ(package_extension(c.file_name), c.want);
  }
}

}  // namespace
}  // namespace qv::engine::api::plugin
