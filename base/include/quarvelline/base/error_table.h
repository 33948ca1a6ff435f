#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/args.h>
#include <fmt/format.h>

namespace qv {

// One row of an error's table: a kind, the sentence it reads and, for the errors that have one,
// its debug form. Each "{}" (or "{:?}") stands for one of the words the kind carries, in the
// order its named constructor takes them; numbered fields ("{1}") let the two forms read
// different words.
template <class K>
struct ErrorForm {
  K kind;
  std::string_view text;
  std::string_view debug = {};
};

// The number of words `text` takes: its replacement fields, or one more than the highest index
// where they are numbered ("{1}"); "{{" and "}}" are literal braces.
consteval std::size_t error_fields(std::string_view text) {
  std::size_t automatic = 0;
  std::size_t numbered = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '{') {
      if (i + 1 < text.size() && text[i + 1] == '{') {
        ++i;
        continue;
      }
      if (i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '9') {
        std::size_t index = 0;
        for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) index = index * 10 + static_cast<std::size_t>(text[i] - '0');
        numbered = index + 1 > numbered ? index + 1 : numbered;
      } else {
        ++automatic;
      }
      while (i < text.size() && text[i] != '}') ++i;
    } else if (text[i] == '}' && i + 1 < text.size() && text[i + 1] == '}') {
      ++i;
    }
  }
  return automatic > numbered ? automatic : numbered;
}

// A typed error whose kinds, sentences and words stand in one table. `Derived` declares
//
//   static constexpr std::array forms{Form{Kind::a, "A failed: {}"}, Form{Kind::b, "B"}};
//
// listing every kind of `K` in its order (a row of its own type may add columns, such as a
// status, beside `kind`, `text` and `debug`), and builds a kind with `{of<Kind::a>, words...}`:
// the count of words must match the kind's sentence, and each is kept as text (numbers and
// other formattable values are written with "{}" when the error is made). A payload beyond
// the words (an error code, a wrapped error) is a member of `Derived`.
template <class Derived, class K>
class TabledError {
 public:
  using Kind = K;
  using Form = ErrorForm<K>;

  Kind kind() const noexcept { return kind_; }
  // The kind's sentence with its words.
  std::string message() const { return render(form().text); }
  // The kind's debug form with its words.
  std::string debug() const { return render(form().debug); }

  friend bool operator==(const TabledError&, const TabledError&) = default;

 protected:
  // The kind `k`, as the first argument of the constructor.
  template <K k>
  static constexpr std::integral_constant<K, k> of{};

  template <K k, class... Words>
  TabledError(std::integral_constant<K, k> /*kind*/, Words&&... words) : kind_(k) {  // NOLINT(google-explicit-constructor)
    constexpr const auto& row = Derived::forms[static_cast<std::size_t>(k)];
    static_assert(row.kind == k, "an error's table lists its kinds in their order");
    static_assert(error_fields(row.text) <= sizeof...(Words) && error_fields(row.debug) <= sizeof...(Words),
                  "a kind is made with every word its sentence and its debug form take");
    static_assert(error_fields(row.text) == sizeof...(Words) || error_fields(row.debug) == sizeof...(Words),
                  "a kind's words are each read by its sentence or its debug form");
    words_.reserve(sizeof...(Words));
    (words_.push_back(as_text(std::forward<Words>(words))), ...);
  }

  // The i-th word of this kind (empty where the kind has fewer).
  const std::string& word(std::size_t i) const { return i < words_.size() ? words_[i] : no_word(); }
  // The empty word, for an accessor of a kind that does not carry it.
  static const std::string& no_word() {
    static const std::string none;
    return none;
  }

 private:
  template <class W>
  static std::string as_text(W&& word) {
    if constexpr (std::is_convertible_v<W&&, std::string>) {
      return std::string(std::forward<W>(word));
    } else {
      return fmt::format("{}", word);
    }
  }

  const auto& form() const { return Derived::forms[static_cast<std::size_t>(kind_)]; }

  std::string render(std::string_view text) const {
    fmt::dynamic_format_arg_store<fmt::format_context> store;
    for (const auto& w : words_) store.push_back(std::cref(w));
    return fmt::vformat(text, store);
  }

  Kind kind_;
  std::vector<std::string> words_;
};

}  // namespace qv
