//! A sample plug-in strategy in Rust: a moving-average crossover on one pair, through the C ABI
//! of `quarvelline/plugin_abi.h` (its records are mirrored here as `#[repr(C)]` structs). It buys
//! with most of its quote balance when the fast average of the closes rises above the slow one
//! and sells all of its base balance when it falls below. Parameters `{"fast": 3, "slow": 8}`; it
//! reports the two averages as its series and keeps the closes it needs as its saved state. A
//! panic inside an export is caught and reported as status -7: nothing unwinds into the engine.

use std::collections::VecDeque;
use std::ffi::c_void;
use std::panic::{catch_unwind, AssertUnwindSafe};
use std::sync::atomic::{AtomicUsize, Ordering};

const ABI_VERSION: u32 = 2;
const OK: i32 = 0;
const BUFFER_TOO_SMALL: i32 = -1;
const UNKNOWN_METHOD: i32 = -2;
const REFUSED: i32 = -6;
const PANICKED: i32 = -7;

const METHOD_VALIDATE: u32 = 1;
const METHOD_SETUP: u32 = 2;
const METHOD_STEP: u32 = 3;
const METHOD_PARAMETERS: u32 = 4;
const METHOD_STORE_STATE: u32 = 6;
const METHOD_RESTORE_STATE: u32 = 7;
const METHOD_FILLS: u32 = 8;

const ACTION_SUBMIT_ORDER: u8 = 1;
const SIDE_BUY: u8 = 0;
const SIDE_SELL: u8 = 1;
const ORDER_TYPE_MARKET: u8 = 0;
const LOG_INFO: u32 = 3;

const MANIFEST: &str = concat!(
    r#"{"name":"sma_cross_rust","abi_version":2,"sdk_version":"quarvelline-sample-1","algorithms":["#,
    r#"{"id":"5a3c0000-0000-4000-8000-0000000000f2","name":"SMA cross (Rust sample)","#,
    r#""description":"Buys when the fast average of the closes crosses above the slow one and sells when it crosses below.","#,
    r#""category":["technical_analysis"],"parameter_schema":{"type":"object","properties":{"#,
    r#""fast":{"type":"integer","minimum":1},"slow":{"type":"integer","minimum":2}}}}]}"#
);
const ALGORITHM_ID: [u8; 16] = [0x5a, 0x3c, 0, 0, 0, 0, 0x40, 0, 0x80, 0, 0, 0, 0, 0, 0, 0xf2];

#[repr(C)]
#[derive(Clone, Copy)]
struct StepHeader {
    candles: u32,
    holdings: u32,
    orders: u32,
    borrowings: u32,
}

#[repr(C)]
#[derive(Clone, Copy)]
struct CandleRecord {
    ticker_id: [u8; 16],
    open_time: i64,
    close_time: i64,
    open: f64,
    high: f64,
    low: f64,
    close: f64,
    volume: f64,
    quote_asset_volume: f64,
    taker_buy_base_asset_volume: f64,
    taker_buy_quote_asset_volume: f64,
    number_of_trades: u64,
    reserved: [u8; 24],
}

#[repr(C)]
#[derive(Clone, Copy)]
struct HoldingRecord {
    asset_id: [u8; 16],
    free_collateral: f64,
    frozen_collateral: f64,
    reserved: [u8; 16],
}

#[repr(C)]
#[derive(Clone, Copy)]
struct ReplyHeader {
    actions: u32,
    values: u32,
    reserved: [u8; 8],
}

#[repr(C)]
#[derive(Clone, Copy)]
struct ActionRecord {
    order_id: [u8; 16],
    oco_group: [u8; 16],
    ticker_id: [u8; 16],
    quantity: f64,
    trigger_price: f64,
    limit_price: f64,
    good_till: i64,
    kind: u8,
    side: u8,
    order_type: u8,
    time_in_force: u8,
    reserved: [u8; 4],
    leverage: f64,
    reserved2: [u8; 16],
}

const _: () = assert!(std::mem::size_of::<StepHeader>() == 16);
const _: () = assert!(std::mem::size_of::<CandleRecord>() == 128);
const _: () = assert!(std::mem::size_of::<HoldingRecord>() == 48);
const _: () = assert!(std::mem::size_of::<ReplyHeader>() == 16);
const _: () = assert!(std::mem::size_of::<ActionRecord>() == 112);
const ORDER_RECORD: usize = 160;
const ACCOUNT_BLOCK: usize = 144;

type LogSink = extern "C" fn(u32, *const u8, u64, *const u8, u64);
static SINK: AtomicUsize = AtomicUsize::new(0);

fn log(level: u32, message: &str) {
    let raw = SINK.load(Ordering::Acquire);
    if raw != 0 {
        // SAFETY: only ever set from a `LogSink` handed over by the engine.
        let sink: LogSink = unsafe { std::mem::transmute::<usize, LogSink>(raw) };
        let target = b"sma_cross_rust";
        sink(level, target.as_ptr(), target.len() as u64, message.as_ptr(), message.len() as u64);
    }
}

struct Instance {
    fast: usize,
    slow: usize,
    ticker: [u8; 16],
    base: [u8; 16],
    quote: [u8; 16],
    closes: VecDeque<f64>,
    fills: u64,
}

/// The integer after `"key":` in a small JSON object.
fn integer_of(json: &str, key: &str) -> Option<i64> {
    let quoted = format!("\"{}\"", key);
    let at = json.find(&quoted)? + quoted.len();
    let rest = json[at..].trim_start().strip_prefix(':')?.trim_start();
    let end = rest.find(|c: char| !(c.is_ascii_digit() || c == '-')).unwrap_or(rest.len());
    rest[..end].parse().ok()
}

/// The bytes of the UUID text after `"key":"` (its first occurrence).
fn uuid_of(json: &str, key: &str) -> Option<[u8; 16]> {
    let quoted = format!("\"{}\":\"", key);
    let at = json.find(&quoted)? + quoted.len();
    let digits: Vec<u8> = json[at..].bytes().take(36).filter(|b| *b != b'-').collect();
    if digits.len() != 32 {
        return None;
    }
    let mut out = [0u8; 16];
    for (i, pair) in digits.chunks(2).enumerate() {
        out[i] = u8::from_str_radix(std::str::from_utf8(pair).ok()?, 16).ok()?;
    }
    Some(out)
}

fn mean_of_last(closes: &VecDeque<f64>, n: usize) -> f64 {
    if closes.len() < n {
        return f64::NAN;
    }
    closes.iter().skip(closes.len() - n).sum::<f64>() / n as f64
}

unsafe fn read<T: Copy>(bytes: &[u8], at: usize) -> T {
    std::ptr::read_unaligned(bytes[at..at + std::mem::size_of::<T>()].as_ptr() as *const T)
}

fn reply(text: &[u8], output: *mut u8, capacity: u64, length: *mut u64, status: i32) -> i32 {
    // SAFETY: the engine hands a buffer of `capacity` bytes and a length it owns.
    unsafe {
        *length = text.len() as u64;
        if text.len() as u64 > capacity {
            return BUFFER_TOO_SMALL;
        }
        std::ptr::copy_nonoverlapping(text.as_ptr(), output, text.len());
    }
    status
}

impl Instance {
    fn step(&mut self, input: &[u8], output: *mut u8, capacity: u64, length: *mut u64) -> i32 {
        if input.len() < 160 {
            return PANICKED;
        }
        // SAFETY: every read below stays inside `input`, whose size the header describes.
        let header: StepHeader = unsafe { read(input, 0) };
        let (c, h, o) = (header.candles as usize, header.holdings as usize, header.orders as usize);
        if input.len() < 16 + 128 * c + 48 * h + ORDER_RECORD * o + ACCOUNT_BLOCK {
            return PANICKED;
        }
        let mut close = f64::NAN;
        for i in 0..c {
            let candle: CandleRecord = unsafe { read(input, 16 + 128 * i) };
            if candle.ticker_id == self.ticker {
                close = candle.close;
            }
        }
        let (mut base_free, mut quote_free) = (0.0, 0.0);
        for i in 0..h {
            let holding: HoldingRecord = unsafe { read(input, 16 + 128 * c + 48 * i) };
            if holding.asset_id == self.base {
                base_free = holding.free_collateral;
            }
            if holding.asset_id == self.quote {
                quote_free = holding.free_collateral;
            }
        }
        if close.is_finite() {
            self.closes.push_back(close);
            while self.closes.len() > self.slow {
                self.closes.pop_front();
            }
        }
        let fast = mean_of_last(&self.closes, self.fast);
        let slow = mean_of_last(&self.closes, self.slow);
        let mut actions: Vec<ActionRecord> = Vec::new();
        if fast.is_finite() && slow.is_finite() && o == 0 && close > 0.0 {
            let mut a = ActionRecord {
                order_id: [0; 16],
                oco_group: [0; 16],
                ticker_id: self.ticker,
                quantity: 0.0,
                trigger_price: f64::NAN,
                limit_price: f64::NAN,
                good_till: 0,
                kind: ACTION_SUBMIT_ORDER,
                side: SIDE_BUY,
                order_type: ORDER_TYPE_MARKET,
                time_in_force: 0,
                reserved: [0; 4],
                leverage: 1.0,
                reserved2: [0; 16],
            };
            if fast > slow && base_free * close < 1.0 && quote_free > 10.0 {
                a.quantity = (quote_free * 0.95 / close * 1e6).floor() / 1e6;
                if a.quantity > 0.0 {
                    actions.push(a);
                }
            } else if fast < slow && base_free * close >= 1.0 {
                a.side = SIDE_SELL;
                a.quantity = base_free;
                actions.push(a);
            }
        }
        let values = [fast, slow];
        let needed = 16 + 112 * actions.len() + 16;
        // SAFETY: writes stay inside the `capacity` bytes the engine handed over.
        unsafe {
            *length = needed as u64;
            if needed as u64 > capacity {
                return BUFFER_TOO_SMALL;
            }
            let header = ReplyHeader { actions: actions.len() as u32, values: 2, reserved: [0; 8] };
            std::ptr::write_unaligned(output as *mut ReplyHeader, header);
            for (i, a) in actions.iter().enumerate() {
                std::ptr::write_unaligned(output.add(16 + 112 * i) as *mut ActionRecord, *a);
            }
            for (i, v) in values.iter().enumerate() {
                std::ptr::write_unaligned(output.add(16 + 112 * actions.len() + 8 * i) as *mut f64, *v);
            }
        }
        OK
    }

    fn saved_state(&self) -> String {
        // `{:?}` writes the shortest text that reads back to the same f64.
        let closes: Vec<String> = self.closes.iter().map(|c| format!("{:?}", c)).collect();
        format!("{{\"closes\":[{}],\"fills\":{}}}", closes.join(","), self.fills)
    }

    fn restore(&mut self, json: &str) -> bool {
        let Some(at) = json.find("\"closes\":[") else { return false };
        let rest = &json[at + 10..];
        let Some(end) = rest.find(']') else { return false };
        let mut closes = VecDeque::new();
        for part in rest[..end].split(',').map(str::trim).filter(|p| !p.is_empty()) {
            match part.parse::<f64>() {
                Ok(v) => closes.push_back(v),
                Err(_) => return false,
            }
        }
        self.closes = closes;
        self.fills = integer_of(json, "fills").unwrap_or(0) as u64;
        true
    }

    fn call(&mut self, method: u32, input: &[u8], output: *mut u8, capacity: u64, length: *mut u64) -> i32 {
        let text = std::str::from_utf8(input).unwrap_or("");
        match method {
            METHOD_VALIDATE => {
                if self.fast < 1 || self.slow <= self.fast {
                    return reply(b"the fast window must be at least 1 and shorter than the slow one", output, capacity, length, REFUSED);
                }
                OK
            }
            METHOD_SETUP => match (uuid_of(text, "id"), uuid_of(text, "base"), uuid_of(text, "quote")) {
                (Some(t), Some(b), Some(q)) => {
                    self.ticker = t;
                    self.base = b;
                    self.quote = q;
                    log(LOG_INFO, &format!("set up with windows {} and {}", self.fast, self.slow));
                    reply(br#"["fast","slow"]"#, output, capacity, length, OK)
                }
                _ => reply(b"it trades one pair and was given none", output, capacity, length, REFUSED),
            },
            METHOD_STEP => self.step(input, output, capacity, length),
            METHOD_PARAMETERS => {
                let text = format!("{{\"fast\":{},\"slow\":{}}}", self.fast, self.slow);
                reply(text.as_bytes(), output, capacity, length, OK)
            }
            METHOD_STORE_STATE => reply(self.saved_state().as_bytes(), output, capacity, length, OK),
            METHOD_RESTORE_STATE => {
                if self.restore(text) {
                    OK
                } else {
                    reply(b"that saved state is not one of mine", output, capacity, length, REFUSED)
                }
            }
            METHOD_FILLS => {
                if input.len() < 16 {
                    return PANICKED;
                }
                self.fills += u64::from(u32::from_le_bytes([input[0], input[1], input[2], input[3]]));
                OK
            }
            _ => UNKNOWN_METHOD,
        }
    }
}

/// Runs `f`, turning a panic into status -7.
fn guarded(f: impl FnOnce() -> i32) -> i32 {
    catch_unwind(AssertUnwindSafe(f)).unwrap_or(PANICKED)
}

fn slice<'a>(at: *const u8, len: u64) -> &'a [u8] {
    if at.is_null() || len == 0 {
        &[]
    } else {
        // SAFETY: the engine hands `len` readable bytes at `at` for the duration of the call.
        unsafe { std::slice::from_raw_parts(at, len as usize) }
    }
}

#[no_mangle]
pub extern "C" fn qv_abi_version() -> u32 {
    ABI_VERSION
}

#[no_mangle]
pub extern "C" fn qv_manifest(buffer: *mut u8, capacity: u64, needed: *mut u64) -> i32 {
    guarded(|| reply(MANIFEST.as_bytes(), buffer, capacity, needed, OK))
}

#[no_mangle]
pub extern "C" fn qv_instance_new(
    algorithm_id: *const u8,
    params: *const u8,
    params_len: u64,
    _seed: u64,
    instance: *mut *mut c_void,
) -> i32 {
    guarded(|| {
        if slice(algorithm_id, 16) != ALGORITHM_ID {
            return REFUSED;
        }
        let params = std::str::from_utf8(slice(params, params_len)).unwrap_or("");
        let fast = integer_of(params, "fast").unwrap_or(3).max(0) as usize;
        let slow = integer_of(params, "slow").unwrap_or(8).max(0) as usize;
        let boxed = Box::new(Instance {
            fast,
            slow,
            ticker: [0; 16],
            base: [0; 16],
            quote: [0; 16],
            closes: VecDeque::new(),
            fills: 0,
        });
        // SAFETY: the engine hands a slot for the handle.
        unsafe { *instance = Box::into_raw(boxed) as *mut c_void };
        OK
    })
}

#[no_mangle]
pub extern "C" fn qv_instance_call(
    instance: *mut c_void,
    method: u32,
    input: *const u8,
    input_len: u64,
    output: *mut u8,
    output_capacity: u64,
    output_len: *mut u64,
) -> i32 {
    guarded(|| {
        // SAFETY: the handle came from qv_instance_new and is used by one caller at a time.
        let this = unsafe { &mut *(instance as *mut Instance) };
        this.call(method, slice(input, input_len), output, output_capacity, output_len)
    })
}

#[no_mangle]
pub extern "C" fn qv_instance_free(instance: *mut c_void) -> i32 {
    guarded(|| {
        // SAFETY: the handle came from qv_instance_new and is not used again.
        drop(unsafe { Box::from_raw(instance as *mut Instance) });
        OK
    })
}

/// It starts no threads, so withdrawing the sink (a null sink) is always safe.
#[no_mangle]
pub extern "C" fn qv_set_log_sink(sink: Option<LogSink>) -> i32 {
    SINK.store(sink.map_or(0, |s| s as usize), Ordering::Release);
    OK
}
