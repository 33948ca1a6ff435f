#!/usr/bin/env python3
"""What a clean release build of the tree costs, unit by unit.

Configures a fresh build folder with the release preset, ccache off and record_unit.py as
the compiler launcher, builds everything, and then reports:

  units          compiled translation units (object files)
  cpu_s          user + system CPU seconds of all compiles (from each compile's rusage)
  wall_s         the compiles' wall seconds, summed (a compile waiting for a busy core counts)
  ninja_s        the sum of end - start over the object files in .ninja_log (the same as
                 wall_s, plus the launcher, plus any wait for a compile slot when --slots)
  asio_units     units whose dependencies (ninja -t deps) include a boost/asio header
  pp_lines_mean  lines of preprocessed source per unit, the mean (each unit's command from
                 compile_commands.json, run with -E)
  ref_cpu_s      CPU seconds of one compile of reference.cpp (the median of several, some
                 before and some after the build), the reference measured in the same run
  ratio          cpu_s / ref_cpu_s: the build's cost in reference compiles, the figure to
                 compare between runs on a machine whose load differs

The last line holds these as key=value. The folder keeps units.tsv (one line per unit: object,
CPU seconds, wall seconds, preprocessed lines, whether Asio reaches it) for a closer look.

    bench/build/measure.py [--jobs N] [--slots] [--source DIR] BUILD_DIR
    bench/build/measure.py --analyse BUILD_DIR     # figures of a folder it built before

--slots puts each compile behind qv-cc-slot (the machine-wide compile slots) so that a
measurement on a shared machine does not add compilers beyond its limit; the CPU figures do
not count the wait, the ninja_s figure does.
"""
import argparse
import concurrent.futures
import json
import os
import pathlib
import shlex
import statistics
import subprocess
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
RECORDER = HERE / "record_unit.py"
REFERENCE = HERE / "reference.cpp"
RECORD_NAME = "unit_costs.tsv"
REFERENCE_RUNS = 3  # before the build, and as many after it


def fail(message):
    print(f"measure.py: {message}", file=sys.stderr)
    sys.exit(1)


def run(cmd, **kw):
    result = subprocess.run(cmd, **kw)
    if result.returncode != 0:
        fail(f"{shlex.join(str(c) for c in cmd)} exited with {result.returncode}")
    return result


def reference_cost(build, flags):
    """CPU seconds of one compile of reference.cpp with the tree's own compiler and flags."""
    out = build / "reference.o"
    cmd = [str(RECORDER), *flags, "-c", str(REFERENCE), "-o", str(out)]
    record = build / "reference.tsv"
    run(cmd, env={**os.environ, "QV_BUILD_RECORD": str(record)})
    last = record.read_text().splitlines()[-1].split("\t")
    return float(last[2]) + float(last[3])


def compiler_args(command):
    """A unit's command without any launcher in front of the compiler."""
    args = shlex.split(command)
    while args and (args[0].endswith(".py") or os.path.basename(args[0]) in ("ccache", "qv-cc-slot")):
        args = args[1:]
    return args


def reference_flags(commands):
    """Compiler, standard, optimisation, code and defines of the first C++ unit of the tree."""
    for entry in commands:
        if entry["file"].endswith(".cpp"):
            args = compiler_args(entry["command"])
            keep = [args[0]]
            for a in args[1:]:
                # Warnings are left out: Asio's headers trip some that our own units silence.
                if a.startswith(("-std=", "-O", "-f", "-D", "-g")) or a == "-pthread":
                    keep.append(a)
            return keep
    fail("compile_commands.json names no C++ unit")


def ninja_times(build):
    """Object file -> end - start seconds, from .ninja_log (the last entry of each output)."""
    times = {}
    for line in (build / ".ninja_log").read_text().splitlines():
        if line.startswith("#"):
            continue
        parts = line.split("\t")
        if len(parts) >= 4 and parts[3].endswith(".o"):
            times[parts[3]] = (int(parts[1]) - int(parts[0])) / 1000.0
    return times


def asio_objects(build):
    """Object files whose recorded dependencies include a boost/asio header."""
    text = run(["ninja", "-C", str(build), "-t", "deps"], capture_output=True, text=True).stdout
    reached, current = set(), None
    for line in text.splitlines():
        if line and not line[0].isspace():
            current = line.split(":", 1)[0]
        elif current and "boost/asio" in line:
            reached.add(current)
    return reached


def preprocessed_lines(entry):
    args = compiler_args(entry["command"])
    cleaned, skip = [], False
    for a in args:
        if skip:
            skip = False
            continue
        if a in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
            continue
        if a in ("-MD", "-MMD", "-c"):
            continue
        cleaned.append(a)
    cleaned += ["-E", "-o", "-"]
    result = subprocess.run(cleaned, cwd=entry["directory"], capture_output=True)
    if result.returncode != 0:
        return entry["output"], None
    return entry["output"], result.stdout.count(b"\n")


def analyse(build, jobs, ref_cpu_s):
    build = build.resolve()
    commands = json.loads((build / "compile_commands.json").read_text())
    for entry in commands:
        if "output" not in entry:
            args = shlex.split(entry["command"])
            entry["output"] = args[args.index("-o") + 1]
    costs = {}
    record = build / RECORD_NAME
    if record.exists():
        for line in record.read_text().splitlines():
            obj, wall, user, system = line.split("\t")
            costs[obj] = (float(user) + float(system), float(wall))
    ninja = ninja_times(build)
    asio = asio_objects(build)
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        lines = dict(pool.map(preprocessed_lines, commands))
    missing = [o for o, n in lines.items() if n is None]
    if missing:
        print(f"could not preprocess {len(missing)} units, e.g. {missing[0]}", file=sys.stderr)
    counted = [n for n in lines.values() if n is not None]

    with open(build / "units.tsv", "w") as f:
        f.write("object\tcpu_s\twall_s\tpp_lines\tasio\n")
        for obj in sorted(lines):
            cpu, wall = costs.get(obj, (float("nan"), float("nan")))
            f.write(f"{obj}\t{cpu:.3f}\t{wall:.3f}\t{lines[obj]}\t{int(obj in asio)}\n")
    heaviest = sorted(costs.items(), key=lambda kv: -kv[1][0])[:10]
    if heaviest:
        print("heaviest units (CPU seconds):")
        for obj, (cpu, _) in heaviest:
            print(f"  {cpu:7.1f}  {obj}")

    cpu_s = sum(c for c, _ in costs.values())
    figures = {
        "units": len(commands),
        "cpu_s": f"{cpu_s:.1f}",
        "asio_units": len(asio & set(lines)),
        "pp_lines_mean": f"{statistics.mean(counted):.0f}" if counted else "nan",
        "wall_s": f"{sum(w for _, w in costs.values()):.1f}",
        "ninja_s": f"{sum(ninja.get(o, 0.0) for o in lines):.1f}",
    }
    if ref_cpu_s is not None:
        figures["ref_cpu_s"] = f"{ref_cpu_s:.2f}"
        figures["ratio"] = f"{cpu_s / ref_cpu_s:.1f}"
    figures["load"] = f"{os.getloadavg()[0]:.1f}"
    print(" ".join(f"{k}={v}" for k, v in figures.items()))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("build", type=pathlib.Path)
    parser.add_argument("--source", type=pathlib.Path, default=HERE.parent.parent)
    parser.add_argument("--jobs", type=int, default=os.cpu_count())
    parser.add_argument("--slots", action="store_true")
    parser.add_argument("--analyse", action="store_true")
    a = parser.parse_args()
    if a.analyse:
        analyse(a.build, a.jobs, None)
        return
    if a.build.exists():
        fail(f"{a.build} exists; a clean build needs a folder of its own")
    env = {k: v for k, v in os.environ.items() if k not in ("CMAKE_CXX_COMPILER_LAUNCHER", "CMAKE_C_COMPILER_LAUNCHER")}
    env["CCACHE_DISABLE"] = "1"
    launcher = f"qv-cc-slot;{RECORDER}" if a.slots else str(RECORDER)
    build = a.build.resolve()
    run(["cmake", "--preset", "release", "-S", str(a.source), "-B", str(build),
         f"-DCMAKE_CXX_COMPILER_LAUNCHER={launcher}", f"-DCMAKE_C_COMPILER_LAUNCHER={launcher}"],
        cwd=a.source, env=env, stdout=subprocess.DEVNULL)
    flags = reference_flags(json.loads((build / "compile_commands.json").read_text()))
    refs = [reference_cost(build, flags) for _ in range(REFERENCE_RUNS)]
    env["QV_BUILD_RECORD"] = str(build / RECORD_NAME)
    start = time.monotonic()
    load_before = os.getloadavg()[0]
    run(["cmake", "--build", str(build), "-j", str(a.jobs)], env=env, stdout=subprocess.DEVNULL)
    print(f"built in {time.monotonic() - start:.0f} s with -j{a.jobs}; load {load_before:.1f} before, "
          f"{os.getloadavg()[0]:.1f} after")
    refs += [reference_cost(build, flags) for _ in range(REFERENCE_RUNS)]
    analyse(build, a.jobs, statistics.median(refs))


if __name__ == "__main__":
    main()
