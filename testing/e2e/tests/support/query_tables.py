"""Runs one SQL query with DuckDB over the Parquet files a run left, as a user's own analysis
would, and prints its rows as one JSON array of arrays. Values that JSON cannot hold as numbers
(NaN, infinities) are printed as null; times as milliseconds since the Unix epoch.
"""
import datetime
import json
import math
import sys

import duckdb


def plain(value):
    if isinstance(value, float) and not math.isfinite(value):
        return None
    if isinstance(value, datetime.datetime):
        if value.tzinfo is None:
            value = value.replace(tzinfo=datetime.timezone.utc)
        return int(value.timestamp() * 1000)
    if isinstance(value, (int, float, str)) or value is None:
        return value
    return str(value)


def main(sql):
    rows = duckdb.connect().execute(sql).fetchall()
    json.dump([[plain(v) for v in row] for row in rows], sys.stdout, allow_nan=False)


if __name__ == "__main__":
    main(sys.argv[1])
