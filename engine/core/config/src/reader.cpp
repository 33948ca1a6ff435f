/*
 * Turns the merged document into a typed Config or into one error that says what was found, what
 * was expected, at which key and in which layer. from_document sets the computed defaults, then
 * hands each known section to a record reader; records are described by tables of fields, and each
 * field's reader checks its value and assigns one member. A single path is passed down by
 * reference, pushed before a nested value is read and popped afterwards, so an error must be built
 * while its key is still on the path. Reading stops at the first error.
 */
#include "reader.h"

#include <cmath>
#include <functional>
#include <limits>

#include <fmt/format.h>

#include "quarvelline/base/json/field_messages.h"
#include "quarvelline/base/json/float_text.h"
#include "quarvelline/engine/core/config/program_data.h"
#include "text.h"

namespace qv::engine::core::config {
namespace {

using Path = std::vector<std::string>;
using Done = Result<void, DocumentError>;

// Describes a value for the "found" part of a message, with its kind and, for simple values, its
// content: the number 5 gives unsigned int `5`, while lists and tables are named by kind alone.
std::string found_part(const Value& v) {
  switch (v.kind) {
    case Value::Kind::null: return "unit";
    case Value::Kind::boolean: return v.boolean ? "bool true" : "bool false";
    case Value::Kind::unsigned_int: return fmt::format("unsigned int `{}`", v.unsigned_int);
    case Value::Kind::signed_int: return fmt::format("signed int `{}`", v.signed_int);
    case Value::Kind::floating: return fmt::format("float `{}`", json::float_display(v.floating));
    case Value::Kind::character: {
      std::string utf8;
      text::append_utf8(utf8, v.character);
      std::string out = "char '";
      // Escaping works byte by byte on the UTF-8 form, with the single quote as the quote to
      // escape.
      for (const char c : utf8) append_escaped(out, c, '\'');
      return out + "'";
    }
    case Value::Kind::text: return "string " + quoted_form(v.text);
    case Value::Kind::list: return "sequence";
    case Value::Kind::table: return "map";
  }
  return "unit";
}

// Carries what error messages need beyond the value and its path. It holds a view and a reference,
// so the layer name and the environment must outlive it.
class Reader {
 public:
  Reader(std::string_view file_layer, const Environment& environment)
      : file_layer_(file_layer), environment_(environment) {}

  const Environment& environment() const { return environment_; }

  // The layer of the value at fault decides how its key is written. For the path server, hosts, 0,
  // port a file value gives default.server.hosts.0.port, and an environment value gives
  // SERVER.HOSTS.0.PORT, joined by dots and not by double underscores. An empty path leaves the
  // key out.
  DocumentError error(std::string kind, const Value& at, const Path& path) const {
    std::string text = std::move(kind);
    if (!path.empty()) {
      std::string key;
      if (at.layer == Layer::environment) {
        for (const auto& segment : path) {
          if (!key.empty()) key.push_back('.');
          for (const char c : segment) key.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
        }
      } else {
        key = "default";
        for (const auto& segment : path) key += "." + segment;
      }
      text += fmt::format(" for key \"{}\"", key);
    }
    text += " in ";
    switch (at.layer) {
      case Layer::file: text += fmt::format("{} YAML file", file_layer_); break;
      case Layer::installed_port: text += "the installed port"; break;
      case Layer::environment: text += "`QUARVELLINE_ENGINE_` environment variable(s)"; break;
    }
    return DocumentError{std::move(text)};
  }

  std::unexpected<DocumentError> invalid_type(const Value& v, const Path& path, std::string_view expected) const {
    return std::unexpected(error(fmt::format("invalid type: found {}, expected {}", found_part(v), expected), v, path));
  }

 private:
  std::string_view file_layer_;
  const Environment& environment_;
};

// ---- values ----

Result<std::string, DocumentError> read_text(Reader& r, const Value& v, const Path& path,
                                                    std::string_view expected = "a string") {
  if (v.kind == Value::Kind::text) return v.text;
  // The environment parser types 'x' as a character, so one is accepted here as a text of one
  // character. Numbers and booleans are not converted: a variable holding 123 must be written with
  // double quotes to pass as text.
  if (v.kind == Value::Kind::character) {
    std::string out;
    text::append_utf8(out, v.character);
    return out;
  }
  return r.invalid_type(v, path, expected);
}

// Accepts both integer kinds up to max. A number out of range is an invalid value, while another
// kind, such as the float 5.0, is an invalid type.
Result<std::uint64_t, DocumentError> read_whole(Reader& r, const Value& v, const Path& path,
                                                       std::uint64_t max, std::string_view expected) {
  if (v.kind == Value::Kind::unsigned_int) {
    if (v.unsigned_int <= max) return v.unsigned_int;
    return std::unexpected(r.error(fmt::format("invalid value {}, expected {}", found_part(v), expected), v, path));
  }
  if (v.kind == Value::Kind::signed_int) {
    // The sign is tested before the cast, since -1 would turn into 18446744073709551615 and pass a
    // 64-bit maximum.
    if (v.signed_int >= 0 && static_cast<std::uint64_t>(v.signed_int) <= max) {
      return static_cast<std::uint64_t>(v.signed_int);
    }
    return std::unexpected(r.error(fmt::format("invalid value {}, expected {}", found_part(v), expected), v, path));
  }
  return r.invalid_type(v, path, expected);
}

// Gives read_text the three-argument shape that read_list calls; a default argument is lost when a
// function is passed as a value.
Result<std::string, DocumentError> read_text_item(Reader& r, const Value& v, const Path& path) {
  return read_text(r, v, path);
}

template <class Each>
auto read_list(Reader& r, const Value& v, Path& path, Each each)
    -> Result<std::vector<typename std::invoke_result_t<Each, Reader&, const Value&, Path&>::value_type>,
                     DocumentError> {
  using Item = typename std::invoke_result_t<Each, Reader&, const Value&, Path&>::value_type;
  // A text is never split into items. A variable holding a,b is one text and is refused here,
  // while [a,b] is a list.
  if (v.kind != Value::Kind::list) return r.invalid_type(v, path, "a sequence");
  std::vector<Item> out;
  out.reserve(v.list.size());
  for (std::size_t i = 0; i < v.list.size(); ++i) {
    // The zero-based index becomes a path segment, so a fault in the second host is reported under
    // hosts.1.
    path.push_back(std::to_string(i));
    auto item = each(r, v.list[i], path);
    // Popped before the error check, so the path is restored on failure too; the error already
    // holds its own copy of the key.
    path.pop_back();
    if (!item) return std::unexpected(item.error());
    out.push_back(std::move(*item));
  }
  return out;
}

std::string expected_names(std::span<const std::string_view> names) {
  // Two names read as `a` or `b`; any other number of names is listed after "one of".
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

// An enumeration: its name as a text, or a mapping whose first entry (in byte order) is a name
// with a null value.
Result<std::size_t, DocumentError> read_enumeration(Reader& r, const Value& v, Path& path,
                                                           std::span<const std::string_view> names,
                                                           std::string_view type_text) {
  // Returns the position in names, which callers cast to their enumeration. The comparison is
  // exact, so INFO does not match info.
  auto match = [&](const std::string& text, const Value& at) -> Result<std::size_t, DocumentError> {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == text) return i;
    }
    return std::unexpected(r.error(
        fmt::format("unknown variant: found `{}`, expected `{}`", text, expected_names(names)), at, path));
  };
  if (v.kind == Value::Kind::text) return match(v.text, v);
  if (v.kind == Value::Kind::table) {
    if (v.table.empty()) return r.invalid_type(v, path, "enum");
    // Only the first entry counts and any others are ignored: {info: null} selects info.
    const auto& [key, inner] = *v.table.begin();
    // Pushed before matching, because match builds its error from this same path and should name
    // the entry's key.
    path.push_back(key);
    auto index = match(key, inner);
    // An unknown name is reported ahead of a value that is not null. For {info: 1} the name
    // matches, so the error is about the 1, where a unit was expected.
    if (index && inner.kind != Value::Kind::null) {
      auto failed = r.invalid_type(inner, path, "unit");
      path.pop_back();
      return failed;
    }
    path.pop_back();
    return index;
  }
  return r.invalid_type(v, path, type_text);
}

// ---- records ----

template <class T>
struct Field {
  // A view, so the name must outlive the field table; the tables here use string literals.
  std::string_view name;
  bool required;
  std::function<Done(Reader&, const Value&, Path&, T&)> read;
};

// A record: a mapping (entries visited in byte order, unknown keys skipped, missing keys left at
// their defaults or refused when required) or a list of its values in declared order.
template <class T>
Done read_record(Reader& r, const Value& v, Path& path, std::string_view name, const std::vector<Field<T>>& fields,
                 T& out) {
  if (v.kind == Value::Kind::table) {
    // Marks the fields that were read, so that missing required ones can be found once all entries
    // have been visited.
    std::vector<bool> seen(fields.size(), false);
    for (const auto& [key, item] : v.table) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].name != key) continue;
        path.push_back(key);
        auto done = fields[i].read(r, item, path, out);
        path.pop_back();
        // Fields read before the failure stay assigned in out, so a caller must not use the record
        // after an error.
        if (!done) return done;
        seen[i] = true;
        break;
      }
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!seen[i] && fields[i].required) {
        // Reported against the table itself, so the message names the table's layer, which after a
        // merge is the earlier one.
        return std::unexpected(r.error(json::missing_field(fields[i].name), v, path));
      }
    }
    return {};
  }
  if (v.kind == Value::Kind::list) {
    // Used for too many values and for too few. An Endpoint given as a list of one value yields:
    // invalid length 1, expected struct Endpoint with 2 elements.
    const auto length_error = [&] {
      return std::unexpected(r.error(fmt::format("invalid length {}, expected struct {} with {} element{}",
                                                 v.list.size(), name, fields.size(), fields.size() == 1 ? "" : "s"),
                                     v, path));
    };
    // Must come before the loop, which uses the position in the list as an index into fields.
    if (v.list.size() > fields.size()) return length_error();
    for (std::size_t i = 0; i < v.list.size(); ++i) {
      path.push_back(std::to_string(i));
      auto done = fields[i].read(r, v.list[i], path, out);
      path.pop_back();
      if (!done) return done;
    }
    // A short list is fine as long as the fields it leaves out are optional; those keep the values
    // already in out.
    for (std::size_t i = v.list.size(); i < fields.size(); ++i) {
      if (fields[i].required) return length_error();
    }
    return {};
  }
  return r.invalid_type(v, path, fmt::format("struct {}", name));
}

// Field readers that assign a member.
template <class T>
Field<T> text_field(std::string_view name, bool required, std::string T::*member) {
  // The member pointer is captured by value, so the reader stays valid in a static field table
  // after this call has returned.
  return {name, required, [member](Reader& r, const Value& v, Path& path, T& out) -> Done {
            auto text = read_text(r, v, path);
            if (!text) return std::unexpected(text.error());
            out.*member = std::move(*text);
            return {};
          }};
}

template <class T>
Field<T> u64_field(std::string_view name, std::uint64_t T::*member) {
  // Never required: when the key is missing, the record keeps the number it already had.
  return {name, false, [member](Reader& r, const Value& v, Path& path, T& out) -> Done {
            auto n = read_whole(r, v, path, std::numeric_limits<std::uint64_t>::max(), "u64");
            if (!n) return std::unexpected(n.error());
            out.*member = *n;
            return {};
          }};
}

// An endpoint may be a mapping or a list in field order, so {host: localhost, port: 8080} and
// [localhost, 8080] give the same result.
Result<Endpoint, DocumentError> read_endpoint(Reader& reader, const Value& value, Path& at) {
  static const std::vector<Field<Endpoint>> fields = {
      text_field<Endpoint>("host", true, &Endpoint::host),
      {"port", true,
       [](Reader& r, const Value& v, Path& path, Endpoint& out) -> Done {
         // The limit makes the cast below lossless. 70000 is refused as an invalid value, while 0
         // is accepted.
         auto n = read_whole(r, v, path, 65535, "u16");
         if (!n) return std::unexpected(n.error());
         out.port = static_cast<std::uint16_t>(*n);
         return {};
       }},
  };
  Endpoint endpoint;
  if (auto done = read_record(reader, value, at, "Endpoint", fields, endpoint); !done) return std::unexpected(done.error());
  return endpoint;
}

Done read_server(Reader& reader, const Value& value, Path& at, Server& record) {
  static const std::vector<Field<Server>> fields = {
      {"hosts", false,
       [](Reader& r, const Value& v, Path& path, Server& out) -> Done {
         auto hosts = read_list(r, v, path, read_endpoint);
         if (!hosts) return std::unexpected(hosts.error());
         // Assigned only after the whole list has been read, replacing the earlier hosts and not
         // adding to them.
         out.hosts = std::move(*hosts);
         return {};
       }},
      {"allowed_origins", false,
       [](Reader& r, const Value& v, Path& path, Server& out) -> Done {
         auto origins = read_list(r, v, path, read_text_item);
         if (!origins) return std::unexpected(origins.error());
         out.allowed_origins = std::move(*origins);
         return {};
       }},
  };
  return read_record(reader, value, at, "Server", fields, record);
}

// The position of a name is cast straight to LogMode, and likewise to LogLevel for the list below,
// so the order here must stay that of the enumerators.
constexpr std::string_view kModeNames[] = {"terminal", "aws_json", "file"};
constexpr std::string_view kLevelNames[] = {"error", "warn", "info", "debug", "trace"};

Done read_logging(Reader& reader, const Value& value, Path& at, LoggerConfig& record) {
  static const std::vector<Field<LoggerConfig>> fields = {
      {"mode", true,
       [](Reader& r, const Value& v, Path& path, LoggerConfig& out) -> Done {
         auto index = read_enumeration(r, v, path, kModeNames, "enum LogMode");
         if (!index) return std::unexpected(index.error());
         out.mode = static_cast<LogMode>(*index);
         return {};
       }},
      {"level", true,
       [](Reader& r, const Value& v, Path& path, LoggerConfig& out) -> Done {
         auto index = read_enumeration(r, v, path, kLevelNames, "enum LogLevel");
         if (!index) return std::unexpected(index.error());
         out.level = static_cast<LogLevel>(*index);
         return {};
       }},
      {"directory", false,
       [](Reader& r, const Value& v, Path& path, LoggerConfig& out) -> Done {
         // Null clears the setting, and build_log_output then falls back to its default directory.
         // The environment parser has no form for null, so a variable cannot clear it.
         if (v.kind == Value::Kind::null) {
           out.directory.reset();
           return {};
         }
         auto text = read_text(r, v, path, "path string");
         if (!text) return std::unexpected(text.error());
         out.directory = std::filesystem::path(*text);
         return {};
       }},
      {"max_files", false,
       [](Reader& r, const Value& v, Path& path, LoggerConfig& out) -> Done {
         if (v.kind == Value::Kind::null) {
           // With no number set, the file output uses kDefaultMaxLogFiles.
           out.max_files.reset();
           return {};
         }
         auto n = read_whole(r, v, path, std::numeric_limits<std::uint64_t>::max(), "usize");
         if (!n) return std::unexpected(n.error());
         out.max_files = *n;
         return {};
       }},
  };
  return read_record(reader, value, at, "LoggerConfig", fields, record);
}

Done read_auth(Reader& reader, const Value& value, Path& at, AuthSection& record) {
  static const std::vector<Field<AuthSection>> fields = {
      text_field<AuthSection>("region", false, &AuthSection::region),
      text_field<AuthSection>("user_pool_id", false, &AuthSection::user_pool_id),
      {"client_ids", false,
       [](Reader& r, const Value& v, Path& path, AuthSection& out) -> Done {
         auto ids = read_list(r, v, path, read_text_item);
         if (!ids) return std::unexpected(ids.error());
         // Held as a set, so repeated ids collapse into one and the written order is lost.
         out.client_ids = std::set<std::string>(ids->begin(), ids->end());
         return {};
       }},
      u64_field<AuthSection>("jwks_refresh_seconds", &AuthSection::jwks_refresh_seconds),
      {"issuer_base_url", false,
       [](Reader& r, const Value& v, Path& path, AuthSection& out) -> Done {
         if (v.kind == Value::Kind::null) {
           out.issuer_base_url.reset();
           return {};
         }
         auto text = read_text(r, v, path);
         if (!text) return std::unexpected(text.error());
         out.issuer_base_url = std::move(*text);
         return {};
       }},
  };
  // The record name is used only in messages, where this section appears as AuthConfig.
  return read_record(reader, value, at, "AuthConfig", fields, record);
}

Done read_remote_algorithm(Reader& reader, const Value& value, Path& at, RemoteAlgorithmConfig& record) {
  static const std::vector<Field<RemoteAlgorithmConfig>> fields = {
      u64_field<RemoteAlgorithmConfig>("connect_timeout_ms", &RemoteAlgorithmConfig::connect_timeout_ms),
      u64_field<RemoteAlgorithmConfig>("call_timeout_ms", &RemoteAlgorithmConfig::call_timeout_ms),
      u64_field<RemoteAlgorithmConfig>("step_timeout_ms", &RemoteAlgorithmConfig::step_timeout_ms),
  };
  return read_record(reader, value, at, "RemoteAlgorithmConfig", fields, record);
}

}  // namespace

// Expects the merged root table. The kind of root is not checked: a value of another kind has no
// entries and ends in the error for missing logging.
Result<Config, DocumentError> from_document(const Value& root, std::string_view file_layer,
                                                   const Environment& environment) {
  Reader r(file_layer, environment);
  Config config;
  // Set before any section is read, so a catalog_dir or storage_dir in the document overrides the
  // computed folder and a missing one leaves it.
  config.provider.catalog_dir = default_catalog_dir(environment);
  config.core.storage_dir = default_storage_dir(environment);
  bool have_logging = false;
  Path path;
  // Sections come in byte order of their keys, so with faults in both auth and server the one in
  // auth is reported.
  for (const auto& [key, v] : root.table) {
    path.assign(1, key);
    // Starts out as success, which is what lets an unknown section pass without an error.
    Done done;
    if (key == "server") {
      done = read_server(r, v, path, config.server);
    } else if (key == "provider") {
      static const std::vector<Field<DataProviderConfig>> fields = {
          text_field<DataProviderConfig>("catalog_dir", false, &DataProviderConfig::catalog_dir)};
      done = read_record(r, v, path, "DataProviderConfig", fields, config.provider);
    } else if (key == "logging") {
      done = read_logging(r, v, path, config.logging);
      have_logging = true;
    } else if (key == "core") {
      static const std::vector<Field<CoreConfig>> fields = {
          text_field<CoreConfig>("storage_dir", false, &CoreConfig::storage_dir),
          u64_field<CoreConfig>("compute_threads", &CoreConfig::compute_threads),
          u64_field<CoreConfig>("run_grace_ms", &CoreConfig::run_grace_ms),
          u64_field<CoreConfig>("checkpoint_interval_ms", &CoreConfig::checkpoint_interval_ms),
          u64_field<CoreConfig>("blocking_threads", &CoreConfig::blocking_threads)};
      done = read_record(r, v, path, "CoreConfig", fields, config.core);
    } else if (key == "auth") {
      done = read_auth(r, v, path, config.auth);
    } else if (key == "data_plane") {
      // A null section counts as absent and leaves data_plane as it was. Sections without this
      // test refuse null as an invalid type.
      if (v.kind != Value::Kind::null) {
        static const std::vector<Field<DataPlaneConfig>> fields = {
            text_field<DataPlaneConfig>("base_url", true, &DataPlaneConfig::base_url)};
        DataPlaneConfig data_plane;
        // Read into a local record first, so config.data_plane is set only when base_url was
        // present and valid.
        done = read_record(r, v, path, "DataPlaneConfig", fields, data_plane);
        if (done) config.data_plane = std::move(data_plane);
      }
    } else if (key == "live_feed") {
      if (v.kind != Value::Kind::null) {
        static const std::vector<Field<LiveFeedConfig>> fields = {
            text_field<LiveFeedConfig>("stream_base_url", true, &LiveFeedConfig::stream_base_url),
            text_field<LiveFeedConfig>("rest_base_url", true, &LiveFeedConfig::rest_base_url)};
        LiveFeedConfig live_feed;
        // Both addresses are required, so a live_feed section with only one of them fails and does
        // not give a half-filled record.
        done = read_record(r, v, path, "LiveFeedConfig", fields, live_feed);
        if (done) config.live_feed = std::move(live_feed);
      }
    } else if (key == "remote_algorithm") {
      done = read_remote_algorithm(r, v, path, config.remote_algorithm);
    } else if (key == "plugins") {
      static const std::vector<Field<PluginsConfig>> fields = {
          u64_field<PluginsConfig>("validation_timeout_ms", &PluginsConfig::validation_timeout_ms)};
      done = read_record(r, v, path, "PluginsConfig", fields, config.plugins);
    }
    // The first section that fails ends the reading, and the partly filled config is dropped.
    if (!done) return std::unexpected(done.error());
  }
  // Logging is the one section that must be present. No value exists to point at, so this message
  // carries neither a key nor a layer.
  if (!have_logging) return std::unexpected(DocumentError{json::missing_field("logging")});
  return config;
}

}  // namespace qv::engine::core::config
