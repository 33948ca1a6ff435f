"""Describes a Parquet file as pyarrow sees it, as JSON: per column the Arrow type, the
physical and logical type, the codec and encodings of every chunk and whether it has a
dictionary page, statistics, and all values
(floats as hexadecimal text so that NaN and infinities survive).

usage: pyarrow_describe.py <file>
"""
import json
import sys

import pyarrow as pa
import pyarrow.parquet as pq

f = pq.ParquetFile(sys.argv[1])
meta = f.metadata
table = f.read()
out = {"rows": meta.num_rows, "row_groups": [meta.row_group(g).num_rows for g in range(meta.num_row_groups)],
       "key_value_metadata": meta.metadata is not None and len(meta.metadata) > 0, "columns": []}
for i, field in enumerate(table.schema):
    col = meta.schema.column(i)
    chunks = [meta.row_group(g).column(i) for g in range(meta.num_row_groups)]
    if pa.types.is_timestamp(field.type):
        values = table.column(i).cast(pa.int64()).to_pylist()
    elif pa.types.is_floating(field.type):
        values = [None if v is None else float(v).hex() for v in table.column(i).to_pylist()]
    else:
        values = table.column(i).to_pylist()
    out["columns"].append({
        "name": field.name,
        "arrow": str(field.type),
        "nullable": field.nullable,
        "physical": col.physical_type,
        "logical": str(col.logical_type),
        "codecs": sorted({c.compression for c in chunks}),
        "encodings": sorted({e for c in chunks for e in c.encodings}),
        "dictionary_pages": [c.has_dictionary_page for c in chunks],
        "stats": [None if c.statistics is None else
                  [c.statistics.has_min_max, c.statistics.null_count, c.statistics.has_distinct_count]
                  for c in chunks],
        "values": values,
    })
print(json.dumps(out))
