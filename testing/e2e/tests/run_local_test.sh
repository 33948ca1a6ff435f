#!/usr/bin/env bash
# scripts/run-local as a new user runs it, on a terminal of its own, in a folder of its own and on
# a free port: it comes up, its printed token opens the API, its printed curl line starts the
# sample backtest, the backtest ends with its records stored, Ctrl+C stops the engine in order
# with status 0, and a second start keeps the generated months and finds the sample runner and
# its run again.
set -euo pipefail
repo="$1"
build="$2"
python="$3"
work="$(mktemp -d)"
script_pid=""
cleanup() {
  if [[ -n "$script_pid" ]]; then kill -TERM "$script_pid" 2>/dev/null || true; wait "$script_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
# Bounds on waits (never timing checks), scaled for slower sanitizer builds as in the suite.
polls=$((600 * ${QV_E2E_TIME_SCALE:-1}))
port="$("$python" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"

fail() {
  echo "FAIL: $*" >&2
  echo "--- run-local output" >&2
  cat "$work/out" >&2 || true
  echo "--- engine log" >&2
  cat "$work"/local/logs/* >&2 2>/dev/null || true
  exit 1
}

start() {
  : >"$work/out"
  QV_LOCAL_DIR="$work/local" QV_PORT="$port" QV_BUILD_DIR="$build" \
    "$python" "$repo/testing/e2e/tests/support/terminal.py" "$work/out" "$repo/scripts/run-local" &
  script_pid=$!
  for _ in $(seq "$polls"); do
    grep -q "Press Ctrl+C" "$work/out" && return 0
    kill -0 "$script_pid" 2>/dev/null || fail "run-local ended early"
    sleep 0.1
  done
  fail "run-local did not come up"
}

stop() {
  # Ctrl+C on the script's terminal (the terminal helper presses it when told by SIGTERM).
  kill -TERM "$script_pid"
  local status=0
  wait "$script_pid" || status=$?
  script_pid=""
  [[ $status -eq 0 ]] || fail "run-local ended with status $status after Ctrl+C"
  grep -q "run-local: stopping the engine" "$work/out" || fail "run-local did not stop the engine on Ctrl+C"
  grep -q '"Stopped"\|Stopped' "$work"/local/logs/quarvelline* || fail "the engine log has no Stopped line"
}

start
base="http://127.0.0.1:$port/v1"
grep -q "address:      $base" "$work/out" || fail "the address is not printed"
token="$(sed -n 's/^  access token: //p' "$work/out")"
[[ -n "$token" ]] || fail "no access token printed"
[[ "$(curl -s -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $token" "$base/info")" == 200 ]] ||
  fail "the printed token does not open /v1/info"
[[ "$(curl -s -o /dev/null -w '%{http_code}' "$base/info")" == 401 ]] || fail "/v1/info answers without a token"
grep -q '^WRITTEN=12$' "$work/local/sample.env" || fail "the first start did not write twelve months"

start_line="$(grep '^curl .*/operate$' "$work/out" || true)"
[[ -n "$start_line" ]] || fail "no curl line that starts the sample backtest was printed"
runner_id="$(cat "$work/local/sample-runner.id")"
started="$(bash -c "$start_line")"
grep -q '"message":"Simulation started"' <<<"$started" || fail "the printed curl line did not start the backtest: $started"
run_id="$(sed -n 's/.*"context":"\([0-9a-f-]*\)".*/\1/p' <<<"$started")"
[[ -n "$run_id" ]] || fail "the start answer names no run: $started"
# The backtest ends: the runner is ready again and the run's records are stored.
done=0
for _ in $(seq "$polls"); do
  runner="$(curl -s -H "Authorization: Bearer $token" "$base/runner/$runner_id")"
  if [[ "$runner" == *'"status":"ready"'* && -s "$work/local/storage/runners/$runner_id/$run_id/info.json" ]]; then
    done=1
    break
  fi
  sleep 0.1
done
(( done )) || fail "the sample backtest did not end: $runner"
[[ -s "$work/local/storage/runners/$runner_id/$run_id/results.json" ]] || fail "the sample backtest stored no results"
grep -q '"type": "completed"' "$work/local/storage/runners/$runner_id/$run_id/info.json" ||
  fail "the sample backtest did not complete: $(cat "$work/local/storage/runners/$runner_id/$run_id/info.json")"
# The sample looks like a backtest over a real market: the generated walk has no trend and
# moves about 0.05 % a minute, and the strategy neither wipes the account out nor multiplies it.
"$python" - "$work/local/data" "$work/local/storage/runners/$runner_id/$run_id/results.json" <<'PY' ||
import glob, json, math, sys
import pyarrow.parquet as pq
files = sorted(glob.glob(sys.argv[1] + "/**/1h/*.parquet", recursive=True))
closes = [c for f in files for c in pq.read_table(f, columns=["close"])["close"].to_pylist()]
steps = [math.log(b / a) for a, b in zip(closes, closes[1:])]
mean = sum(steps) / len(steps)
sd = math.sqrt(sum((x - mean) ** 2 for x in steps) / len(steps))
lag1 = sum((x - mean) * (y - mean) for x, y in zip(steps, steps[1:])) / (len(steps) * sd * sd)
per_minute = sd / math.sqrt(60)
assert len(closes) == 8784, len(closes)
assert 0.0004 < per_minute < 0.0006, per_minute
assert abs(lag1) < 0.05, lag1
assert 0.5 < closes[-1] / closes[0] < 2, (closes[0], closes[-1])
results = json.load(open(sys.argv[2]))
for name, algorithm in results["algorithms"].items():
    change = algorithm["net_worth"]["return_percent"]
    assert -90 < change < 100, (name, change)
PY
  fail "the sample market or its result does not look like a real one"
# The printed line that reads its runs shows it with its results.
runs_line="$(sed -n 's/^Then read its runs:  //p' "$work/out")"
[[ -n "$runs_line" ]] || fail "no curl line that reads the runs was printed"
runs="$(bash -c "$runs_line")"
[[ "$runs" == *"\"id\":\"$run_id\""*'"results":{'* ]] || fail "the printed runs line does not show the run with results: $runs"
stop

# Again: the months are kept, the runner is found, the new token works.
start
grep -q '^WRITTEN=0$' "$work/local/sample.env" || fail "the second start wrote the months again"
token="$(sed -n 's/^  access token: //p' "$work/out")"
[[ "$(curl -s -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $token" "$base/info")" == 200 ]] ||
  fail "the second start's token does not open /v1/info"
[[ "$(cat "$work/local/sample-runner.id")" == "$runner_id" ]] || fail "the second start made another sample runner"
runner="$(curl -s -H "Authorization: Bearer $token" "$base/runner/$runner_id")"
[[ "$runner" == *'"status":"ready"'* ]] || fail "the sample runner is not found ready again: $runner"
[[ -s "$work/local/storage/runners/$runner_id/$run_id/results.json" ]] || fail "the run of the first start is gone"
runs="$(curl -s -H "Authorization: Bearer $token" "$base/runner/$runner_id/run")"
[[ "$runs" == *"\"id\":\"$run_id\""*'"results":{'* ]] || fail "the run of the first start is not listed: $runs"
stop
echo "run-local: ok"
