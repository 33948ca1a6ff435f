/*
 * Keeps small texts in the desktop's Secret Service through libsecret's asynchronous calls. Each
 * call puts its key and its callback in a heap-allocated Call, hands that to libsecret as user
 * data and returns at once. The completion lambda takes the Call back into a unique_ptr, so it is
 * freed on whichever path settles the request. A GError becomes a failed Result through
 * unavailable().
 */
#include "key_store.h"

#include <libsecret/secret.h>

#include <memory>

#include <fmt/format.h>

namespace qv::gui::shell {
namespace {

// The schema marks the items as this program's and names their one attribute, "key". It is static
// because libsecret gets a pointer to it, and the null entry ends the attribute list.
const SecretSchema* schema() {
  static const SecretSchema kSchema = {
      "io.vospen.quarvelline.gui.Secret", SECRET_SCHEMA_NONE,
      {{"key", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &kSchema;
}

// Takes ownership of the error: the message is copied before the GError is freed, and a null error
// still gives a readable failure.
std::unexpected<Error> unavailable(GError* error) {
  std::string message = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return fail("The key store is not available: {}", message);
}

// What a call needs until it settles.
template <class Done>
struct Call {
  std::string key;
  Done done;
};

}  // namespace

// Where char is signed, bytes from 0x80 up are negative and fall to the first comparison; where it
// is unsigned, the second one refuses them. "refresh-token" passes, "refresh token" does not.
bool is_key_store_key(std::string_view key) {
  if (key.empty() || key.size() > 512) return false;
  for (const char c : key) {
    if (c <= 0x20 || c >= 0x7F) return false;
  }
  return true;
}

void key_store_get(std::string key, std::function<void(Result<std::optional<std::string>>)> done) {
  using Get = Call<std::function<void(Result<std::optional<std::string>>)>>;
  auto* call = new Get{std::move(key), std::move(done)};
  secret_password_lookup(
      schema(), nullptr,
      +[](GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Get> c(static_cast<Get*>(data));
        GError* error = nullptr;
        gchar* value = secret_password_lookup_finish(result, &error);
        if (error) {
          if (value) secret_password_free(value);
          c->done(unavailable(error));
          return;
        }
        // No value and no error means that nothing is stored under the key. That settles as a
        // success holding an empty optional, so callers can tell it from a store that failed.
        if (!value) {
          c->done(std::optional<std::string>{});
          return;
        }
        std::string out(value);
        secret_password_free(value);
        c->done(std::optional<std::string>(std::move(out)));
      },
      call, "key", call->key.c_str(), nullptr);
}

void key_store_set(std::string key, std::string value, std::function<void(Status<>)> done) {
  using Set = Call<std::function<void(Status<>)>>;
  auto* call = new Set{std::move(key), std::move(done)};
  const std::string label = fmt::format("Quarvelline: {}", call->key);
  // An item already stored with the same "key" attribute is updated, so setting a key twice leaves
  // the later value.
  secret_password_store(
      schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(), nullptr,
      +[](GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Set> c(static_cast<Set*>(data));
        GError* error = nullptr;
        if (!secret_password_store_finish(result, &error)) {
          c->done(unavailable(error));
          return;
        }
        c->done({});
      },
      call, "key", call->key.c_str(), nullptr);
}

void key_store_remove(std::string key, std::function<void(Status<>)> done) {
  using Remove = Call<std::function<void(Status<>)>>;
  auto* call = new Remove{std::move(key), std::move(done)};
  secret_password_clear(
      schema(), nullptr,
      +[](GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Remove> c(static_cast<Remove*>(data));
        GError* error = nullptr;
        secret_password_clear_finish(result, &error);  // false, without an error, when nothing was there
        if (error) {
          c->done(unavailable(error));
          return;
        }
        c->done({});
      },
      call, "key", call->key.c_str(), nullptr);
}

}  // namespace qv::gui::shell
