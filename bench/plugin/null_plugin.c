/* A plug-in that does nothing at its step but answer with an empty reply: what a step of it
 * costs is the engine's side of the call. */
#include <quarvelline/plugin_abi.h>

#include <stdlib.h>
#include <string.h>

/* Exports the C entry points of a plug-in: the ABI version, a manifest naming one algorithm, and
   the making, calling and freeing of an instance. An instance is an 8-byte block that is never
   read or written here, so calls share no state. A step's whole answer is one zeroed reply header. */
#define EXPORT __attribute__((visibility("default")))

static const char manifest[] =
    "{\"name\":\"null\",\"abi_version\":2,\"sdk_version\":\"bench\",\"algorithms\":[{\"id\":"
    "\"b0000000-0000-4000-8000-000000000001\",\"name\":\"Null\",\"description\":\"\",\"category\":[],"
    "\"parameter_schema\":null}]}";

EXPORT uint32_t qv_abi_version(void) { return QV_ABI_VERSION; }

/* The size is stored before the capacity test, so a caller told its buffer is too small knows what
   to allocate. The terminating NUL is not counted. */
EXPORT int32_t qv_manifest(uint8_t* buffer, uint64_t capacity, uint64_t* needed) {
  *needed = sizeof manifest - 1;
  if (capacity < *needed) return QV_STATUS_BUFFER_TOO_SMALL;
  memcpy(buffer, manifest, *needed);
  return QV_STATUS_OK;
}

EXPORT int32_t qv_instance_new(const uint8_t* id, const uint8_t* params, uint64_t params_len, uint64_t seed,
                               void** instance) {
  (void)id, (void)params, (void)params_len, (void)seed;
  *instance = malloc(8);
  return *instance != NULL ? QV_STATUS_OK : QV_STATUS_PANICKED;
}

EXPORT int32_t qv_instance_call(void* instance, uint32_t method, const uint8_t* input, uint64_t input_len,
                                uint8_t* output, uint64_t capacity, uint64_t* output_len) {
  (void)instance, (void)input, (void)input_len;
  /* Other methods succeed with output and output_len left untouched. */
  if (method != QV_METHOD_STEP) return QV_STATUS_OK;
  if (capacity < sizeof(qv_reply_header)) {
    *output_len = sizeof(qv_reply_header);
    return QV_STATUS_BUFFER_TOO_SMALL;
  }
  memset(output, 0, sizeof(qv_reply_header));
  *output_len = sizeof(qv_reply_header);
  return QV_STATUS_OK;
}

EXPORT int32_t qv_instance_free(void* instance) {
  free(instance);
  return 0;
}
