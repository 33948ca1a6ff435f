#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "quarvelline/base/json/codec_base.h"
#include "quarvelline/base/json/record.h"
#include "quarvelline/base/json/value.h"
#include "quarvelline/base/json/writer.h"

namespace qv::json {

// The JSON schema of a record's object form, for a form that edits it: taken from the
// record's description (names, types, defaults, which fields may be null or left out) and
// from what each field adds for a reader (its title, text, bounds and step).

// What one field adds. The bounds and the step are written in the field's own kind (whole
// numbers for an integer field); `property` stands for the derived type for a member that is
// no number, text or flag (a schedule); `required` false leaves a field that is no
// std::optional out of "required" (a form may leave it to its default).
struct FieldSchema {
  std::string_view name = {};
  std::string_view title = {};
  std::string_view description = {};
  std::optional<double> minimum = {};
  std::optional<double> exclusive_minimum = {};
  std::optional<double> maximum = {};
  std::optional<double> exclusive_maximum = {};
  std::optional<double> step = {};  // with a spin box to edit it
  std::optional<Value> property = {};
  std::optional<bool> required = {};
  // A float field whose bounds, step and default are written as integers where they are
  // whole (2, not 2.0).
  bool whole_numbers = false;
};

namespace detail {

template <class M>
struct schema_member {
  using type = M;
  static constexpr bool nullable = false;
};
template <class M>
struct schema_member<std::optional<M>> {
  using type = M;
  static constexpr bool nullable = true;
};

template <class M>
constexpr std::string_view schema_type() {
  if constexpr (std::is_same_v<M, bool>) {
    return "boolean";
  } else if constexpr (std::is_integral_v<M>) {
    return "integer";
  } else if constexpr (std::is_floating_point_v<M>) {
    return "number";
  } else if constexpr (std::is_convertible_v<M, std::string_view>) {
    return "string";
  } else {
    return {};
  }
}

inline bool is_whole(double value) {
  return value >= -9007199254740992.0 && value <= 9007199254740992.0 &&
         value == static_cast<double>(static_cast<std::int64_t>(value));
}

template <class M>
Value schema_number(double value, bool whole_numbers) {
  if (std::is_integral_v<M> || (whole_numbers && is_whole(value))) return Value(static_cast<std::int64_t>(value));
  return Value(value);
}

const FieldSchema* find_field_schema(std::initializer_list<FieldSchema> fields, std::string_view name);

}  // namespace detail

// Every field of R's description but the ignored ones, in "properties"; the fields that are
// no std::optional in "required", in declared order. Each default is the member of a default-made R, written by
// the field's codec. A FieldSchema naming no field of R, or a member of no derivable type
// without a `property`, is a fault of the caller: the schema is then null, which a test of
// every schema shows.
template <class R>
Value record_schema(std::initializer_list<FieldSchema> annotations) {
  const auto& description = description_of<R>();
  const R defaults{};
  Object properties;
  Array required;
  std::size_t matched = 0;
  bool typed = true;  // every property has a type or a schema of its own
  std::apply(
      [&](const auto&... fields) {
        const auto add = [&](const auto& f) {
          using F = std::remove_cvref_t<decltype(f)>;
          if constexpr (!F::ignored) {
            using MemberType = std::remove_cvref_t<decltype(defaults.*(f.member))>;
            using Traits = detail::schema_member<MemberType>;
            using M = typename Traits::type;
            const FieldSchema* a = detail::find_field_schema(annotations, f.name);
            if (a != nullptr) ++matched;
            Object p;
            if (a != nullptr && a->property && a->property->is_object()) {
              p = a->property->as_object();
            } else {
              const std::string_view type = detail::schema_type<M>();
              if (type.empty()) typed = false;
              if (Traits::nullable) {
                p.set("type", Array{Value(std::string(type)), Value("null")});
              } else {
                p.set("type", std::string(type));
              }
            }
            if (a != nullptr) {
              if (!a->title.empty()) p.set("title", std::string(a->title));
              if (!a->description.empty()) p.set("description", std::string(a->description));
              if (a->minimum) p.set("minimum", detail::schema_number<M>(*a->minimum, a->whole_numbers));
              if (a->exclusive_minimum) p.set("exclusiveMinimum", detail::schema_number<M>(*a->exclusive_minimum, a->whole_numbers));
              if (a->maximum) p.set("maximum", detail::schema_number<M>(*a->maximum, a->whole_numbers));
              if (a->exclusive_maximum) p.set("exclusiveMaximum", detail::schema_number<M>(*a->exclusive_maximum, a->whole_numbers));
              if (a->step) {
                p.set("ui:widget", "spinbox");
                p.set("ui:step", detail::schema_number<M>(*a->step, a->whole_numbers));
              }
            }
            Value fallback;
            Writer writer(fallback);
            f.write_from(writer, defaults);
            if (a != nullptr && a->whole_numbers && fallback.kind() == Value::Kind::floating &&
                detail::is_whole(fallback.as_float())) {
              fallback = Value(static_cast<std::int64_t>(fallback.as_float()));
            }
            p.set("default", std::move(fallback));
            properties.set(std::string(f.name), Value(std::move(p)));
            const bool wanted = a != nullptr && a->required ? *a->required : !Traits::nullable;
            if (wanted) required.emplace_back(std::string(f.name));
          }
        };
        (add(fields), ...);
      },
      description.fields);
  if (matched != annotations.size() || !typed) return Value();
  Object schema;
  schema.set("type", "object");
  schema.set("properties", Value(std::move(properties)));
  schema.set("required", Value(std::move(required)));
  return Value(std::move(schema));
}

}  // namespace qv::json
