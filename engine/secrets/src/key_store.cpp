#include "quarvelline/engine/secrets/key_store.h"

namespace qv::engine::secrets {
namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

Status<KeyStoreError> KeyStore::store(std::string_view name, std::string_view value) const {
  return std::visit(Overloaded{[&](const PlatformKeyStore& s) { return s.store(name, value); },
                               [&](const auto& s) { return s->store(name, value); }},
                    backend_);
}

Status<KeyStoreError> KeyStore::remove(std::string_view name) const {
  return std::visit(Overloaded{[&](const PlatformKeyStore& s) { return s.remove(name); },
                               [&](const auto& s) { return s->remove(name); }},
                    backend_);
}

Result<bool, KeyStoreError> KeyStore::contains(std::string_view name) const {
  return std::visit(Overloaded{[&](const PlatformKeyStore& s) { return s.contains(name); },
                               [&](const auto& s) { return s->contains(name); }},
                    backend_);
}

}  // namespace qv::engine::secrets
