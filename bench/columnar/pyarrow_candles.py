"""pyarrow's side of the columnar benchmark: reads (and writes) the candle file the C++
program wrote, with the given thread count, and prints the best and median seconds.

usage: pyarrow_candles.py <file> <threads> <repeats>
"""
import json
import statistics
import sys
import time

import pyarrow as pa
import pyarrow.parquet as pq

path, threads, repeats = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
pa.set_cpu_count(threads)
pa.set_io_thread_count(max(threads, 1))
use_threads = threads > 1


def timed(action):
    runs = []
    for _ in range(repeats):
        start = time.perf_counter()
        action()
        runs.append(time.perf_counter() - start)
    return {"best": min(runs), "median": statistics.median(runs)}


read = timed(lambda: pq.read_table(path, use_threads=use_threads))
table = pq.read_table(path)
out = path + ".pyarrow.parquet"
write = timed(lambda: pq.write_table(table, out, compression="zstd", row_group_size=262_144, use_dictionary=False,
                                     write_statistics=True))
print(json.dumps({"rows": table.num_rows, "read": read, "write": write}))
