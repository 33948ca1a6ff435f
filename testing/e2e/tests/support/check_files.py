"""Reads every stored record under the given folders from outside the engine, as a user's own
tools would: each Parquet file with pyarrow, each JSON record with Python's json module.

Prints one JSON object: {"parquet": {path: {"rows": n, "columns": [...]}}, "json": {path: value},
"temporary": [paths], "errors": {path: text}}. Temporary files (".<name>.tmp-...") are listed,
not read: a writer that died leaves them, and no reader takes them for a record.
"""
import json
import os
import sys

import pyarrow.parquet as pq


def refuse(constant):
    raise ValueError(f"{constant} is not JSON")


def main(folders):
    out = {"parquet": {}, "json": {}, "temporary": [], "errors": {}}
    for folder in folders:
        for dirpath, _dirs, files in os.walk(folder):
            for name in sorted(files):
                path = os.path.join(dirpath, name)
                if name.startswith(".") and ".tmp-" in name:
                    out["temporary"].append(path)
                    continue
                try:
                    if name.endswith(".parquet"):
                        table = pq.read_table(path)
                        out["parquet"][path] = {"rows": table.num_rows, "columns": table.column_names}
                    elif name.endswith(".json"):
                        with open(path, "rb") as f:
                            out["json"][path] = json.loads(f.read().decode("utf-8"), parse_constant=refuse)
                except Exception as e:  # every failure is a finding
                    out["errors"][path] = f"{type(e).__name__}: {e}"
    json.dump(out, sys.stdout, allow_nan=False, default=str)


if __name__ == "__main__":
    main(sys.argv[1:])
