"""Compares the recordings of a run brought back after a kill with those of the same set-up run
to its end, cut at the step the recovered run says it covers, as a user's own tools would read
them (pyarrow).

Arguments: the uninterrupted run's folder, the recovered run's folder, the steps the recovered
run covers. The cut of a recording: a broker timeline (<instance>.parquet, one row a step) keeps
its first rows, one a step; every other recording keeps the rows stamped at or before the time
of the last step kept (a received feed by its "open_time"). A recording whose cut keeps no row
must be absent. Rows must agree value for value (NaN with NaN, -0.0 apart from 0.0), except the
order ids, which come from each run's own seed: they are compared as the pattern of which rows
name the same order (an id becomes the place of its first use in the instance's journals).

Prints one JSON object: {"files": [names compared], "problems": [texts]}.
"""
import json
import os
import sys

import pyarrow as pa
import pyarrow.compute as pc
import pyarrow.parquet as pq

ID_COLUMNS = ("order_id", "parent_id", "oco_group")


def recordings(folder):
    out = {}
    for dirpath, _dirs, files in os.walk(folder):
        for name in files:
            if name.endswith(".parquet") and not name.startswith("."):
                path = os.path.join(dirpath, name)
                out[os.path.relpath(path, folder)] = path
    return out


def is_timeline(name):
    return "/" not in name and name.count(".") == 1


def instance_of(name):
    return os.path.basename(name).split(".")[0]


def millis(column):
    return pc.cast(column, pa.int64())


def cut_table(path, name, steps, last_time):
    table = pq.read_table(path)
    if is_timeline(name):
        return table.slice(0, steps)
    if last_time is None:
        return table.slice(0, 0)
    column = "open_time" if name.startswith("feed/") else "timestamp"
    return table.filter(pc.less_equal(millis(table[column]), last_time))


def bits(column):
    """A column as compared: floats by their bits (NaN equals NaN, -0.0 differs from 0.0)."""
    column = column.combine_chunks() if isinstance(column, pa.ChunkedArray) else column
    if pa.types.is_floating(column.type):
        return column.view(pa.int64())
    return column


def id_pattern(tables):
    """The ids of an instance's journals as the place of their first use, journal after journal."""
    seen = [bits(t[c]) for t in tables for c in ID_COLUMNS if c in t.column_names]
    if not seen:
        return None
    return pc.unique(pa.concat_arrays([a.cast(pa.string()) for a in seen]).drop_null())


def compare(name, want, got, ids_want, ids_got):
    if got.column_names != want.column_names:
        return f"{name}: columns {got.column_names}, want {want.column_names}"
    if got.num_rows != want.num_rows:
        return f"{name}: {got.num_rows} rows, want {want.num_rows}"
    for column in want.column_names:
        a, b = bits(want[column]), bits(got[column])
        if column in ID_COLUMNS:
            a, b = pc.index_in(a, value_set=ids_want), pc.index_in(b, value_set=ids_got)
        if not a.equals(b):
            differ = pc.invert(pc.fill_null(pc.equal(a, b), False))
            first = pc.index(differ, True).as_py()
            return f"{name}: column {column} row {first} is {b[first]}, want {a[first]}"
    return None


def main(reference, recovered, steps):
    steps = int(steps)
    refs, recs = recordings(reference), recordings(recovered)
    problems, compared = [], []
    timelines = [n for n in refs if is_timeline(n)]
    last_time = None
    if not timelines:
        problems.append("the uninterrupted run has no broker timeline")
    else:
        times = millis(pq.read_table(refs[timelines[0]], columns=["timestamp"])["timestamp"])
        if steps > len(times):
            problems.append(f"the recovered run covers {steps} steps, the uninterrupted one {len(times)}")
        elif steps > 0:
            last_time = times[steps - 1].as_py()
    by_instance = {}
    for name in sorted(refs):
        by_instance.setdefault(instance_of(name), []).append(name)
    for instance, names in sorted(by_instance.items()):
        wants = {n: cut_table(refs[n], n, steps, last_time) for n in names}
        gots = {n: pq.read_table(recs[n]) for n in names if n in recs}
        journals = [n for n in names if not is_timeline(n)]
        ids_want = id_pattern([wants[n] for n in journals])
        ids_got = id_pattern([gots[n] for n in journals if n in gots])
        for name in names:
            want = wants[name]
            if want.num_rows == 0:
                if name in recs:
                    problems.append(f"{name} holds rows after the cut, where the uninterrupted run holds none by then")
                continue
            if name not in recs:
                problems.append(f"{name} is missing: the uninterrupted run holds {want.num_rows} rows by then")
                continue
            compared.append(name)
            if problem := compare(name, want, gots[name], ids_want, ids_got):
                problems.append(problem)
    for name in recs:
        if name not in refs:
            problems.append(f"{name} is a recording the uninterrupted run never made")
    json.dump({"files": compared, "problems": problems}, sys.stdout, default=str)


if __name__ == "__main__":
    main(*sys.argv[1:4])
