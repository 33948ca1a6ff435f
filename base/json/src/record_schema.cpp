/*
 * Finds a field by exact name with a linear scan, returning a pointer into the caller's list or
 * null.
 */
#include "quarvelline/base/json/record_schema.h"

namespace qv::json::detail {

const FieldSchema* find_field_schema(std::initializer_list<FieldSchema> fields, std::string_view name) {
  for (const FieldSchema& f : fields) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

}  // namespace qv::json::detail
