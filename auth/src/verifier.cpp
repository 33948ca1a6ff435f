/*
 * Checks a JSON Web Token and turns its payload into claims, an identity, or an identity with
 * groups. check_token is the path behind both public coroutines: it splits the token, reads the
 * header, asks the key source for the named key, and lets decode_split_claims check signature and
 * times before it compares issuer, use and client. decode_claims is the shorter way for a caller
 * that already holds the key. The payload is not parsed until the signature has verified, so every
 * refusal based on a claim concerns a signed token.
 */
#include "quarvelline/auth/verifier.h"

#include <array>
#include <cmath>

#include "quarvelline/base/json/codec.h"
#include "quarvelline/base/log.h"
#include "quarvelline/base/base64.h"
#include "quarvelline/base/text.h"

namespace qv::auth {

namespace {

constexpr log::Target auth_log{"AUTH"};

// The signing algorithms a JSON Web Token header may name; only RS256 is accepted.
enum class JwtAlgorithm : std::uint8_t { HS256, HS384, HS512, ES256, ES384, RS256, RS384, RS512, PS256, PS384, PS512, EdDSA };

auto json_description(json::type_t<JwtAlgorithm>) {
  using A = JwtAlgorithm;
  return json::enumeration<JwtAlgorithm>({{A::HS256, "HS256"}, {A::HS384, "HS384"}, {A::HS512, "HS512"},
                                          {A::ES256, "ES256"}, {A::ES384, "ES384"}, {A::RS256, "RS256"},
                                          {A::RS384, "RS384"}, {A::RS512, "RS512"}, {A::PS256, "PS256"},
                                          {A::PS384, "PS384"}, {A::PS512, "PS512"}, {A::EdDSA, "EdDSA"}});
}

// The members of a token header this service reads; others are ignored.
struct Header {
  JwtAlgorithm alg = JwtAlgorithm::RS256;
  // Absent is not an error while reading: check_token refuses such a token, whereas decode_claims
  // has its key already and does not look at it.
  std::optional<std::string> kid;

  friend auto json_description(json::type_t<Header>) {
    return json::record<Header>("Header", json::field("alg", &Header::alg), json::optional_field("kid", &Header::kid));
  }
};

// A header or payload that names a member twice cannot be read: nothing is chosen by position.
constexpr json::ReaderContext kUniqueNames{.unique_names = true};

// All four are views into the token passed to split, so its characters must outlive them. In
// check_token that includes the time spent waiting for the key.
struct Parts {
  std::string_view header;
  std::string_view payload;
  std::string_view signature;
  std::string_view signed_part;  // header.payload
};

// The signature after the last '.', the payload after the last '.' before it, the header before.
std::optional<Parts> split(std::string_view token) {
  // Searching from the end gives "a.b.c" the header a, the payload b and the signature c. A token
  // with one dot fails at the second search, and "a.b.c.d" yields the header "a.b". signed_part
  // keeps the original encoded text, because the signature covers those characters and not the
  // decoded JSON.
  auto last = token.rfind('.');
  if (last == std::string_view::npos) return std::nullopt;
  std::string_view signed_part = token.substr(0, last);
  auto middle = signed_part.rfind('.');
  if (middle == std::string_view::npos) return std::nullopt;
  return Parts{signed_part.substr(0, middle), signed_part.substr(middle + 1), token.substr(last + 1), signed_part};
}

// Bad Base64 and bad JSON both become malformed_token; the prefix in the reason shows which step
// failed.
Result<json::Value, AuthRejection> decode_json_part(std::string_view part) {
  auto bytes = base64::decode(part, base64::Alphabet::url);
  if (!bytes) return std::unexpected(AuthRejection::malformed_token("Base64 error: " + bytes.error().message()));
  auto value = json::parse_value(*bytes, kUniqueNames);
  if (!value) return std::unexpected(AuthRejection::malformed_token("JSON error: " + value.error().message()));
  return std::move(*value);
}

Result<Header, AuthRejection> read_header(std::string_view part) {
  auto bytes = base64::decode(part, base64::Alphabet::url);
  if (!bytes) return std::unexpected(AuthRejection::malformed_token("Base64 error: " + bytes.error().message()));
  auto header = json::read_text<Header>(*bytes, kUniqueNames);
  if (!header) return std::unexpected(AuthRejection::malformed_token("JSON error: " + header.error().message()));
  return std::move(*header);
}

// A registered time claim in whole seconds, when it is a number.
std::optional<double> seconds_claim(const json::Object& payload, std::string_view name) {
  const json::Value* v = payload.find(name);
  if (!v || !v->is_number()) return std::nullopt;
  double s = v->as_double();
  if (!std::isfinite(s)) return std::nullopt;
  return s;
}

}  // namespace

// Searches `extra` only. decode_split_claims moves the subject out of there into `sub`, so asking
// for "sub" on its result gives null.
const std::string* Claims::text(std::string_view name) const {
  const json::Value* v = extra.find(name);
  return v && v->is_string() ? &v->as_string() : nullptr;
}

// The subject is the only claim required here. Issuer and email are filled in when they are
// strings and are otherwise left at their defaults without an error.
Result<TokenIdentity, AuthRejection> TokenIdentity::from_claims(const Claims& claims) {
  TokenIdentity identity;
  if (const std::string* iss = claims.text("iss")) identity.issuer = *iss;
  if (!claims.sub) return std::unexpected(AuthRejection::invalid_token("the token carries no subject"));
  identity.subject = *claims.sub;
  if (const std::string* email = claims.text("email")) identity.email = *email;
  return identity;
}

namespace {

// `decode_claims` once the token is split and its header read.
Result<Claims, AuthRejection> decode_split_claims(const Parts& parts, const Header& header, const VerificationKey& key,
                                                  UtcMillis now, std::chrono::seconds leeway);

}  // namespace

// Verifies the signature and the times, and needs exp, iss and sub to be present. It does not
// compare the issuer with a trusted one, nor look at the token's use or client; those checks
// belong to check_token.
Result<Claims, AuthRejection> decode_claims(std::string_view token, const VerificationKey& key, UtcMillis now,
                                            std::chrono::seconds leeway) {
  auto parts = split(token);
  if (!parts) return std::unexpected(AuthRejection::malformed_token("InvalidToken"));
  auto header = read_header(parts->header);
  if (!header) return std::unexpected(header.error());
  return decode_split_claims(*parts, *header, key, now, leeway);
}

namespace {

Result<Claims, AuthRejection> decode_split_claims(const Parts& parts, const Header& header, const VerificationKey& key,
                                                  UtcMillis now, std::chrono::seconds leeway) {
  // check_token has already refused other algorithms as wrong_algorithm, so this answer is seen
  // through decode_claims. The test has to stay for that path, since the key only verifies RS256.
  if (header.alg != JwtAlgorithm::RS256) return std::unexpected(AuthRejection::invalid_signature());
  // An RS256 signature is as long as the modulus: 512 bytes cover keys of up to 4096 bits, and a
  // longer one cannot verify against any key we accept.
  std::array<char, 512> signature_bytes;
  if (base64::decoded_size_bound(parts.signature.size()) > signature_bytes.size()) {
    auto long_signature = base64::decode(parts.signature, base64::Alphabet::url);
    if (!long_signature)
      return std::unexpected(AuthRejection::malformed_token("Base64 error: " + long_signature.error().message()));
    return std::unexpected(AuthRejection::invalid_signature());
  }
  auto signature = base64::decode_to(parts.signature, base64::Alphabet::url, signature_bytes);
  if (!signature) return std::unexpected(AuthRejection::malformed_token("Base64 error: " + signature.error().message()));
  // *signature is the number of bytes decoded. The array is not initialised, so the view must end
  // there.
  if (!key.verify_rs256(parts.signed_part, std::string_view(signature_bytes.data(), *signature)))
    return std::unexpected(AuthRejection::invalid_signature());

  auto payload = decode_json_part(parts.payload);
  if (!payload) return std::unexpected(payload.error());
  if (!payload->is_object())
    return std::unexpected(AuthRejection::malformed_token("JSON error: invalid type, expected struct Claims"));
  Claims claims;
  claims.extra = std::move(payload->as_object());
  // An absent or null subject is let through for now and reported as a missing claim below; one of
  // another type makes the token malformed.
  if (const json::Value* sub = claims.extra.find("sub"); sub && !sub->is_null()) {
    if (!sub->is_string())
      return std::unexpected(
          AuthRejection::malformed_token("JSON error: invalid type for `sub`, expected a string, in struct Claims"));
    claims.sub = sub->as_string();
  }
  // Keeps the subject in one place, so `extra` and `sub` cannot disagree.
  claims.extra.erase("sub");

  auto exp = seconds_claim(claims.extra, "exp");
  if (!exp) return std::unexpected(AuthRejection::invalid_token("Missing required claim: exp"));
  if (const json::Value* iss = claims.extra.find("iss"); !iss || iss->is_null())
    return std::unexpected(AuthRejection::invalid_token("Missing required claim: iss"));
  if (!claims.sub) return std::unexpected(AuthRejection::invalid_token("Missing required claim: sub"));

  // The clock is floored to whole seconds. With a leeway of 30, an exp of 1000 is still accepted
  // while now_s is 1030 and refused at 1031; an nbf of 1000 is accepted from 970 on.
  auto now_s = static_cast<double>(std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count());
  auto leeway_s = static_cast<double>(leeway.count());
  if (*exp < now_s - leeway_s) return std::unexpected(AuthRejection::expired_token());
  // nbf is optional and null counts as absent. A value that is present but not a number is refused
  // rather than ignored, or a token could drop its start time by misspelling it.
  if (const json::Value* nbf = claims.extra.find("nbf"); nbf && !nbf->is_null()) {
    auto at = seconds_claim(claims.extra, "nbf");
    if (!at) return std::unexpected(AuthRejection::invalid_token("the nbf claim is not a number of seconds"));
    if (*at > now_s + leeway_s) return std::unexpected(AuthRejection::invalid_token("the token is not valid yet"));
  }
  return claims;
}

}  // namespace

// The clock is held by pointer, so it must outlive the verifier. The key source is shared and kept
// alive here.
CognitoVerifier::CognitoVerifier(CognitoSettings settings, std::shared_ptr<const KeySource> keys, const Clock& clock)
    : settings_(std::move(settings)), keys_(std::move(keys)), clock_(&clock) {}

boost::asio::awaitable<Result<Claims, AuthRejection>> CognitoVerifier::check_token(std::string_view token) const {
  // Trimming serves this test only: a token with blanks around it is split and decoded as it was
  // given.
  if (text::trim_white_space(token).empty()) co_return std::unexpected(AuthRejection::missing_token());
  auto parts = split(token);
  if (!parts) co_return std::unexpected(AuthRejection::malformed_token("InvalidToken"));
  auto header = read_header(parts->header);
  if (!header) co_return std::unexpected(header.error());
  // Algorithm and key id are checked before the lookup, so a token that cannot be accepted anyway
  // does not cost a request to the key source.
  if (header->alg != JwtAlgorithm::RS256) co_return std::unexpected(AuthRejection::wrong_algorithm());
  if (!header->kid) co_return std::unexpected(AuthRejection::missing_key_id());

  KeyLookup key = co_await keys_->key(*header->kid);
  if (!key) {
    // A key the source does not know is the token's fault and ends in 401. Other lookup errors say
    // nothing about the token and end in 503.
    if (key.error().kind == KeySourceError::Kind::unknown_key) co_return std::unexpected(AuthRejection::unknown_key());
    co_return std::unexpected(AuthRejection::key_source_unavailable(key.error().reason));
  }
  auto claims = decode_split_claims(*parts, *header, **key, clock_->now_utc(), std::chrono::seconds{30});
  if (!claims) co_return std::unexpected(claims.error());

  const std::string* iss = claims->text("iss");
  if (!iss || *iss != settings_.issuer)
    co_return std::unexpected(AuthRejection::issuer_mismatch(iss ? *iss : std::string("<none>"), settings_.issuer));
  const std::string* use = claims->token_use();
  if (!use) co_return std::unexpected(AuthRejection::wrong_token_use("non-Cognito"));
  if (*use != "access") co_return std::unexpected(AuthRejection::wrong_token_use(*use));
  const std::string* client = claims->client_id();
  // The client must be one of the configured ids, so an empty set refuses every token.
  if (!client || !settings_.client_ids.contains(*client)) co_return std::unexpected(AuthRejection::unknown_client());

  // The level is tested first so that the subject is not copied when trace logging is off.
  if (auth_log.enabled(log::Level::trace))
    auth_log.trace("Verified an access token for {}", claims->sub ? *claims->sub : std::string("<anonymous>"));
  co_return std::move(*claims);
}

boost::asio::awaitable<Result<TokenIdentity, AuthRejection>> CognitoVerifier::verify(std::string_view token) const {
  auto claims = co_await check_token(token);
  if (!claims) co_return std::unexpected(claims.error());
  co_return TokenIdentity::from_claims(*claims);
}

// Runs the same checks as verify and adds the groups. A groups claim that is absent or not an
// array gives an empty list, and entries that are not strings are skipped without refusing the
// token.
boost::asio::awaitable<Result<IdentityWithGroups, AuthRejection>> CognitoVerifier::caller_from_claims(
    std::string_view token) const {
  auto claims = co_await check_token(token);
  if (!claims) co_return std::unexpected(claims.error());
  auto identity = TokenIdentity::from_claims(*claims);
  if (!identity) co_return std::unexpected(identity.error());
  IdentityWithGroups out{std::move(*identity), {}};
  if (const json::Value* groups = claims->extra.find("cognito:groups"); groups && groups->is_array())
    for (const json::Value& g : groups->as_array())
      if (g.is_string()) out.groups.push_back(g.as_string());
  co_return out;
}

}  // namespace qv::auth
