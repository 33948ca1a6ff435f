// The Secret Service back end, over libsecret's service API (the glib types stay in this file).
#include "quarvelline/engine/secrets/platform_key_store.h"

#include <libsecret/secret.h>

#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "quarvelline/base/log.h"

namespace qv::engine::secrets {
namespace {

constexpr log::Target kLog("SECRETS");
constexpr std::string_view kNoStore = "no credential store is available on this machine";
constexpr std::string_view kNotOurs = "the stored entry is not in the format this engine writes";
constexpr std::string_view kLocked = "the entry is locked and the key store was not unlocked";

const SecretSchema* schema() {
  static const SecretSchema s = {
      "com.quarvelline.Secret",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// The Secret Service's failure as the key store's.
KeyStoreError error_of(GError* error, std::string_view name) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown failure";
  if (error != nullptr && error->domain == SECRET_ERROR) {
    switch (error->code) {
      case SECRET_ERROR_NO_SUCH_OBJECT: return KeyStoreError::not_found(std::string(name));
      case SECRET_ERROR_IS_LOCKED: return KeyStoreError::unavailable(std::move(text));
      case SECRET_ERROR_INVALID_FILE_FORMAT:
      case SECRET_ERROR_PROTOCOL: return KeyStoreError::not_ours(std::string(name), std::string(kNotOurs));
      default: break;
    }
  }
  // The bus or the service went away, never answered, or the call was given up.
  if (error != nullptr && (error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR)) {
    return KeyStoreError::unavailable(std::move(text));
  }
  return KeyStoreError::failure(std::move(text));
}

// Takes a GError and frees it.
KeyStoreError consume(GError* error, std::string_view name) {
  KeyStoreError e = error_of(error, name);
  if (error != nullptr) g_error_free(error);
  return e;
}

// One call's cancellation: requested through the caller's stop token.
class Cancel {
 public:
  explicit Cancel(std::stop_token stop) : on_stop_(std::move(stop), Callback{cancellable_.get()}) {}
  Cancel(const Cancel&) = delete;
  Cancel& operator=(const Cancel&) = delete;
  GCancellable* get() const { return cancellable_.get(); }
  bool requested() const { return g_cancellable_is_cancelled(cancellable_.get()) != FALSE; }

 private:
  struct Owned {
    GCancellable* p = g_cancellable_new();
    Owned() = default;
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() { g_object_unref(p); }
    GCancellable* get() const { return p; }
  };
  struct Callback {
    GCancellable* c;
    void operator()() const { g_cancellable_cancel(c); }
  };
  // Declared in this order: the callback is gone (and any run of it has ended) before the
  // cancellable is released.
  Owned cancellable_;
  std::stop_callback<Callback> on_stop_;
};

// The service connection, made by the first operation that gets through: null while none could
// be made. A failed connection stays failed for the process, unless the caller gave it up.
class Connection {
 public:
  Result<SecretService*, KeyStoreError> get(const Cancel& cancel) {
    std::lock_guard lock(mutex_);
    if (connected_ != nullptr) return connected_;
    if (failed_) return std::unexpected(KeyStoreError::unavailable(std::string(kNoStore)));
    GError* error = nullptr;
    SecretService* made = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, cancel.get(), &error);
    if (made != nullptr) {
      connected_ = made;
      return made;
    }
    std::string why = error != nullptr && error->message != nullptr ? error->message : "no reason given";
    if (error != nullptr) g_error_free(error);
    if (cancel.requested()) {
      kLog.debug("The connection to the Secret Service was given up: {}", why);
      return std::unexpected(KeyStoreError::unavailable(std::move(why)));
    }
    kLog.debug("The Secret Service cannot be reached: {}", why);
    failed_ = true;
    return std::unexpected(KeyStoreError::unavailable(std::string(kNoStore)));
  }

 private:
  std::mutex mutex_;
  SecretService* connected_ = nullptr;
  bool failed_ = false;
};

Connection& connection() {
  static Connection* c = new Connection();  // lives as long as the process: never torn down under a call
  return *c;
}

struct Attributes {
  GHashTable* table;
  Attributes(const std::string& target, const std::string& user)
      : table(secret_attributes_build(schema(), "target", target.c_str(), "user", user.c_str(), nullptr)) {}
  ~Attributes() {
    if (table != nullptr) g_hash_table_unref(table);
  }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
};

// Every item that answers to an entry, in every collection, locked ones unlocked where the
// key store lets them be (it may ask the user).
class Matches {
 public:
  Matches() = default;
  Matches(const Matches&) = delete;
  Matches& operator=(const Matches&) = delete;
  ~Matches() { g_list_free_full(items_, g_object_unref); }

  static Result<std::unique_ptr<Matches>, KeyStoreError> find(SecretService* service, std::string_view name,
                                                              bool load_secrets, const Cancel& cancel) {
    Attributes attributes(PlatformKeyStore::target_of(name), std::string(name));
    int flags = SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK;
    if (load_secrets) flags |= SECRET_SEARCH_LOAD_SECRETS;
    GError* error = nullptr;
    GList* items = secret_service_search_sync(service, schema(), attributes.table, static_cast<SecretSearchFlags>(flags),
                                              cancel.get(), &error);
    if (error != nullptr) {
      g_list_free_full(items, g_object_unref);
      return std::unexpected(consume(error, name));
    }
    auto matches = std::make_unique<Matches>();
    matches->items_ = items;
    return matches;
  }

  std::size_t size() const { return g_list_length(items_); }
  SecretItem* only() const { return SECRET_ITEM(items_->data); }

  // Several items answer to one entry: which one is meant is the user's to say.
  static KeyStoreError ambiguous(std::size_t count, std::string_view name) {
    return KeyStoreError::failure(
        fmt::format("{} entries answer to '{}'; resolve it in the platform key store", count, name));
  }

 private:
  GList* items_ = nullptr;
};

// The matches of an entry, refused when there are several.
Result<std::unique_ptr<Matches>, KeyStoreError> unique_matches(std::string_view name, bool load_secrets,
                                                               const Cancel& cancel) {
  auto service = connection().get(cancel);
  if (!service) return std::unexpected(std::move(service.error()));
  auto found = Matches::find(*service, name, load_secrets, cancel);
  if (!found) return found;
  if ((*found)->size() > 1) return std::unexpected(Matches::ambiguous((*found)->size(), name));
  return found;
}

}  // namespace

std::string PlatformKeyStore::target_of(std::string_view name) { return fmt::format("{}.{}", name, kPlatformService); }

Status<KeyStoreError> PlatformKeyStore::store(std::string_view name, std::string_view value, std::stop_token stop) const {
  kLog.debug("Storing '{}' in the platform key store", name);
  const Cancel cancel(std::move(stop));
  auto found = unique_matches(name, false, cancel);
  if (!found) return std::unexpected(std::move(found.error()));
  // The value is copied into libsecret's own memory, which it wipes when it lets go of it.
  SecretValue* secret = secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
  GError* error = nullptr;
  gboolean stored = FALSE;
  if ((*found)->size() == 1) {
    // The one entry there is gets the new value, in whichever collection it is.
    stored = secret_item_set_secret_sync((*found)->only(), secret, cancel.get(), &error);
  } else {
    const std::string user(name);
    Attributes attributes(target_of(name), user);
    const std::string label = fmt::format("{} ({})", user, kPlatformService);
    auto service = connection().get(cancel);
    if (!service) {
      secret_value_unref(secret);
      return std::unexpected(std::move(service.error()));
    }
    stored = secret_service_store_sync(*service, schema(), attributes.table, SECRET_COLLECTION_DEFAULT, label.c_str(),
                                       secret, cancel.get(), &error);
  }
  secret_value_unref(secret);
  if (!stored) return std::unexpected(consume(error, name));
  return {};
}

Status<KeyStoreError> PlatformKeyStore::remove(std::string_view name, std::stop_token stop) const {
  kLog.debug("Deleting '{}' from the platform key store", name);
  const Cancel cancel(std::move(stop));
  auto found = unique_matches(name, false, cancel);
  if (!found) return std::unexpected(std::move(found.error()));
  if ((*found)->size() == 0) return std::unexpected(KeyStoreError::not_found(std::string(name)));
  GError* error = nullptr;
  if (!secret_item_delete_sync((*found)->only(), cancel.get(), &error)) return std::unexpected(consume(error, name));
  return {};
}

Result<bool, KeyStoreError> PlatformKeyStore::contains(std::string_view name, std::stop_token stop) const {
  const Cancel cancel(std::move(stop));
  auto found = unique_matches(name, true, cancel);
  if (!found) return std::unexpected(std::move(found.error()));
  if ((*found)->size() == 0) return false;
  // Read back only to learn it is there; released (and wiped by libsecret) at once.
  SecretValue* value = secret_item_get_secret((*found)->only());
  if (value == nullptr) return std::unexpected(KeyStoreError::unavailable(std::string(kLocked)));
  gsize length = 0;
  const gchar* text = secret_value_get(value, &length);
  const bool is_text = text != nullptr && g_utf8_validate(text, static_cast<gssize>(length), nullptr);
  secret_value_unref(value);
  if (!is_text) return std::unexpected(KeyStoreError::not_ours(std::string(name), std::string(kNotOurs)));
  return true;
}

}  // namespace qv::engine::secrets
