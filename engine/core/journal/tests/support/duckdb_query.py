"""Answers two questions a user asks of a run with SQL over its Parquet files, as JSON:
the fees paid per ticker (orders journal) and the lowest margin level (broker timeline).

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
print(json.dumps({
    "fees": [[t, f.hex(), n] for t, f, n in fees],
    "lowest_margin_level": lowest[0].hex(),
    "infinite_margin_levels": lowest[1],
    "types": {name: kind for name, kind in types},
}))
