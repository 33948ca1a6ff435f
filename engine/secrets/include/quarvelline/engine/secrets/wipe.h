#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace qv::engine::secrets {

// Overwrites every byte `text` owns (its whole capacity) with zeros, then empties it. The
// compiler may not drop the writes.
void wipe(std::string& text);

// A text that holds secret material: its bytes are overwritten with zeros before its memory is
// released, whether it is replaced, emptied or dropped. Moves hand the buffer on; no copies.
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string text) : text_(std::move(text)) {}
  explicit SecretText(std::string_view text) : text_(text) {}
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) { other.text_.clear(); }
  SecretText& operator=(SecretText&& other) noexcept {
    if (this != &other) {
      wipe(text_);
      text_ = std::move(other.text_);
      other.text_.clear();
    }
    return *this;
  }
  ~SecretText() { wipe(text_); }

  const std::string& text() const { return text_; }
  // For writers that fill the text in place; whatever they put there is wiped with it.
  std::string& buffer() { return text_; }
  std::string_view view() const { return text_; }
  bool empty() const { return text_.empty(); }
  std::size_t size() const { return text_.size(); }

 private:
  std::string text_;
};

}  // namespace qv::engine::secrets
