/*
 * Hands each operation to whichever back end `backend_` holds and returns that back end's answer
 * unchanged. The platform store is called directly and gets the stop token; the other back ends
 * are reached through a pointer and get none.
 */
#include "quarvelline/engine/secrets/key_store.h"

namespace qv::engine::secrets {
namespace {

// Joins lambdas into one visitor. A non-template overload wins over the `auto` one when both match
// equally, so a PlatformKeyStore never reaches the call through `->`.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

// The sealed file and memory work on this machine alone: nothing of theirs waits on a peer.
Status<KeyStoreError> KeyStore::store(std::string_view name, std::string_view value, std::stop_token stop) const {
  return std::visit(Overloaded{[&](const PlatformKeyStore& s) { return s.store(name, value, stop); },
                               [&](const auto& s) { return s->store(name, value); }},
                    backend_);
}

Status<KeyStoreError> KeyStore::remove(std::string_view name, std::stop_token stop) const {
  return std::visit(Overloaded{[&](const PlatformKeyStore& s) { return s.remove(name, stop); },
                               [&](const auto& s) { return s->remove(name); }},
                    backend_);
}

Result<bool, KeyStoreError> KeyStore::contains(std::string_view name, std::stop_token stop) const {
  return std::visit(Overloaded{[&](const PlatformKeyStore& s) { return s.contains(name, stop); },
                               [&](const auto& s) { return s->contains(name); }},
                    backend_);
}

}  // namespace qv::engine::secrets
