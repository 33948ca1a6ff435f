/* A plug-in library for tests, built once per variant (VARIANT_* below). Each variant breaks the
 * ABI in one way, or behaves in one way at its calls; all of them export a small script and probe
 * interface (qvt_*) through which a test changes replies and statuses and reads what the library
 * was handed. Written in plain C against the public header only. */
#include <quarvelline/plugin_abi.h>

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define QVT_EXPORT __attribute__((visibility("default")))

#define MANIFEST_HEAD "{\"name\":\"" PLUGIN_NAME "\",\"abi_version\":2,\"sdk_version\":\"test-1\",\"algorithms\":["
/* VARIANT_BUILTIN_ID publishes the id of a built-in strategy (SMA Crossover); VARIANT_SECOND an
 * id of its own, so that it loads beside the others. */
#if defined(VARIANT_BUILTIN_ID)
#define ALGORITHM_ID "3f2b6d1e-9b0a-4d5c-8f7e-1a2c4b6d8e05"
#elif defined(VARIANT_SECOND)
#define ALGORITHM_ID "c0ffee00-0000-4000-8000-000000000002"
#elif defined(VARIANT_ONCE)
#define ALGORITHM_ID "c0ffee00-0000-4000-8000-000000000003"
#elif defined(VARIANT_STUCK)
#define ALGORITHM_ID "c0ffee00-0000-4000-8000-000000000004"
#elif defined(VARIANT_SEEDED)
#define ALGORITHM_ID "c0ffee00-0000-4000-8000-000000000005"
#else
#define ALGORITHM_ID "c0ffee00-0000-4000-8000-000000000001"
#endif
#define ALGORITHM                                                                                      \
  "{\"id\":\"" ALGORITHM_ID "\",\"name\":\"Scripted\",\"description\":\"A scripted test "               \
  "strategy\",\"category\":[\"test\"],\"parameter_schema\":{\"type\":\"object\",\"properties\":{}}}"

#if defined(VARIANT_EMPTY_NAME)
#define PLUGIN_NAME ""
#elif defined(VARIANT_BUILTIN_ID)
#define PLUGIN_NAME "clasher"
#elif defined(VARIANT_SECOND)
#define PLUGIN_NAME "second"
#elif defined(VARIANT_ONCE)
#define PLUGIN_NAME "once"
#elif defined(VARIANT_STUCK)
#define PLUGIN_NAME "stuck"
#elif defined(VARIANT_SEEDED)
#define PLUGIN_NAME "seeded"
#else
#define PLUGIN_NAME "variant"
#endif

#ifdef VARIANT_NO_ALGORITHMS
#define MANIFEST MANIFEST_HEAD "]}"
#elif defined(VARIANT_TWICE)
/* The same algorithm published twice. */
#define MANIFEST MANIFEST_HEAD ALGORITHM "," ALGORITHM "]}"
#else
#define MANIFEST MANIFEST_HEAD ALGORITHM "]}"
#endif

#define METHODS 9 /* index 0: qv_instance_new, 1..8: the methods */
#define MAX_CALLS 16
#define MAX_REPLY (1u << 20)

static uint8_t replies[METHODS][MAX_REPLY];
static uint64_t reply_len[METHODS];
static int32_t forced[METHODS];
static uint64_t ask[METHODS];
static int ask_always[METHODS];
static uint64_t calls[METHODS];
static uint64_t capacities[METHODS][MAX_CALLS];
static uint8_t last_input[METHODS][MAX_REPLY];
static uint64_t last_input_len[METHODS];
static uint64_t last_seed;
static uint8_t last_params[4096];
static uint64_t last_params_len;
static int64_t live;
static int32_t withdraw_status;
static uint64_t lie[METHODS];
static qv_log_sink sink;
static uint64_t manifest_capacities[4];
static uint64_t manifest_calls;

#ifdef VARIANT_HANG
__attribute__((constructor)) static void hang(void) {
  for (;;) pause();
}
#endif

#ifdef VARIANT_ABORT
__attribute__((constructor)) static void crash(void) { abort(); }
#endif

#ifdef VARIANT_STDOUT
__attribute__((constructor)) static void chatter(void) {
  printf("{\"not\":\"the report\"} from the C buffer\n"); /* left in stdio's buffer */
  static const char direct[] = "written straight to the descriptor\n";
  if (write(1, direct, sizeof direct - 1) < 0) abort();
}
__attribute__((destructor)) static void goodbye(void) { printf("goodbye at unload\n"); }
#endif

static void set_default_reply(uint32_t method, const char* text) {
  reply_len[method] = strlen(text);
  memcpy(replies[method], text, reply_len[method]);
}

__attribute__((constructor)) static void defaults(void) {
#ifdef VARIANT_SEEDED
  set_default_reply(QV_METHOD_SETUP, "[\"draw\"]");
#else
  set_default_reply(QV_METHOD_SETUP, "");
#endif
  set_default_reply(QV_METHOD_PARAMETERS, "{\"window\":3}");
  set_default_reply(QV_METHOD_STORE_STATE, "{\"seen\":0}");
  /* An empty step reply: no actions, no values. */
  memset(replies[QV_METHOD_STEP], 0, 16);
  reply_len[QV_METHOD_STEP] = 16;
#ifdef VARIANT_RETRY
  for (int m = 1; m < METHODS; ++m) ask[m] = 10000;
#endif
#ifdef VARIANT_REFUSES
  for (int m = 1; m < METHODS; ++m) {
    forced[m] = QV_STATUS_REFUSED;
    set_default_reply((uint32_t)m, "the window must be positive");
  }
#endif
#ifdef VARIANT_PANICS
  for (int m = 1; m < METHODS; ++m) forced[m] = QV_STATUS_PANICKED;
#endif
#ifdef VARIANT_NO_FILLS
  forced[QV_METHOD_FILLS] = QV_STATUS_UNKNOWN_METHOD;
#endif
}

#ifdef VARIANT_ONCE
/* VARIANT_ONCE loads once: the first load claims the marker file that QVT_ONCE_MARKER names, and
 * every later load, in any process, reports an ABI it does not speak, as a library would whose
 * one-time set-up (a licence, a machine-wide resource) cannot be repeated. Without the variable
 * it always loads. */
static int claimed_once(void) {
  const char* marker = getenv("QVT_ONCE_MARKER");
  if (marker == NULL || marker[0] == '\0') return 1;
  const int fd = open(marker, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0) return errno != EEXIST;
  close(fd);
  return 1;
}
#endif

QVT_EXPORT uint32_t qv_abi_version(void) {
#ifdef VARIANT_ONCE
  static int first = -1;
  if (first < 0) first = claimed_once();
  return first ? QV_ABI_VERSION : 3;
#elif defined(VARIANT_ABI3)
  return 3;
#else
  return QV_ABI_VERSION;
#endif
}

QVT_EXPORT int32_t qv_manifest(uint8_t* buffer, uint64_t capacity, uint64_t* needed) {
  static char text[32768];
  size_t len = strlen(MANIFEST);
  memcpy(text, MANIFEST, len);
#ifdef VARIANT_BIG_MANIFEST
  /* Padded with white space after the object to exactly 20,000 bytes. */
  memset(text + len, ' ', 20000 - len);
  len = 20000;
#endif
  if (manifest_calls < 4) manifest_capacities[manifest_calls] = capacity;
  ++manifest_calls;
#ifdef VARIANT_MANIFEST_LIES
  /* Breaks the protocol: success, with a length beyond the buffer it was given. */
  memcpy(buffer, text, len < capacity ? len : capacity);
  *needed = capacity + 100;
  return QV_STATUS_OK;
#endif
  *needed = len;
  if (capacity < len) return QV_STATUS_BUFFER_TOO_SMALL;
  memcpy(buffer, text, len);
  return QV_STATUS_OK;
}

/* What an instance keeps: its steps, and the state of the numbers it draws from its seed. */
struct instance {
  uint64_t steps;
  uint64_t draws;
};

#ifdef VARIANT_STUCK
/* VARIANT_STUCK never returns from one step (the tenth of each instance unless qvt_set_stuck_step
 * says otherwise) until qvt_release: it says so through the log sink, then waits. Once released,
 * no step of it waits again. */
static pthread_mutex_t stuck_mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t stuck_changed = PTHREAD_COND_INITIALIZER;
static uint64_t stuck_step = 10;
static int stuck_released;
static int stuck_now;

static int stuck_ever;

static void stick(const struct instance* self) {
  pthread_mutex_lock(&stuck_mutex);
  const int due = !stuck_released && self->steps == stuck_step;
  const int nth = due ? ++stuck_ever : 0;
  pthread_mutex_unlock(&stuck_mutex);
  if (!due) return;
  if (sink != NULL) {
    char text[96];
    const int len = snprintf(text, sizeof text, "stuck in step %llu (stuck step %d)", (unsigned long long)self->steps, nth);
    sink(3, (const uint8_t*)"stuck", 5, (const uint8_t*)text, (uint64_t)len);
  }
  pthread_mutex_lock(&stuck_mutex);
  ++stuck_now; /* counted once it has said so */
  pthread_cond_broadcast(&stuck_changed);
  while (!stuck_released) pthread_cond_wait(&stuck_changed, &stuck_mutex);
  --stuck_now;
  pthread_cond_broadcast(&stuck_changed);
  pthread_mutex_unlock(&stuck_mutex);
}

QVT_EXPORT void qvt_set_stuck_step(uint64_t step) {
  pthread_mutex_lock(&stuck_mutex);
  stuck_step = step;
  pthread_mutex_unlock(&stuck_mutex);
}
/* How many steps wait now. */
QVT_EXPORT int qvt_stuck(void) {
  pthread_mutex_lock(&stuck_mutex);
  const int now = stuck_now;
  pthread_mutex_unlock(&stuck_mutex);
  return now;
}
QVT_EXPORT void qvt_release(void) {
  pthread_mutex_lock(&stuck_mutex);
  stuck_released = 1;
  pthread_cond_broadcast(&stuck_changed);
  pthread_mutex_unlock(&stuck_mutex);
}
#endif

#ifdef VARIANT_SEEDED
/* SplitMix64: the next number of the sequence that `state` is at. */
static uint64_t next_draw(uint64_t* state) {
  uint64_t z = (*state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

/* VARIANT_SEEDED reports one series, "draw", whose value at each step is the next number its seed
 * gives (in [0, 1)): runs with the same seed show the same values, runs with another seed others. */
static int32_t seeded_step(struct instance* self, uint8_t* output, uint64_t output_capacity, uint64_t* output_len) {
  const uint64_t len = 16 + 8;
  *output_len = len;
  if (output_capacity < len) return QV_STATUS_BUFFER_TOO_SMALL;
  const double value = (double)(next_draw(&self->draws) >> 11) * 0x1p-53;
  const uint32_t header[4] = {0, 1, 0, 0};
  memcpy(output, header, sizeof header);
  memcpy(output + 16, &value, sizeof value);
  return QV_STATUS_OK;
}
#endif

QVT_EXPORT int32_t qv_instance_new(const uint8_t* algorithm_id, const uint8_t* params, uint64_t params_len, uint64_t seed,
                                   void** instance) {
#if defined(VARIANT_STUCK)
  static const uint8_t expected[16] = {0xc0, 0xff, 0xee, 0, 0, 0, 0x40, 0, 0x80, 0, 0, 0, 0, 0, 0, 0x04};
#elif defined(VARIANT_SEEDED)
  static const uint8_t expected[16] = {0xc0, 0xff, 0xee, 0, 0, 0, 0x40, 0, 0x80, 0, 0, 0, 0, 0, 0, 0x05};
#else
  static const uint8_t expected[16] = {0xc0, 0xff, 0xee, 0, 0, 0, 0x40, 0, 0x80, 0, 0, 0, 0, 0, 0, 0x01};
#endif
  ++calls[0];
  last_seed = seed;
  last_params_len = params_len < sizeof last_params ? params_len : sizeof last_params;
  if (params_len > 0) memcpy(last_params, params, last_params_len);
  if (forced[0] != 0) return forced[0];
  if (memcmp(algorithm_id, expected, 16) != 0) return QV_STATUS_REFUSED;
  struct instance* made = calloc(1, sizeof *made);
  if (made == NULL) return QV_STATUS_PANICKED;
  made->draws = seed;
  *instance = made;
  ++live;
  return QV_STATUS_OK;
}

QVT_EXPORT int32_t qv_instance_call(void* instance, uint32_t method, const uint8_t* input, uint64_t input_len,
                                    uint8_t* output, uint64_t output_capacity, uint64_t* output_len) {
  struct instance* self = instance;
  if (method == 0 || method >= METHODS) return -3;
  if (method == QV_METHOD_STEP) ++self->steps;
#ifdef VARIANT_STUCK
  if (method == QV_METHOD_STEP) stick(self);
#endif
#ifdef VARIANT_SEEDED
  if (method == QV_METHOD_STEP) return seeded_step(self, output, output_capacity, output_len);
#endif
  if (calls[method] < MAX_CALLS) capacities[method][calls[method]] = output_capacity;
  ++calls[method];
  last_input_len[method] = input_len < MAX_REPLY ? input_len : MAX_REPLY;
  if (input_len > 0) memcpy(last_input[method], input, last_input_len[method]);
  uint64_t len = reply_len[method];
  if (ask[method] != 0) {
    if (ask_always[method] || output_capacity < ask[method]) {
      *output_len = ask[method];
      return QV_STATUS_BUFFER_TOO_SMALL;
    }
    if (len < ask[method]) {
      /* Pad the reply to the size asked for: JSON with white space, a frame with ignored bytes. */
      memset(replies[method] + len, method == QV_METHOD_STEP ? 0 : ' ', ask[method] - len);
      len = ask[method];
    }
  }
  if (forced[method] != 0 && forced[method] != QV_STATUS_REFUSED) return forced[method];
  if (lie[method] != 0) {
    /* Breaks the protocol: claims more than the buffer holds. */
    memcpy(output, replies[method], len < output_capacity ? len : output_capacity);
    *output_len = lie[method];
    return forced[method];
  }
  if (len > output_capacity) {
    *output_len = len;
    return QV_STATUS_BUFFER_TOO_SMALL;
  }
  memcpy(output, replies[method], len);
  *output_len = len;
  return forced[method];
}

#ifndef VARIANT_NO_FREE
QVT_EXPORT int32_t qv_instance_free(void* instance) {
  free(instance);
  --live;
  return 0;
}
#endif

/* VARIANT_NO_SINK takes no log sink: it does not export qv_set_log_sink. */
#ifndef VARIANT_NO_SINK
QVT_EXPORT int32_t qv_set_log_sink(qv_log_sink given) {
  if (given == NULL && withdraw_status != 0) return withdraw_status;
  sink = given;
  return 0;
}
#endif

/* ---- The script and the probes. */

QVT_EXPORT void qvt_set_reply(uint32_t method, const uint8_t* bytes, uint64_t len) {
  if (len > MAX_REPLY) len = MAX_REPLY;
  memcpy(replies[method], bytes, len);
  reply_len[method] = len;
}
QVT_EXPORT void qvt_set_status(uint32_t method, int32_t status) { forced[method] = status; }
QVT_EXPORT void qvt_set_ask(uint32_t method, uint64_t needed, int always) {
  ask[method] = needed;
  ask_always[method] = always;
}
QVT_EXPORT void qvt_set_lie(uint32_t method, uint64_t claimed) { lie[method] = claimed; }
QVT_EXPORT void qvt_set_withdraw_status(int32_t status) { withdraw_status = status; }
QVT_EXPORT uint64_t qvt_calls(uint32_t method) { return calls[method]; }
QVT_EXPORT uint64_t qvt_capacity(uint32_t method, uint64_t call) { return call < MAX_CALLS ? capacities[method][call] : 0; }
QVT_EXPORT uint64_t qvt_manifest_capacity(uint64_t call) { return call < 4 ? manifest_capacities[call] : 0; }
QVT_EXPORT uint64_t qvt_last_seed(void) { return last_seed; }
QVT_EXPORT const uint8_t* qvt_last_input(uint32_t method, uint64_t* len) {
  *len = last_input_len[method];
  return last_input[method];
}
QVT_EXPORT const uint8_t* qvt_last_params(uint64_t* len) {
  *len = last_params_len;
  return last_params;
}
QVT_EXPORT int64_t qvt_live_instances(void) { return live; }
/* Logs through the installed sink, as the library's own code would; 0 when it has none. */
QVT_EXPORT int qvt_log(uint32_t level, const uint8_t* target, uint64_t target_len, const uint8_t* message,
                       uint64_t message_len) {
  if (sink == NULL) return 0;
  sink(level, target, target_len, message, message_len);
  return 1;
}
