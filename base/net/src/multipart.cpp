// The incremental multipart/form-data reader and the boundary of a Content-Type value.
#include "quarvelline/base/net/multipart.h"

#include <algorithm>

#include <fmt/format.h>

namespace qv::net {

namespace {

// Cuts a multipart body that arrives in arbitrary chunks into a run of items, and takes the
// boundary out of a Content-Type value. Bytes go in through give, and next is called for one item
// at a time until it asks for more; finish_input turns that request into an error. Between calls
// the parser keeps its state, its unread bytes in buffer_ and its place in them in pos_. Each
// delimiter leads either to a part's head, read by read_head, and then its content, or to the end.
// ParamReader serves both the Content-Type and the Content-Disposition of a part.
constexpr std::string_view kBadBoundary = "Invalid `boundary` for `multipart/form-data` request";
constexpr std::size_t kMaxBoundary = 70;

bool is_token_char(char c) {
  // Plain char may be signed, so a byte such as 0xC3 could compare as negative; as unsigned it
  // falls under the 0x7F test.
  const auto b = static_cast<unsigned char>(c);
  if (b <= 0x20 || b >= 0x7F) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

bool is_boundary_char(char c) {
  const auto b = static_cast<unsigned char>(c);
  const bool alnum = (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z');
  return alnum || std::string_view("'()+_,-./:=? ").find(c) != std::string_view::npos;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Parameters of a header value after its leading item: `; name=value` pairs, the value a token
// or a quoted string. Reads `text` from its first ';'.
class ParamReader {
 public:
  // Keeps only a view, so the text must outlive the reader.
  explicit ParamReader(std::string_view text) : text_(text) {}

  // False at the end; fails (returns false with `bad` set) on anything malformed.
  bool next(std::string& name, std::string& value) {
    skip_space();
    if (at_end()) return false;
    // Also catches junk after a quoted value: for `; a="b"c` the first call yields b and the
    // second fails here. Callers therefore check bad() once their loop ends.
    if (text_[i_] != ';') return malformed();
    ++i_;
    skip_space();
    if (at_end()) return false;  // a trailing ';' is harmless
    const std::size_t start = i_;
    while (!at_end() && is_token_char(text_[i_]) && text_[i_] != '=') ++i_;
    name.assign(text_.substr(start, i_ - start));
    if (name.empty()) return malformed();
    skip_space();
    if (at_end() || text_[i_] != '=') return malformed();
    ++i_;
    skip_space();
    // The caller reuses one string for all pairs, and the quoted branch appends to it.
    value.clear();
    if (!at_end() && text_[i_] == '"') {
      ++i_;
      for (;;) {
        if (at_end()) return malformed();
        const char c = text_[i_++];
        if (c == '"') break;
        // A backslash quotes only a quote or a backslash: browsers send the backslashes of a
        // Windows path as they are.
        if (c == '\\' && !at_end() && (text_[i_] == '"' || text_[i_] == '\\')) {
          // So `"a\"b"` gives a"b, while `"C:\dir"` keeps its backslash.
          value.push_back(text_[i_++]);
        } else {
          value.push_back(c);
        }
      }
    } else {
      const std::size_t vstart = i_;
      while (!at_end() && text_[i_] != ';') ++i_;
      value.assign(trim(text_.substr(vstart, i_ - vstart)));
      // An unquoted value must be one token: `a b` fails on its inner space, and nothing at all
      // after '=' fails as empty. A quoted value may be empty.
      if (value.empty() || !std::all_of(value.begin(), value.end(), is_token_char)) return malformed();
    }
    return true;
  }

  bool bad() const { return bad_; }

 private:
  bool at_end() const { return i_ >= text_.size(); }
  void skip_space() {
    while (!at_end() && (text_[i_] == ' ' || text_[i_] == '\t')) ++i_;
  }
  bool malformed() {
    bad_ = true;
    return false;
  }

  std::string_view text_;
  std::size_t i_ = 0;
  bool bad_ = false;
};

}  // namespace

Result<std::string> form_data_boundary(std::string_view content_type) {
  const auto semicolon = content_type.find(';');
  // Without a ';' the first substr covers the whole value; the npos test must come before the
  // substr below, which would throw on npos.
  if (!iequals(trim(content_type.substr(0, semicolon)), "multipart/form-data") || semicolon == std::string_view::npos) {
    return fail(Error(std::string(kBadBoundary)));
  }
  ParamReader params(content_type.substr(semicolon));
  std::string name;
  std::string value;
  std::optional<std::string> boundary;
  while (params.next(name, value)) {
    // Other parameters are skipped, but a malformed one still makes the whole value fail through
    // bad().
    if (!iequals(name, "boundary")) continue;
    if (boundary) return fail(Error(std::string(kBadBoundary)));  // two boundaries: which one?
    boundary = value;
  }
  // next() returns false both at the end and on malformed text, so only bad() tells them apart. A
  // space is allowed inside the boundary but not as its last character.
  if (params.bad() || !boundary || boundary->empty() || boundary->size() > kMaxBoundary ||
      boundary->back() == ' ' || !std::all_of(boundary->begin(), boundary->end(), is_boundary_char)) {
    return fail(Error(std::string(kBadBoundary)));
  }
  return *boundary;
}

MultipartParser::MultipartParser(std::string boundary, MultipartLimits limits)
    : delimiter_("\r\n--" + boundary), limits_(limits) {
  // The first boundary line may open the body: read as if a line break came before it.
  buffer_ = "\r\n";
}

// Drops the bytes already consumed. This shifts the buffer, so views handed out earlier no longer
// hold.
void MultipartParser::compact() {
  if (pos_ == 0) return;
  buffer_.erase(0, pos_);
  pos_ = 0;
}

void MultipartParser::give(std::string_view bytes) {
  compact();
  buffer_.append(bytes);
}

// Items still in the buffer are delivered first; the flag matters only where next would otherwise
// ask for more.
void MultipartParser::finish_input() { eof_ = true; }

// Failure is final: the message is kept, and every later next() returns it again.
Result<MultipartParser::Item> MultipartParser::fail_with(std::string message) {
  state_ = State::failed;
  failure_ = std::move(message);
  buffer_.clear();
  pos_ = 0;
  return fail(Error(failure_));
}

Result<MultipartParser::Item> MultipartParser::next() {
  using Kind = Item::Kind;
  const std::size_t hold = delimiter_.size() - 1;  // bytes that may be the start of a delimiter
  for (;;) {
    const std::string_view have = std::string_view(buffer_).substr(pos_);
    switch (state_) {
      case State::failed:
        return fail(Error(failure_));
      case State::end:
        return Item{Kind::end};
      case State::preamble: {
        const auto found = have.find(delimiter_);
        if (found != std::string_view::npos) {
          pos_ += found + delimiter_.size();
          state_ = State::after_delimiter;
          continue;
        }
        if (have.size() > hold) pos_ += have.size() - hold;  // text before the first part is dropped
        if (eof_) return fail_with("the body ended before its first boundary line");
        return Item{Kind::need_more};
      }
      case State::after_delimiter: {
        // The closing mark must follow the delimiter directly, before any padding. Whatever is
        // buffered behind it is discarded.
        if (have.starts_with("--")) {
          state_ = State::end;
          buffer_.clear();
          pos_ = 0;
          return Item{Kind::end};
        }
        // Spaces and tabs may pad the boundary line before its line break.
        std::size_t i = 0;
        while (i < have.size() && (have[i] == ' ' || have[i] == '\t')) ++i;
        // Without a cap, endless padding would pile up in the buffer while the line break is
        // awaited.
        if (i > limits_.max_head_bytes) return fail_with("a boundary line is padded beyond any reason");
        if (i + 2 <= have.size()) {
          if (have.substr(i, 2) != "\r\n") {
            return fail_with("a boundary line is followed by something other than a line break");
          }
          pos_ += i + 2;
          state_ = State::head;
          continue;
        }
        // With a single byte to judge, only '\r' or '-' can still begin a valid ending; anything
        // else fails without waiting.
        if (have.size() - i == 1 && have[i] != '\r' && have[i] != '-') {
          return fail_with("a boundary line is followed by something other than a line break");
        }
        if (eof_) return fail_with("the body ended on a boundary line");
        return Item{Kind::need_more};
      }
      case State::head:
        return read_head();
      case State::content: {
        const auto found = have.find(delimiter_);
        // Content before a delimiter goes out first as data, so the part ends on a later call,
        // when the delimiter is at the front.
        if (found == 0) {
          pos_ += delimiter_.size();
          state_ = State::after_delimiter;
          return Item{Kind::part_end};
        }
        // With boundary X the delimiter has 5 bytes and hold is 4: of "abc\r\n--" only "abc" is
        // released, since the next chunk may complete the delimiter.
        const std::size_t safe = found != std::string_view::npos ? found : (have.size() > hold ? have.size() - hold : 0);
        if (safe > 0) {
          pos_ += safe;
          // The bytes are a view into buffer_; they stay put until the next give or a failure.
          return Item{Kind::data, have.substr(0, safe)};
        }
        if (eof_) return fail_with("the body ended inside a part");
        return Item{Kind::need_more};
      }
    }
  }
}

// Parses nothing until the blank line has arrived; until then pos_ stays put and the next call
// searches again.
Result<MultipartParser::Item> MultipartParser::read_head() {
  using Kind = Item::Kind;
  const std::string_view have = std::string_view(buffer_).substr(pos_);
  std::size_t block_end = 0;  // the head's lines, each with its line break
  std::size_t consumed = 0;   // with the blank line
  // A blank line straight away means a head without fields.
  if (have.starts_with("\r\n")) {
    consumed = 2;
  } else {
    const auto found = have.find("\r\n\r\n");
    if (found == std::string_view::npos) {
      if (have.size() > limits_.max_head_bytes) {
        return fail_with(fmt::format("a part's head is longer than {} bytes", limits_.max_head_bytes));
      }
      if (eof_) return fail_with("the body ended inside a part's head");
      return Item{Kind::need_more};
    }
    // Keeps the last line's break, so the loop below finds one for each line. For "A: b\r\n\r\n",
    // found is 4, block_end 6 and consumed 8.
    block_end = found + 2;
    consumed = found + 4;
  }
  // A head that arrives complete never meets the size check above.
  if (consumed > limits_.max_head_bytes) {
    return fail_with(fmt::format("a part's head is longer than {} bytes", limits_.max_head_bytes));
  }
  part_ = MultipartPart{};
  std::string_view block = have.substr(0, block_end);
  std::size_t fields = 0;
  while (!block.empty()) {
    const auto line_end = block.find("\r\n");
    const std::string_view line = block.substr(0, line_end);
    block.remove_prefix(line_end + 2);
    // The line is never empty here: an empty one would have ended the head earlier.
    if (line.front() == ' ' || line.front() == '\t') return fail_with("a part's head folds a line onto the next");
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0 ||
        !std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(colon), is_token_char)) {
      return fail_with("a part's head holds a line that is not a header field");
    }
    const std::string_view value = trim(line.substr(colon + 1));
    // Catches a lone '\r' or '\n' too; bytes from 0x80 up pass, so UTF-8 values are kept.
    const bool control = std::any_of(value.begin(), value.end(), [](char c) {
      const auto b = static_cast<unsigned char>(c);
      return (b < 0x20 && c != '\t') || b == 0x7F;
    });
    if (control) return fail_with("a part's head holds a control character");
    if (++fields > limits_.max_head_fields) {
      return fail_with(fmt::format("a part's head has more than {} fields", limits_.max_head_fields));
    }
    part_.headers.add(std::string(line.substr(0, colon)), std::string(value));
  }
  if (auto disposition = part_.headers.get("Content-Disposition")) {
    const auto semicolon = disposition->find(';');
    if (iequals(trim(disposition->substr(0, semicolon)), "form-data") && semicolon != std::string_view::npos) {
      ParamReader params(disposition->substr(semicolon));
      std::string name;
      std::string value;
      while (params.next(name, value)) {
        std::optional<std::string>* slot = nullptr;
        if (iequals(name, "name")) slot = &part_.name;
        if (iequals(name, "filename")) slot = &part_.file_name;
        // Parameters such as `filename*` are passed over.
        if (slot == nullptr) continue;
        // Tests presence, not content, so an empty first value still counts.
        if (slot->has_value()) {
          return fail_with(fmt::format("a part's Content-Disposition gives its {} twice", name));
        }
        *slot = value;
      }
      if (params.bad()) return fail_with("a part's Content-Disposition cannot be read");
    }
  }
  pos_ += consumed;
  state_ = State::content;
  return Item{Kind::part};
}

}  // namespace qv::net
