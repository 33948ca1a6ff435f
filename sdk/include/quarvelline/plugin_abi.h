/* The C interface between the QuarVelline engine and a strategy plug-in library.
 *
 * A plug-in is a shared library (.so on Linux) that exports the functions declared below with
 * C linkage. Everything that crosses the boundary is a plain C value, a byte buffer holding
 * UTF-8 JSON text, or one of the binary frames laid out below. Nothing of C++ crosses it: no
 * exception may leave an export, and the engine's log sink never throws into the library.
 *
 * This header is plain C (C11 or later, or C++); it needs nothing but <stdint.h>.
 *
 * Buffers. Every buffer is owned by the caller and valid only for the duration of the call.
 * An empty input is passed with length 0 (its pointer is then not to be read). A library that
 * needs more room for a reply stores the length it needs through the length pointer and returns
 * QV_STATUS_BUFFER_TOO_SMALL; the engine calls once more with a buffer of that size. No reply
 * may need more than QV_MAX_BUFFER_BYTES: the engine refuses larger requests.
 *
 * Frames. The step and fills methods carry binary frames: little-endian records in 8-byte
 * aligned buffers, so that a library can read every record in place. Ids are the 16 bytes of a
 * UUID in the order of its text form (the first byte holds the first two hexadecimal digits);
 * an absent id is 16 zero bytes. Times are signed microseconds since 1970-01-01T00:00:00Z. An
 * absent price is NaN (any value that is not finite reads as absent). Reserved bytes are written
 * as zero and ignored when read.
 */
#ifndef QUARVELLINE_PLUGIN_ABI_H
#define QUARVELLINE_PLUGIN_ABI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The version an engine of this header speaks; qv_abi_version() must return it. */
#define QV_ABI_VERSION 2u

/* The largest reply (manifest or method reply) the engine accepts: 64 MiB. */
#define QV_MAX_BUFFER_BYTES (64ull * 1024ull * 1024ull)

/* ---------------------------------------------------------------------------------------------
 * Status codes of qv_manifest, qv_instance_new and qv_instance_call. */
#define QV_STATUS_OK 0
/* The output buffer is too small; the required length was stored through the length pointer. */
#define QV_STATUS_BUFFER_TOO_SMALL (-1)
/* On the fills method: the library does not know this method (the engine stops sending fills to
 * the instance). On anything else an ordinary failure. */
#define QV_STATUS_UNKNOWN_METHOD (-2)
/* The plug-in refused; the reply buffer holds the reason as UTF-8 text and its length was stored. */
#define QV_STATUS_REFUSED (-6)
/* The plug-in failed internally (a panic, an exception caught at the boundary). */
#define QV_STATUS_PANICKED (-7)

/* ---------------------------------------------------------------------------------------------
 * Methods of qv_instance_call. */
#define QV_METHOD_VALIDATE 1u      /* in: tickers as JSON; reply ignored */
#define QV_METHOD_SETUP 2u         /* in: tickers as JSON; reply empty or a JSON array of series names */
#define QV_METHOD_STEP 3u          /* in: step input frame; reply: step reply frame */
#define QV_METHOD_PARAMETERS 4u    /* in: empty; reply empty or one JSON value */
#define QV_METHOD_INDICATORS 5u    /* never sent by the engine */
#define QV_METHOD_STORE_STATE 6u   /* in: empty; reply empty or one JSON value (the saved state) */
#define QV_METHOD_RESTORE_STATE 7u /* in: a saved state as JSON; reply ignored */
#define QV_METHOD_FILLS 8u         /* in: fills frame; reply ignored */

/* Levels of the log sink. Any other number is written at trace level. */
#define QV_LOG_ERROR 1u
#define QV_LOG_WARN 2u
#define QV_LOG_INFO 3u
#define QV_LOG_DEBUG 4u
#define QV_LOG_TRACE 5u

/* ---------------------------------------------------------------------------------------------
 * Exports. The first five are required; qv_set_log_sink is optional. */

/* The ABI version the library speaks; must be QV_ABI_VERSION. */
typedef uint32_t (*qv_abi_version_fn)(void);

/* Writes the manifest, one JSON object:
 *   {"name": text (optional), "abi_version": integer, "sdk_version": text,
 *    "algorithms": [definition, ...]}
 * where each definition is {"id": UUID text, "name", "description", "category": [texts],
 * "parameter_schema": JSON or null, "indicators": JSON (optional)}.
 * On QV_STATUS_OK *needed is the manifest's length; on QV_STATUS_BUFFER_TOO_SMALL the length it
 * needs. */
typedef int32_t (*qv_manifest_fn)(uint8_t* buffer, uint64_t capacity, uint64_t* needed);

/* Creates an instance of the algorithm `algorithm_id` (16 bytes) with its parameters (compact JSON,
 * length 0 when there are none) and seed. On QV_STATUS_OK *instance is its opaque handle. */
typedef int32_t (*qv_instance_new_fn)(const uint8_t* algorithm_id, const uint8_t* params, uint64_t params_len,
                                      uint64_t seed, void** instance);

/* Calls `method` on an instance. *output_len is 0 on entry; on return it holds the reply's length
 * (QV_STATUS_OK), the length needed (QV_STATUS_BUFFER_TOO_SMALL) or the reason's length
 * (QV_STATUS_REFUSED). Calls on one instance come one at a time; calls on different instances
 * may come from different threads at once. */
typedef int32_t (*qv_instance_call_fn)(void* instance, uint32_t method, const uint8_t* input, uint64_t input_len,
                                       uint8_t* output, uint64_t output_capacity, uint64_t* output_len);

/* Frees an instance; the handle is not used again. Returns 0, or another number when it refuses. */
typedef int32_t (*qv_instance_free_fn)(void* instance);

/* The engine's log sink: UTF-8 texts with their lengths (a null pointer or a zero length reads as
 * empty; invalid UTF-8 is replaced, control characters are escaped). It may be called from any
 * thread of the library, also concurrently, and never throws. */
typedef void (*qv_log_sink)(uint32_t level, const uint8_t* target, uint64_t target_len, const uint8_t* message,
                            uint64_t message_len);

/* Installs the engine's log sink (returns 0, or another number when it refuses). The engine calls
 * it with a null sink before it unloads the library: returning 0 then promises that none of the
 * library's threads calls the old sink any more (they have stopped or been joined). A library
 * that cannot promise that returns nonzero, and the engine keeps it mapped for good. */
typedef int32_t (*qv_set_log_sink_fn)(qv_log_sink sink);

/* ---------------------------------------------------------------------------------------------
 * Frame codes. */
#define QV_SIDE_BUY 0u
#define QV_SIDE_SELL 1u

#define QV_ORDER_TYPE_MARKET 0u
#define QV_ORDER_TYPE_LIMIT 1u
#define QV_ORDER_TYPE_STOP_MARKET 2u
#define QV_ORDER_TYPE_STOP_LIMIT 3u
#define QV_ORDER_TYPE_TAKE_PROFIT 4u
#define QV_ORDER_TYPE_STOP_LOSS 5u

#define QV_TIF_GOOD_TILL_CANCELED 0u
#define QV_TIF_IMMEDIATE_OR_CANCEL 1u
#define QV_TIF_FILL_OR_KILL 2u
#define QV_TIF_GOOD_TILL_DATE 3u

#define QV_ORDER_STATUS_PENDING 0u
#define QV_ORDER_STATUS_OPEN 1u
#define QV_ORDER_STATUS_TRIGGERED 2u
#define QV_ORDER_STATUS_PARTIALLY_FILLED 3u
#define QV_ORDER_STATUS_FILLED 4u
#define QV_ORDER_STATUS_CANCELED 5u
#define QV_ORDER_STATUS_REJECTED 6u
#define QV_ORDER_STATUS_EXPIRED 7u

#define QV_ACTION_SUBMIT_ORDER 1u
#define QV_ACTION_CANCEL_ORDER 2u
#define QV_ACTION_CLOSE_ORDER 3u

/* ---------------------------------------------------------------------------------------------
 * Step input frame (method 3), 160 + 128 C + 48 H + 160 O + 48 B bytes:
 *   offset 0                          qv_step_header
 *   16                                C qv_candle_record, ascending by ticker id (bytewise)
 *   16 + 128 C                        H qv_holding_record, ascending by asset id
 *   16 + 128 C + 48 H                 O qv_order_record, in the account's order
 *   16 + 128 C + 48 H + 160 O         qv_account_block
 *   160 + 128 C + 48 H + 160 O        B qv_borrowing_record, ascending by asset id */

typedef struct qv_step_header {
  uint32_t candles;    /* 0 */
  uint32_t holdings;   /* 4 */
  uint32_t orders;     /* 8 */
  uint32_t borrowings; /* 12 */
} qv_step_header;      /* 16 bytes */

/* One candle of one ticker. */
typedef struct qv_candle_record {
  uint8_t ticker_id[16];                /* 0 */
  int64_t open_time;                    /* 16, microseconds */
  int64_t close_time;                   /* 24, microseconds */
  double open;                          /* 32 */
  double high;                          /* 40 */
  double low;                           /* 48 */
  double close;                         /* 56 */
  double volume;                        /* 64 */
  double quote_asset_volume;            /* 72 */
  double taker_buy_base_asset_volume;   /* 80 */
  double taker_buy_quote_asset_volume;  /* 88 */
  uint64_t number_of_trades;            /* 96 */
  uint8_t reserved[24];                 /* 104 */
} qv_candle_record;                     /* 128 bytes */

/* The balance of one asset. */
typedef struct qv_holding_record {
  uint8_t asset_id[16];      /* 0 */
  double free_collateral;    /* 16 */
  double frozen_collateral;  /* 24 */
  uint8_t reserved[16];      /* 32 */
} qv_holding_record;         /* 48 bytes */

/* One open order. The filled figures are the order's totals. */
typedef struct qv_order_record {
  uint8_t order_id[16];    /* 0 */
  uint8_t parent_id[16];   /* 16, zero when none */
  uint8_t oco_group[16];   /* 32, zero when none */
  uint8_t ticker_id[16];   /* 48 */
  double quantity;         /* 64 */
  double trigger_price;    /* 72: stop price (stop_market, stop_limit), trigger (take_profit, stop_loss); else NaN */
  double limit_price;      /* 80: price (limit), limit price (stop_limit); else NaN */
  double filled_quantity;  /* 88 */
  double filled_notional;  /* 96 */
  double fees_paid;        /* 104 */
  int64_t created_at;      /* 112, microseconds */
  int64_t updated_at;      /* 120, microseconds */
  int64_t good_till;       /* 128, microseconds; 0 unless good till date */
  uint8_t side;            /* 136 */
  uint8_t order_type;      /* 137 */
  uint8_t status;          /* 138 */
  uint8_t time_in_force;   /* 139 */
  uint8_t reserved[4];     /* 140 */
  double leverage;         /* 144 */
  uint8_t reserved2[8];    /* 152 */
} qv_order_record;         /* 160 bytes */

/* The account snapshot of the step. */
typedef struct qv_account_block {
  double assets;                 /* 0 */
  double liabilities;            /* 8 */
  double equity;                 /* 16 */
  double margin_level;           /* 24, +infinity without liabilities */
  double margin_call_level;      /* 32, NaN without margin terms */
  double normal_level;           /* 40, NaN without margin terms */
  double liquidation_level;      /* 48, NaN without margin terms */
  double leverage_levels[8];     /* 56, the first 8 levels offered; unused slots zero */
  uint32_t leverage_count;       /* 120, 0 to 8 */
  uint8_t margin_call;           /* 124, flag */
  uint8_t has_margin_terms;      /* 125, flag */
  uint8_t liquidated;            /* 126, flag */
  uint8_t reserved;              /* 127 */
  uint8_t reserved2[16];         /* 128 */
} qv_account_block;              /* 144 bytes */

/* What the account owes on one asset. */
typedef struct qv_borrowing_record {
  uint8_t asset_id[16];  /* 0 */
  double borrowed;       /* 16 */
  double interest;       /* 24 */
  uint8_t reserved[16];  /* 32 */
} qv_borrowing_record;   /* 48 bytes */

/* ---------------------------------------------------------------------------------------------
 * Step reply frame (written by the library into the reply buffer of method 3),
 * 16 + 112 A + 8 V bytes:
 *   offset 0          qv_reply_header
 *   16                A qv_action_record
 *   16 + 112 A        V doubles: the values of the series named at set-up (any count when none
 *                     were named, exactly their count otherwise) */

typedef struct qv_reply_header {
  uint32_t actions;      /* 0 */
  uint32_t values;       /* 4 */
  uint8_t reserved[8];   /* 8 */
} qv_reply_header;       /* 16 bytes */

/* One decision. Cancel and close read only the order id and the kind; submit reads the rest. */
typedef struct qv_action_record {
  uint8_t order_id[16];    /* 0: the order to cancel or close */
  uint8_t oco_group[16];   /* 16: OCO group of a new order; zero for none */
  uint8_t ticker_id[16];   /* 32 */
  double quantity;         /* 48 */
  double trigger_price;    /* 56: stop_market, stop_limit, take_profit, stop_loss */
  double limit_price;      /* 64: limit, stop_limit */
  int64_t good_till;       /* 72, microseconds (time in force 3) */
  uint8_t kind;            /* 80: QV_ACTION_* */
  uint8_t side;            /* 81 */
  uint8_t order_type;      /* 82 */
  uint8_t time_in_force;   /* 83 */
  uint8_t reserved[4];     /* 84 */
  double leverage;         /* 88: below 1 or not finite means 1 */
  uint8_t reserved2[16];   /* 96 */
} qv_action_record;        /* 112 bytes */

/* ---------------------------------------------------------------------------------------------
 * Fills frame (method 8), 16 + 120 F bytes: qv_fills_header, then F qv_fill_record in order. */

typedef struct qv_fills_header {
  uint32_t fills;         /* 0 */
  uint8_t reserved[12];   /* 4 */
} qv_fills_header;        /* 16 bytes */

/* One execution of one of the instance's orders. */
typedef struct qv_fill_record {
  uint8_t order_id[16];    /* 0 */
  uint8_t parent_id[16];   /* 16, zero when none */
  uint8_t ticker_id[16];   /* 32 */
  uint8_t fee_asset[16];   /* 48 */
  double price;            /* 64 */
  double quantity;         /* 72 */
  double fee;              /* 80 */
  int64_t timestamp;       /* 88, microseconds */
  uint8_t side;            /* 96 */
  uint8_t reserved[23];    /* 97 */
} qv_fill_record;          /* 120 bytes */

/* The empty step frame: the header and the account block. */
#define QV_STEP_FRAME_BASE_BYTES 160u

#ifdef __cplusplus
}
#define QV_ABI_STATIC_ASSERT(cond, text) static_assert(cond, text)
#else
#define QV_ABI_STATIC_ASSERT(cond, text) _Static_assert(cond, text)
#endif

QV_ABI_STATIC_ASSERT(sizeof(double) == 8, "the frames need IEEE 754 64-bit doubles");
QV_ABI_STATIC_ASSERT(sizeof(qv_step_header) == 16, "step header is 16 bytes");
QV_ABI_STATIC_ASSERT(sizeof(qv_candle_record) == 128, "candle record is 128 bytes");
QV_ABI_STATIC_ASSERT(sizeof(qv_holding_record) == 48, "holding record is 48 bytes");
QV_ABI_STATIC_ASSERT(sizeof(qv_order_record) == 160, "order record is 160 bytes");
QV_ABI_STATIC_ASSERT(sizeof(qv_account_block) == 144, "account block is 144 bytes");
QV_ABI_STATIC_ASSERT(sizeof(qv_borrowing_record) == 48, "borrowing record is 48 bytes");
QV_ABI_STATIC_ASSERT(sizeof(qv_reply_header) == 16, "reply header is 16 bytes");
QV_ABI_STATIC_ASSERT(sizeof(qv_action_record) == 112, "action record is 112 bytes");
QV_ABI_STATIC_ASSERT(sizeof(qv_fills_header) == 16, "fills header is 16 bytes");
QV_ABI_STATIC_ASSERT(sizeof(qv_fill_record) == 120, "fill record is 120 bytes");
QV_ABI_STATIC_ASSERT(sizeof(qv_step_header) + sizeof(qv_account_block) == QV_STEP_FRAME_BASE_BYTES,
                     "the empty step frame is 160 bytes");

#endif /* QUARVELLINE_PLUGIN_ABI_H */
