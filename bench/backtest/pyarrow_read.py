"""pyarrow's side of the backtest benchmark: reads the given month files one after the other
on one thread, `repeats` times, and prints the rows and the median seconds of one full read.

usage: pyarrow_read.py <repeats> <file>...
"""
import json
import statistics
import sys
import time

import pyarrow as pa
import pyarrow.parquet as pq

repeats, paths = int(sys.argv[1]), sys.argv[2:]
pa.set_cpu_count(1)
pa.set_io_thread_count(1)

runs = []
rows = 0
for _ in range(repeats):
    start = time.perf_counter()
    rows = sum(pq.read_table(p, use_threads=False).num_rows for p in paths)
    runs.append(time.perf_counter() - start)
print(json.dumps({"rows": rows, "median": statistics.median(runs), "best": min(runs)}))
