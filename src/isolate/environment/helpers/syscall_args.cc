#include "isolate/environment/helpers/syscall_args.h"

#include <array>
#include <limits>
#include <span>
#include <string_view>
#include <utility>

#include "base/json/record.h"

namespace quorva::isolate::syscall_args {
namespace {

enum class Type : uint8_t {
  kString,     // required string
  kOptString,  // string or null, none when absent
  kBool,       // boolean, false when absent, null refused
  kU64,        // required unsigned integer
  kOptU64,     // unsigned integer or null
  kU32,        // required unsigned 32-bit integer
  kF64,        // required number
  kJson,       // required, any JSON value
  kOptJson,    // any JSON value, null meaning none
  kObject,     // required JSON object
};

struct Field {
  std::string_view name;
  Type type;
};

struct Shape {
  std::string_view description;  // "struct GetArgs"
  std::string_view elements;     // "struct GetArgs with 4 elements"
  std::span<const Field> fields;
  // Elements an array must have: the fields after these may be left off at its end.
  size_t min_array_len;
};

constexpr size_t kMaxFields = 8;

// The member values of one record by field index (null when absent or null-as-none), pointing
// into the argument value.
using Slots = std::array<const json::Value*, kMaxFields>;

[[noreturn]] void fail_type(const json::Value& found, std::string_view expected) {
  json::fail_data(json::invalid_type(json::describe(found), expected));
}

void check_unsigned(const json::Value& v, uint64_t max, std::string_view expected) {
  if (!v.is_number()) fail_type(v, expected);
  const json::Number& n = v.as_number();
  switch (n.kind()) {
    case json::NumberKind::kUnsigned:
      if (*n.as_u64() > max) {
        json::fail_data(json::invalid_value(json::describe_number(n), expected));
      }
      return;
    case json::NumberKind::kSigned:
      json::fail_data(json::invalid_value(json::describe_number(n), expected));
    case json::NumberKind::kFloat:
      fail_type(v, expected);
  }
}

// Checks one member's JSON type; returns the slot value (null for an optional null).
const json::Value* check(const json::Value& v, Type type) {
  switch (type) {
    case Type::kString:
      if (!v.is_string()) fail_type(v, "a string");
      return &v;
    case Type::kOptString:
      if (v.is_null()) return nullptr;
      if (!v.is_string()) fail_type(v, "a string");
      return &v;
    case Type::kBool:
      if (!v.is_bool()) fail_type(v, "a boolean");
      return &v;
    case Type::kU64:
      check_unsigned(v, std::numeric_limits<uint64_t>::max(), "u64");
      return &v;
    case Type::kOptU64:
      if (v.is_null()) return nullptr;
      check_unsigned(v, std::numeric_limits<uint64_t>::max(), "u64");
      return &v;
    case Type::kU32:
      check_unsigned(v, std::numeric_limits<uint32_t>::max(), "u32");
      return &v;
    case Type::kF64:
      if (!v.is_number()) fail_type(v, "f64");
      return &v;
    case Type::kJson:
      return &v;
    case Type::kOptJson:
      return v.is_null() ? nullptr : &v;
    case Type::kObject:
      if (!v.is_object()) fail_type(v, "a map");
      return &v;
  }
  return nullptr;
}

bool required(Type type) {
  return type == Type::kString || type == Type::kU64 || type == Type::kU32 || type == Type::kF64 ||
         type == Type::kJson || type == Type::kObject;
}

Slots read_slots(const json::Value& v, const Shape& shape) {
  Slots slots{};
  if (v.is_object()) {
    std::array<bool, kMaxFields> seen{};
    for (const json::Member& m : v.as_object()) {
      for (size_t i = 0; i < shape.fields.size(); ++i) {
        if (shape.fields[i].name != m.key) continue;
        slots[i] = check(m.value, shape.fields[i].type);
        seen[i] = true;
        break;
      }
    }
    for (size_t i = 0; i < shape.fields.size(); ++i) {
      if (!seen[i] && required(shape.fields[i].type)) {
        json::fail_data(json::missing_field(shape.fields[i].name));
      }
    }
    return slots;
  }
  if (v.is_array()) {
    const json::Array& elements = v.as_array();
    const size_t n = elements.size();
    for (size_t i = 0; i < shape.fields.size() && i < n; ++i) {
      slots[i] = check(elements[i], shape.fields[i].type);
    }
    if (n < shape.min_array_len) json::fail_data(json::invalid_length(n, shape.elements));
    if (n > shape.fields.size()) {
      json::fail_data(json::invalid_length(n, "fewer elements in array"));
    }
    return slots;
  }
  fail_type(v, shape.description);
}

std::string str(const Slots& s, size_t i) { return s[i]->as_string(); }
std::optional<std::string> opt_str(const Slots& s, size_t i) {
  if (s[i] == nullptr) return std::nullopt;
  return s[i]->as_string();
}
uint64_t u64(const Slots& s, size_t i) { return *s[i]->as_number().as_u64(); }
std::optional<uint64_t> opt_u64(const Slots& s, size_t i) {
  if (s[i] == nullptr) return std::nullopt;
  return u64(s, i);
}
json::Value json_of(const Slots& s, size_t i) { return *s[i]; }

#define QUORVA_RECORD(ident, name, count, plural, min_len, ...)                                  \
  constexpr Field ident##Fields[] = {__VA_ARGS__};                                               \
  constexpr Shape ident##Shape{"struct " name, "struct " name " with " #count " element" plural, \
                               ident##Fields, min_len};                                          \
  static_assert(std::size(ident##Fields) == count && count <= kMaxFields)

QUORVA_RECORD(kQueryPage, "QueryPageArgs", 7, "s", 6, {"query", Type::kJson},
              {"cursor", Type::kOptString}, {"endCursor", Type::kOptString},
              {"pageSize", Type::kU64}, {"maximumRowsRead", Type::kOptU64},
              {"maximumBytesRead", Type::kOptU64}, {"version", Type::kOptString});
QUORVA_RECORD(kGet, "GetArgs", 4, "s", 2, {"table", Type::kOptString}, {"id", Type::kString},
              {"isSystem", Type::kBool}, {"version", Type::kOptString});
QUORVA_RECORD(kQueryStreamNext, "QueryStreamNextArgs", 1, "", 1, {"queryId", Type::kU32});
QUORVA_RECORD(kQueryCleanup, "QueryCleanupArgs", 1, "", 1, {"queryId", Type::kU32});
QUORVA_RECORD(kUpdate, "UpdateArgs", 3, "s", 3, {"table", Type::kOptString}, {"id", Type::kString},
              {"value", Type::kJson});
QUORVA_RECORD(kReplace, "ReplaceArgs", 3, "s", 3, {"table", Type::kOptString},
              {"id", Type::kString}, {"value", Type::kJson});
QUORVA_RECORD(kInsert, "InsertArgs", 2, "s", 2, {"table", Type::kString}, {"value", Type::kJson});
QUORVA_RECORD(kRemove, "RemoveArgs", 2, "s", 2, {"table", Type::kOptString}, {"id", Type::kString});
QUORVA_RECORD(kCancelJob, "CancelJobArgs", 1, "", 1, {"id", Type::kString});
QUORVA_RECORD(kStorageDelete, "StorageDeleteArgs", 1, "", 1, {"storageId", Type::kString});
QUORVA_RECORD(kStorageGetMetadata, "StorageGetMetadataArgs", 1, "", 1,
              {"storageId", Type::kString});
QUORVA_RECORD(kGetUrl, "GetUrlArgs", 1, "", 1, {"storageId", Type::kString});
QUORVA_RECORD(kCreateFunctionHandle, "CreateFunctionHandleArgs", 3, "s", 3,
              {"name", Type::kOptString}, {"functionHandle", Type::kOptString},
              {"reference", Type::kOptString});
QUORVA_RECORD(kSchedule, "ScheduleArgs", 5, "s", 5, {"name", Type::kOptString},
              {"reference", Type::kOptString}, {"functionHandle", Type::kOptString},
              {"ts", Type::kF64}, {"args", Type::kJson});
QUORVA_RECORD(kRunUdf, "RunUdfArgs", 6, "s", 6, {"udfType", Type::kString},
              {"name", Type::kOptString}, {"reference", Type::kOptString},
              {"functionHandle", Type::kOptString}, {"args", Type::kJson},
              {"transactionLimits", Type::kOptJson});
QUORVA_RECORD(kRunQuery, "RunQueryArgs", 4, "s", 4, {"name", Type::kOptString},
              {"reference", Type::kOptString}, {"functionHandle", Type::kOptString},
              {"args", Type::kJson});
QUORVA_RECORD(kRunMutation, "RunMutationArgs", 4, "s", 4, {"name", Type::kOptString},
              {"reference", Type::kOptString}, {"functionHandle", Type::kOptString},
              {"args", Type::kJson});
QUORVA_RECORD(kRunAction, "RunActionArgs", 4, "s", 4, {"name", Type::kOptString},
              {"reference", Type::kOptString}, {"functionHandle", Type::kOptString},
              {"args", Type::kJson});
QUORVA_RECORD(kActionCreateFunctionHandle, "CreateFunctionHandleArgs", 3, "s", 3,
              {"name", Type::kOptString}, {"reference", Type::kOptString},
              {"functionHandle", Type::kOptString});
QUORVA_RECORD(kDeploymentAuditLog, "AuditLogArgs", 2, "s", 2, {"action", Type::kString},
              {"metadata", Type::kObject});
QUORVA_RECORD(kFunctionAuditLog, "AuditLogArgs", 1, "", 1, {"body", Type::kJson});
QUORVA_RECORD(kCount, "CountArgs", 1, "", 1, {"table", Type::kString});
QUORVA_RECORD(kNormalizeId, "NormalizeIdArgs", 2, "s", 2, {"table", Type::kString},
              {"idString", Type::kString});
QUORVA_RECORD(kQueryStream, "QueryStreamArgs", 2, "s", 2, {"query", Type::kJson},
              {"version", Type::kOptString});
QUORVA_RECORD(kRequireOperation, "RequireOperationArgs", 1, "", 1, {"operation", Type::kString});
QUORVA_RECORD(kComponentArgument, "ComponentArgumentArgs", 1, "", 1, {"name", Type::kString});

#undef QUORVA_RECORD

StorageIdArgs storage_id_args(const json::Value& v, const Shape& shape) {
  Slots s = read_slots(v, shape);
  return StorageIdArgs{str(s, 0)};
}

QueryIdArgs query_id_args(const json::Value& v, const Shape& shape) {
  Slots s = read_slots(v, shape);
  return QueryIdArgs{static_cast<uint32_t>(u64(s, 0))};
}

RunFunctionArgs run_function_args(const json::Value& v, const Shape& shape) {
  Slots s = read_slots(v, shape);
  return RunFunctionArgs{opt_str(s, 0), opt_str(s, 1), opt_str(s, 2), json_of(s, 3)};
}

UpdateArgs update_args(const json::Value& v, const Shape& shape) {
  Slots s = read_slots(v, shape);
  return UpdateArgs{opt_str(s, 0), str(s, 1), json_of(s, 2)};
}

}  // namespace

QueryPageArgs read_query_page_args(const json::Value& v) {
  Slots s = read_slots(v, kQueryPageShape);
  return QueryPageArgs{json_of(s, 0), opt_str(s, 1), opt_str(s, 2), u64(s, 3),
                       opt_u64(s, 4), opt_u64(s, 5), opt_str(s, 6)};
}

GetArgs read_get_args(const json::Value& v) {
  Slots s = read_slots(v, kGetShape);
  return GetArgs{opt_str(s, 0), str(s, 1), s[2] != nullptr && s[2]->as_bool(), opt_str(s, 3)};
}

QueryStreamNextArgs read_query_stream_next_args(const json::Value& v) {
  return query_id_args(v, kQueryStreamNextShape);
}
QueryCleanupArgs read_query_cleanup_args(const json::Value& v) {
  return query_id_args(v, kQueryCleanupShape);
}
UpdateArgs read_update_args(const json::Value& v) { return update_args(v, kUpdateShape); }
ReplaceArgs read_replace_args(const json::Value& v) { return update_args(v, kReplaceShape); }

InsertArgs read_insert_args(const json::Value& v) {
  Slots s = read_slots(v, kInsertShape);
  return InsertArgs{str(s, 0), json_of(s, 1)};
}

RemoveArgs read_remove_args(const json::Value& v) {
  Slots s = read_slots(v, kRemoveShape);
  return RemoveArgs{opt_str(s, 0), str(s, 1)};
}

CancelJobArgs read_cancel_job_args(const json::Value& v) {
  Slots s = read_slots(v, kCancelJobShape);
  return CancelJobArgs{str(s, 0)};
}

StorageIdArgs read_storage_delete_args(const json::Value& v) {
  return storage_id_args(v, kStorageDeleteShape);
}
StorageIdArgs read_storage_get_metadata_args(const json::Value& v) {
  return storage_id_args(v, kStorageGetMetadataShape);
}
StorageIdArgs read_get_url_args(const json::Value& v) { return storage_id_args(v, kGetUrlShape); }

CreateFunctionHandleArgs read_create_function_handle_args(const json::Value& v) {
  Slots s = read_slots(v, kCreateFunctionHandleShape);
  return CreateFunctionHandleArgs{opt_str(s, 0), opt_str(s, 1), opt_str(s, 2)};
}

ScheduleArgs read_schedule_args(const json::Value& v) {
  Slots s = read_slots(v, kScheduleShape);
  return ScheduleArgs{opt_str(s, 0), opt_str(s, 1), opt_str(s, 2), s[3]->as_number().as_double(),
                      json_of(s, 4)};
}

RunUdfArgs read_run_udf_args(const json::Value& v) {
  Slots s = read_slots(v, kRunUdfShape);
  std::optional<json::Value> limits;
  if (s[5] != nullptr) limits = *s[5];
  return RunUdfArgs{str(s, 0),     opt_str(s, 1), opt_str(s, 2),
                    opt_str(s, 3), json_of(s, 4), std::move(limits)};
}

RunFunctionArgs read_run_query_args(const json::Value& v) {
  return run_function_args(v, kRunQueryShape);
}
RunFunctionArgs read_run_mutation_args(const json::Value& v) {
  return run_function_args(v, kRunMutationShape);
}
RunFunctionArgs read_run_action_args(const json::Value& v) {
  return run_function_args(v, kRunActionShape);
}

CreateFunctionHandleArgs read_action_create_function_handle_args(const json::Value& v) {
  Slots s = read_slots(v, kActionCreateFunctionHandleShape);
  return CreateFunctionHandleArgs{opt_str(s, 0), opt_str(s, 2), opt_str(s, 1)};
}

DeploymentAuditLogArgs read_deployment_audit_log_args(const json::Value& v) {
  Slots s = read_slots(v, kDeploymentAuditLogShape);
  return DeploymentAuditLogArgs{str(s, 0), s[1]->as_object()};
}

FunctionAuditLogArgs read_function_audit_log_args(const json::Value& v) {
  Slots s = read_slots(v, kFunctionAuditLogShape);
  return FunctionAuditLogArgs{json_of(s, 0)};
}

CountArgs read_count_args(const json::Value& v) {
  Slots s = read_slots(v, kCountShape);
  return CountArgs{str(s, 0)};
}

NormalizeIdArgs read_normalize_id_args(const json::Value& v) {
  Slots s = read_slots(v, kNormalizeIdShape);
  return NormalizeIdArgs{str(s, 0), str(s, 1)};
}

QueryStreamArgs read_query_stream_args(const json::Value& v) {
  Slots s = read_slots(v, kQueryStreamShape);
  return QueryStreamArgs{json_of(s, 0), opt_str(s, 1)};
}

RequireOperationArgs read_require_operation_args(const json::Value& v) {
  Slots s = read_slots(v, kRequireOperationShape);
  return RequireOperationArgs{str(s, 0)};
}

ComponentArgumentArgs read_component_argument_args(const json::Value& v) {
  Slots s = read_slots(v, kComponentArgumentShape);
  return ComponentArgumentArgs{str(s, 0)};
}

}  // namespace quorva::isolate::syscall_args
