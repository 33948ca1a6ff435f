"""Writes candle-shaped Parquet files with the choices other writers make, and a manifest
of what each holds (values as the reader must answer them), for the reader tests.

usage: pyarrow_fixtures.py <folder>
"""
import json
import sys
from pathlib import Path

import pyarrow as pa
import pyarrow.parquet as pq

ROWS = 100
BASE_MS = 1_704_067_200_000  # 2024-01-01T00:00:00Z


def hexf(x):
    return float(x).hex()


def candles(time_type=pa.timestamp("ms", tz="UTC"), trades_type=pa.int64(), price_type=pa.float64(),
            nullable=True, close_null_at=None):
    scale = {"s": 1 / 1000, "ms": 1, "us": 1000, "ns": 1_000_000}
    unit = getattr(time_type, "unit", "ms")
    opens = [BASE_MS + i * 60_000 for i in range(ROWS)]
    closes = [t + 59_999 for t in opens]
    # Sub-millisecond parts (and a time before 1970) show the floor to milliseconds.
    extra = {"us": 999, "ns": 999_999}.get(unit, 0)
    open_raw = [int(t * scale[unit]) + (extra if i % 2 else 0) for i, t in enumerate(opens)]
    close_raw = [int(t * scale[unit]) for t in closes]
    if unit != "s":
        open_raw[-1] = -1 * int(scale[unit])  # 1969-12-31T23:59:59.999Z in the file's unit
    price = lambda i, k: (100 + i + k) if pa.types.is_integer(price_type) else 100 + i * 0.25 + k
    cols = {
        "open_time": pa.array(open_raw, type=pa.int64()).cast(time_type),
        "open": pa.array([price(i, 0) for i in range(ROWS)], type=price_type),
        "high": pa.array([price(i, 1) for i in range(ROWS)], type=price_type),
        "low": pa.array([price(i, -1) for i in range(ROWS)], type=price_type),
        "close": pa.array([None if i == close_null_at else price(i, 0.5 if not pa.types.is_integer(price_type) else 2)
                           for i in range(ROWS)], type=price_type),
        "volume": pa.array([i * 1.5 for i in range(ROWS)], type=pa.float64()),
        "close_time": pa.array(close_raw, type=pa.int64()).cast(time_type),
        "quote_asset_volume": pa.array([i * 2.25 for i in range(ROWS)], type=pa.float64()),
        "number_of_trades": pa.array([i * 3 for i in range(ROWS)], type=trades_type),
        "taker_buy_base_asset_volume": pa.array([i * 0.75 for i in range(ROWS)], type=pa.float64()),
        "taker_buy_quote_asset_volume": pa.array([i * 0.125 for i in range(ROWS)], type=pa.float64()),
        "symbol": pa.array([None if i % 7 == 3 else f"BTC{i % 5}" for i in range(ROWS)], type=pa.string()),
    }
    fields = [pa.field(name, arr.type, nullable=nullable or name == "symbol" or arr.null_count > 0)
              for name, arr in cols.items()]
    return pa.Table.from_arrays(list(cols.values()), schema=pa.schema(fields))


def expected(table):
    out = {}
    for name in table.column_names:
        col = table.column(name).combine_chunks()
        t = col.type
        if pa.types.is_timestamp(t) or (name.endswith("_time") and pa.types.is_integer(t)):
            per_ms = {"s": None, "ms": 1, "us": 1000, "ns": 1_000_000}[getattr(t, "unit", "ms")]
            raw = col.cast(pa.int64()).to_pylist()
            values = [None if v is None else v // per_ms for v in raw]
            kind = "timestamp_ms"
        elif name == "number_of_trades":
            values, kind = col.to_pylist(), "int64"
        elif name == "symbol":
            values, kind = col.to_pylist(), "utf8"
        else:
            values = [None if v is None else hexf(v) for v in col.to_pylist()]
            kind = "float64"
        out[name] = {"as": kind, "values": values}
    return out


def main():
    folder = Path(sys.argv[1])
    folder.mkdir(parents=True, exist_ok=True)
    cases = {
        "zstd_dictionary_v1": (candles(), dict(compression="zstd")),
        "snappy": (candles(), dict(compression="snappy")),
        "gzip": (candles(), dict(compression="gzip")),
        "lz4_raw": (candles(), dict(compression="lz4")),
        "uncompressed": (candles(), dict(compression="none")),
        "plain_pages_v2": (candles(), dict(use_dictionary=False, data_page_version="2.0")),
        "dictionary_pages_v2_small_pages": (candles(), dict(data_page_version="2.0", data_page_size=64,
                                                            write_batch_size=8)),
        "required_columns": (candles(nullable=False), dict()),
        "micros": (candles(time_type=pa.timestamp("us", tz="UTC")), dict()),
        "nanos_other_zone": (candles(time_type=pa.timestamp("ns", tz="Europe/Berlin")), dict()),
        "naive_millis": (candles(time_type=pa.timestamp("ms")), dict()),
        "bare_int64_times": (candles(time_type=pa.int64()), dict()),
        "int96_times": (candles(time_type=pa.timestamp("ns")), dict(use_deprecated_int96_timestamps=True)),
        "int32_trades": (candles(trades_type=pa.int32()), dict()),
        "uint32_trades": (candles(trades_type=pa.uint32()), dict()),
        "uint64_trades": (candles(trades_type=pa.uint64()), dict()),
        "float32_prices": (candles(price_type=pa.float32()), dict()),
        "int64_prices": (candles(price_type=pa.int64()), dict()),
        "close_null_at_2": (candles(close_null_at=2), dict()),
    }
    manifest = {}
    for name, (table, options) in cases.items():
        path = folder / f"{name}.parquet"
        pq.write_table(table, path, row_group_size=30, **options)
        meta = pq.ParquetFile(path).metadata
        manifest[name] = {"rows": table.num_rows, "row_groups": meta.num_row_groups, "columns": expected(table)}
    (folder / "manifest.json").write_text(json.dumps(manifest))


main()
