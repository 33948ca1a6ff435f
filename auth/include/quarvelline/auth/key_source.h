#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "quarvelline/base/async/asio.h"
#include <boost/asio/awaitable.hpp>

#include "quarvelline/auth/verification_key.h"
#include "quarvelline/base/error.h"

namespace qv::auth {

// Why a signing key could not be supplied.
struct KeySourceError {
  enum class Kind : std::uint8_t {
    unknown_key,  // a key set was fetched, but it holds no key of that id
    unavailable,  // no key set was ever fetched; `reason` says why the last attempt failed
  };
  Kind kind;
  std::string reason{};

  static KeySourceError unknown_key() { return {Kind::unknown_key, {}}; }
  static KeySourceError unavailable(std::string reason) { return {Kind::unavailable, std::move(reason)}; }
  friend bool operator==(const KeySourceError&, const KeySourceError&) = default;
};

using KeyLookup = Result<std::shared_ptr<const VerificationKey>, KeySourceError>;

// Where the verifier takes the key named by a token's header.
class KeySource {
 public:
  virtual ~KeySource() = default;
  virtual boost::asio::awaitable<KeyLookup> key(std::string kid) const = 0;
};

}  // namespace qv::auth
