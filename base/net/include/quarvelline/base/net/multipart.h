#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quarvelline/base/error.h"
#include "quarvelline/base/net/http_message.h"

namespace qv::net {

// The boundary named by a multipart/form-data Content-Type value; fails with "Invalid
// `boundary` for `multipart/form-data` request" for any other type, or a boundary that is
// missing, empty, longer than 70 characters or made of characters a boundary may not hold.
Result<std::string> form_data_boundary(std::string_view content_type);

// Bounds on what one part's head may take.
struct MultipartLimits {
  std::size_t max_head_bytes = 8 * 1024;  // the header block of one part, its blank line included
  std::size_t max_head_fields = 32;
};

// The head of one part: its header fields and what its Content-Disposition says.
struct MultipartPart {
  HttpHeaders headers{};
  // The `name` and `filename` parameters of a "form-data" Content-Disposition, as sent (quoted
  // pairs unescaped); none when the part has no such header or the parameter is absent.
  std::optional<std::string> name{};
  std::optional<std::string> file_name{};
};

// Reads a multipart body incrementally: bytes go in as they arrive, split anywhere, and the
// parts come out as a sequence of items. Holds only the bytes that could still be the start of
// a boundary line (or a part's head, within its limit), so a large part passes through in
// pieces of the size it arrived in.
class MultipartParser {
 public:
  struct Item {
    enum class Kind : std::uint8_t {
      need_more,  // give() more bytes (or finish_input() if there are none)
      part,       // a new part begins: see part()
      data,       // some of the current part's content, in `data`
      part_end,   // the current part's content is complete
      end,        // the closing boundary was read; what follows it is ignored
    };
    Kind kind = Kind::need_more;
    // For data: valid until the next call of give() or next().
    std::string_view data{};
  };

  explicit MultipartParser(std::string boundary, MultipartLimits limits = {});

  // Appends bytes of the body. Call only after next() asked for more.
  void give(std::string_view bytes);
  // The body has no more bytes; a body that ends before its closing boundary then fails.
  void finish_input();

  // The next item. A malformed body fails with a sentence saying what is wrong; after a failure
  // every further call fails the same way.
  Result<Item> next();

  // The head of the current part (after a `part` item).
  const MultipartPart& part() const { return part_; }

 private:
  enum class State : std::uint8_t { preamble, after_delimiter, head, content, end, failed };

  Result<Item> fail_with(std::string message);
  Result<Item> read_head();
  void compact();

  std::string delimiter_;  // CRLF "--" boundary
  MultipartLimits limits_;
  std::string buffer_{};
  std::size_t pos_ = 0;  // start of the unread bytes in buffer_
  bool eof_ = false;
  State state_ = State::preamble;
  std::string failure_{};
  MultipartPart part_{};
};

}  // namespace qv::net
