// A sample plug-in strategy in C++: a moving-average crossover on one pair. It buys with most of
// its quote balance when the fast average of the closes rises above the slow one, and sells all
// of its base balance when it falls below. Parameters {"fast": 3, "slow": 8}; it reports the two
// averages as its series, keeps the closes it needs as its saved state, and counts the fills it
// is told about. It needs nothing but the public C header.
#include <quarvelline/plugin_abi.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <string>
#include <vector>

// Answers a host through a handful of C entry points: the host reads the manifest, creates an
// instance for the manifest's algorithm id, then drives it through one numbered-method call that
// hands each method to its handler. Validation, setup, steps, fills and saved state all work on
// that instance, whose windows come from its creation, pair ids from setup and closes from the
// steps or a restored state. Setup must come before steps, because a step finds its candle and
// balances by those ids. Replies go into the caller's buffer, with the length reported even when
// it does not fit.
#define SAMPLE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// The custom raw-string delimiter is needed because the algorithm's name contains a closing
// parenthesis followed by a quote, which would end a plain raw string. The schema bounds each
// window alone; that slow must exceed fast is checked by QV_METHOD_VALIDATE.
constexpr const char* kManifest =
    R"json({"name":"sma_cross_cpp","abi_version":2,"sdk_version":"quarvelline-sample-1","algorithms":[)json"
    R"json({"id":"5a3c0000-0000-4000-8000-00000000c001","name":"SMA cross (C++ sample)",)json"
    R"json("description":"Buys when the fast average of the closes crosses above the slow one and sells when it crosses below.",)json"
    R"json("category":["technical_analysis"],"parameter_schema":{"type":"object","properties":{)json"
    R"json("fast":{"type":"integer","minimum":1},"slow":{"type":"integer","minimum":2}}}}]})json";
// Must stay the same id as the one in the manifest, since qv_instance_new refuses any other.
constexpr std::uint8_t kAlgorithmId[16] = {0x5a, 0x3c, 0, 0, 0, 0, 0x40, 0, 0x80, 0, 0, 0, 0, 0, 0xc0, 0x01};

// One sink shared by every instance in the process; null means log lines are dropped.
std::atomic<qv_log_sink> g_sink{nullptr};

void log_line(std::uint32_t level, const std::string& message) {
  // Loaded once into a local, so the pointer tested is the pointer called even if another is
  // stored in between.
  if (qv_log_sink sink = g_sink.load()) {
    static const char target[] = "sma_cross_cpp";
    sink(level, reinterpret_cast<const std::uint8_t*>(target), sizeof target - 1,
         reinterpret_cast<const std::uint8_t*>(message.data()), message.size());
  }
}

// The integer after "key": in a small JSON object, or `fallback`.
long integer_of(const std::string& json, const char* key, long fallback) {
  const std::string quoted = std::string("\"") + key + "\"";
  const std::size_t at = json.find(quoted);
  if (at == std::string::npos) return fallback;
  // Searching from past the key lets spaces stand before the colon; strtol skips those after it.
  const std::size_t colon = json.find(':', at + quoted.size());
  if (colon == std::string::npos) return fallback;
  char* end = nullptr;
  const long value = std::strtol(json.c_str() + colon + 1, &end, 10);
  // If strtol consumed nothing, the value is not a number and the fallback applies.
  return end == json.c_str() + colon + 1 ? fallback : value;
}

// The 16 bytes of the UUID text after "key": (the first occurrence), false when there is none.
bool uuid_of(const std::string& json, const char* key, std::uint8_t (&out)[16]) {
  // Unlike integer_of, this allows no space around the colon. The opening quote keeps "id" from
  // matching inside a longer key such as "ticker_id".
  const std::string quoted = std::string("\"") + key + "\":\"";
  const std::size_t at = json.find(quoted);
  if (at == std::string::npos) return false;
  std::size_t i = at + quoted.size();
  for (int n = 0; n < 16; ++n) {
    // Hyphens are skipped wherever they precede a byte, so the text reads the same with or without
    // them.
    if (i < json.size() && json[i] == '-') ++i;
    if (i + 2 > json.size()) return false;
    // Cut to two characters because strtoul would otherwise swallow the whole run of digits:
    // "5a3c" must give 5a, then 3c.
    const std::string pair = json.substr(i, 2);
    char* end = nullptr;
    out[n] = static_cast<std::uint8_t>(std::strtoul(pair.c_str(), &end, 16));
    if (end != pair.c_str() + 2) return false;
    i += 2;
  }
  return true;
}

struct Instance {
  long fast = 3;
  long slow = 8;
  std::uint8_t ticker[16] = {};
  std::uint8_t base[16] = {};
  std::uint8_t quote[16] = {};
  // Oldest first and trimmed to the slow window after each added close, which also covers the
  // shorter fast one.
  std::deque<double> closes;
  std::uint64_t fills = 0;
};

// NaN until n closes exist, which keeps step from trading during warm-up. Closes 10, 11, 12, 13
// with n = 3 give 36 / 3 = 12. Expects n of at least 1.
double mean_of_last(const std::deque<double>& closes, long n) {
  if (static_cast<long>(closes.size()) < n) return std::numeric_limits<double>::quiet_NaN();
  double sum = 0;
  for (auto it = closes.end() - n; it != closes.end(); ++it) sum += *it;
  return sum / static_cast<double>(n);
}

// The length is set before the capacity test so the caller learns the size it needs. A text that
// does not fit returns the too-small status in place of the given one. No terminator is written.
std::int32_t reply_text(const std::string& text, std::uint8_t* output, std::uint64_t capacity, std::uint64_t* length,
                        std::int32_t status = QV_STATUS_OK) {
  *length = text.size();
  if (text.size() > capacity) return QV_STATUS_BUFFER_TOO_SMALL;
  std::memcpy(output, text.data(), text.size());
  return status;
}

std::int32_t step(Instance& self, const std::uint8_t* input, std::uint64_t input_len, std::uint8_t* output,
                  std::uint64_t capacity, std::uint64_t* length) {
  qv_step_header header;
  if (input_len < QV_STEP_FRAME_BASE_BYTES) return QV_STATUS_PANICKED;
  // Records are copied out rather than cast in place, since a byte buffer promises no alignment.
  std::memcpy(&header, input, sizeof header);
  const std::uint8_t* at = input + sizeof header;
  // Stays NaN when the frame has no candle for this pair; then no close is stored and the test for
  // a positive close below blocks any order.
  double close = std::numeric_limits<double>::quiet_NaN();
  for (std::uint32_t i = 0; i < header.candles; ++i, at += sizeof(qv_candle_record)) {
    qv_candle_record candle;
    std::memcpy(&candle, at, sizeof candle);
    if (std::memcmp(candle.ticker_id, self.ticker, 16) == 0) close = candle.close;
  }
  double base_free = 0;
  double quote_free = 0;
  for (std::uint32_t i = 0; i < header.holdings; ++i, at += sizeof(qv_holding_record)) {
    qv_holding_record holding;
    std::memcpy(&holding, at, sizeof holding);
    if (std::memcmp(holding.asset_id, self.base, 16) == 0) base_free = holding.free_collateral;
    if (std::memcmp(holding.asset_id, self.quote, 16) == 0) quote_free = holding.free_collateral;
  }
  // Only the count is used: while it is above zero no new order is submitted, so a pending one is
  // not doubled.
  const std::uint32_t open_orders = header.orders;

  if (std::isfinite(close)) {
    self.closes.push_back(close);
    while (static_cast<long>(self.closes.size()) > self.slow) self.closes.pop_front();
  }
  const double fast = mean_of_last(self.closes, self.fast);
  const double slow = mean_of_last(self.closes, self.slow);

  std::vector<qv_action_record> actions;
  if (std::isfinite(fast) && std::isfinite(slow) && open_orders == 0 && close > 0) {
    qv_action_record a{};
    a.kind = QV_ACTION_SUBMIT_ORDER;
    std::memcpy(a.ticker_id, self.ticker, 16);
    a.order_type = QV_ORDER_TYPE_MARKET;
    a.time_in_force = QV_TIF_GOOD_TILL_CANCELED;
    a.trigger_price = a.limit_price = std::numeric_limits<double>::quiet_NaN();
    a.leverage = 1;
    // Compares the averages as they stand, not the moment they cross, so the balances decide
    // whether there is still something to do. Base worth less than 1 in quote counts as no
    // position; the sell branch uses the same limit, so such a remainder is not sold.
    if (fast > slow && base_free * close < 1.0 && quote_free > 10.0) {
      a.side = QV_SIDE_BUY;
      // Spends 95% of the free quote, rounded down to six decimals: 100 quote at a close of 30
      // gives 3.1666..., cut to 3.166666.
      a.quantity = std::floor(quote_free * 0.95 / close * 1e6) / 1e6;
      // Rounding down can reach zero when the price is very high for the balance.
      if (a.quantity > 0) actions.push_back(a);
    } else if (fast < slow && base_free * close >= 1.0) {
      a.side = QV_SIDE_SELL;
      a.quantity = base_free;
      actions.push_back(a);
    }
  }
  const double values[2] = {fast, slow};
  // The reply is the header, the action records, then the two averages, in the order setup named
  // the series. The averages are sent even while they are NaN.
  const std::uint64_t needed = sizeof(qv_reply_header) + sizeof(qv_action_record) * actions.size() + sizeof values;
  *length = needed;
  if (needed > capacity) return QV_STATUS_BUFFER_TOO_SMALL;
  qv_reply_header reply{static_cast<std::uint32_t>(actions.size()), 2, {}};
  std::memcpy(output, &reply, sizeof reply);
  if (!actions.empty()) std::memcpy(output + sizeof reply, actions.data(), sizeof(qv_action_record) * actions.size());
  std::memcpy(output + sizeof reply + sizeof(qv_action_record) * actions.size(), values, sizeof values);
  return QV_STATUS_OK;
}

std::string saved_state(const Instance& self) {
  std::string out = "{\"closes\":[";
  char number[32];
  for (std::size_t i = 0; i < self.closes.size(); ++i) {
    // Seventeen significant digits are enough for a double to read back exactly.
    std::snprintf(number, sizeof number, "%.17g", self.closes[i]);
    if (i > 0) out += ',';
    out += number;
  }
  out += "],\"fills\":" + std::to_string(self.fills) + "}";
  return out;
}

bool restore(Instance& self, const std::string& json) {
  const std::size_t open = json.find("\"closes\":[");
  if (open == std::string::npos) return false;
  // Parsed into a local first, so a malformed list leaves the instance's closes and fills as they
  // were.
  std::deque<double> closes;
  // 10 is the length of the searched text, so p starts just after the bracket.
  const char* p = json.c_str() + open + 10;
  while (*p != ']' && *p != '\0') {
    char* end = nullptr;
    const double v = std::strtod(p, &end);
    if (end == p) return false;
    closes.push_back(v);
    p = end;
    if (*p == ',') ++p;
  }
  self.closes = std::move(closes);
  self.fills = static_cast<std::uint64_t>(integer_of(json, "fills", 0));
  return true;
}

std::int32_t call(Instance& self, std::uint32_t method, const std::uint8_t* input, std::uint64_t input_len,
                  std::uint8_t* output, std::uint64_t capacity, std::uint64_t* length) {
  // The input comes as pointer and length; the copy gives the parsers the terminated text that
  // strtol and strtod need.
  const std::string text = input_len > 0 ? std::string(reinterpret_cast<const char*>(input), input_len) : std::string();
  switch (method) {
    case QV_METHOD_VALIDATE:
      if (self.fast < 1 || self.slow <= self.fast) {
        return reply_text("the fast window must be at least 1 and shorter than the slow one", output, capacity, length,
                          QV_STATUS_REFUSED);
      }
      return QV_STATUS_OK;
    case QV_METHOD_SETUP:
      if (!uuid_of(text, "id", self.ticker) || !uuid_of(text, "base", self.base) || !uuid_of(text, "quote", self.quote)) {
        return reply_text("it trades one pair and was given none", output, capacity, length, QV_STATUS_REFUSED);
      }
      log_line(QV_LOG_INFO, "set up with windows " + std::to_string(self.fast) + " and " + std::to_string(self.slow));
      return reply_text(R"(["fast","slow"])", output, capacity, length);
    case QV_METHOD_STEP: return step(self, input, input_len, output, capacity, length);
    case QV_METHOD_PARAMETERS:
      return reply_text("{\"fast\":" + std::to_string(self.fast) + ",\"slow\":" + std::to_string(self.slow) + "}", output,
                        capacity, length);
    case QV_METHOD_STORE_STATE: return reply_text(saved_state(self), output, capacity, length);
    case QV_METHOD_RESTORE_STATE:
      if (!restore(self, text)) return reply_text("that saved state is not one of mine", output, capacity, length, QV_STATUS_REFUSED);
      return QV_STATUS_OK;
    case QV_METHOD_FILLS: {
      qv_fills_header header;
      if (input_len < sizeof header) return QV_STATUS_PANICKED;
      std::memcpy(&header, input, sizeof header);
      // Just the header's count is added; the total is saved and restored but plays no part in
      // trading.
      self.fills += header.fills;
      return QV_STATUS_OK;
    }
    default: return QV_STATUS_UNKNOWN_METHOD;
  }
}

}  // namespace

SAMPLE_EXPORT uint32_t qv_abi_version(void) { return QV_ABI_VERSION; }

SAMPLE_EXPORT int32_t qv_manifest(uint8_t* buffer, uint64_t capacity, uint64_t* needed) {
  const std::size_t len = std::strlen(kManifest);
  *needed = len;
  if (len > capacity) return QV_STATUS_BUFFER_TOO_SMALL;
  std::memcpy(buffer, kManifest, len);
  return QV_STATUS_OK;
}

// Parameters that are absent or not numbers keep the defaults 3 and 8, and window sizes are not
// judged here. On success the caller owns the instance and must hand it back to qv_instance_free.
SAMPLE_EXPORT int32_t qv_instance_new(const uint8_t* algorithm_id, const uint8_t* params, uint64_t params_len,
                                      uint64_t seed, void** instance) {
  (void)seed;  // the rule draws nothing at random
  try {
    if (std::memcmp(algorithm_id, kAlgorithmId, 16) != 0) return QV_STATUS_REFUSED;
    auto* self = new Instance();
    if (params_len > 0) {
      const std::string json(reinterpret_cast<const char*>(params), params_len);
      self->fast = integer_of(json, "fast", self->fast);
      self->slow = integer_of(json, "slow", self->slow);
    }
    *instance = self;
    return QV_STATUS_OK;
  } catch (...) {
    return QV_STATUS_PANICKED;  // nothing of C++ crosses the boundary
  }
}

SAMPLE_EXPORT int32_t qv_instance_call(void* instance, uint32_t method, const uint8_t* input, uint64_t input_len,
                                       uint8_t* output, uint64_t output_capacity, uint64_t* output_len) {
  try {
    return call(*static_cast<Instance*>(instance), method, input, input_len, output, output_capacity, output_len);
  } catch (...) {
    // An exception must not unwind into a C caller, so it becomes a status, as in qv_instance_new.
    return QV_STATUS_PANICKED;
  }
}

SAMPLE_EXPORT int32_t qv_instance_free(void* instance) {
  delete static_cast<Instance*>(instance);
  return 0;
}

// It starts no threads, so withdrawing the sink (a null sink) is always safe.
SAMPLE_EXPORT int32_t qv_set_log_sink(qv_log_sink sink) {
  g_sink.store(sink);
  return 0;
}
