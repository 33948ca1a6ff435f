"""Answers two questions a user asks of a run with SQL over its Parquet files, as JSON:
the fees paid per ticker (orders journal) and the lowest margin level (broker timeline);
then sums that read every time, sequence number and timeline value, and the encodings of
each file's columns as DuckDB's own Parquet reader lists them.

usage: duckdb_query.py <orders journal> <broker timeline>
"""
import json
import math
import sys

import duckdb

orders, timeline = sys.argv[1], sys.argv[2]
con = duckdb.connect()
fees = con.execute(
    "SELECT ticker, sum(fee) AS fees, count(*) AS fills FROM read_parquet(?) "
    "WHERE cause = 'traded' GROUP BY ticker ORDER BY ticker", [orders]).fetchall()
lowest = con.execute(
    "SELECT min(margin_level), count(*) FILTER (WHERE isinf(margin_level)) FROM read_parquet(?)", [timeline]).fetchone()
types = con.execute("SELECT column_name, column_type FROM (DESCRIBE SELECT * FROM read_parquet(?))", [orders]).fetchall()
sums = con.execute(
    "SELECT sum(epoch_ms(timestamp)), sum(seq), count(*) FROM read_parquet(?)", [orders]).fetchone()
timeline_sums = con.execute(
    "SELECT sum(epoch_ms(timestamp)), sum(free), sum(liabilities), count(*) FROM read_parquet(?)", [timeline]).fetchone()


def encodings(path):
    rows = con.execute("SELECT path_in_schema, encodings FROM parquet_metadata(?)", [path]).fetchall()
    out = {}
    for name, used in rows:
        out.setdefault(name, set()).update(e.strip() for e in used.split(","))
    return {name: sorted(used) for name, used in out.items()}


print(json.dumps({
    "fees": [[t, f.hex(), n] for t, f, n in fees],
    "lowest_margin_level": lowest[0].hex(),
    "infinite_margin_levels": lowest[1],
    "types": {name: kind for name, kind in types},
    "orders_sums": [sums[0], sums[1], sums[2]],
    "timeline_sums": [timeline_sums[0], timeline_sums[1].hex(), timeline_sums[2].hex(), timeline_sums[3]],
    "orders_encodings": encodings(orders),
    "timeline_encodings": encodings(timeline),
}))
