#!/usr/bin/env bash
# scripts/run-local --web as a new user runs it, in a folder of its own and on free ports: the
# built front end is served beside the engine, the engine allows that origin, and in headless
# Chromium a new account lands on the simulations overview with the sample runner listed and
# the event socket connected. The server answers only what it serves: a path that leaves the
# export, a malformed path and a POST are refused, and any other path is the document.
#   run_local_web_test.sh REPO BUILD PYTHON EXPORT
set -euo pipefail
repo="$1"
build="$2"
python="$3"
export_dir="$4"
work="$(mktemp -d)"
script_pid=""
cleanup() {
  if [[ -n "$script_pid" ]]; then kill -TERM "$script_pid" 2>/dev/null || true; wait "$script_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
polls=$((600 * ${QV_E2E_TIME_SCALE:-1}))
free_port() { "$python" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
port="$(free_port)"
web_port="$(free_port)"

fail() {
  echo "FAIL: $*" >&2
  echo "--- run-local output" >&2
  cat "$work/out" >&2 || true
  echo "--- front-end server log" >&2
  cat "$work/local/logs/web.log" >&2 2>/dev/null || true
  if [[ -n "${QV_KEEP_SCREENSHOTS:-}" ]]; then
    for shot in "$work"/*.png; do [[ -e "$shot" ]] && cp "$shot" "$QV_KEEP_SCREENSHOTS/run-local-web-$(basename "$shot")"; done
  fi
  exit 1
}

[[ -s "$export_dir/index.html" ]] || fail "no front-end export at $export_dir"
chromium="${QV_CHROMIUM:-/usr/bin/chromium}"
[[ -x "$chromium" ]] || fail "$chromium is missing: run scripts/setup"

: >"$work/out"
QV_LOCAL_DIR="$work/local" QV_PORT="$port" QV_BUILD_DIR="$build" QV_FRONT_END_DIST="$export_dir" \
  "$python" "$repo/testing/e2e/tests/support/terminal.py" "$work/out" "$repo/scripts/run-local" "--web=$web_port" &
script_pid=$!
up=0
for _ in $(seq "$polls"); do
  grep -q "Press Ctrl+C" "$work/out" && { up=1; break; }
  kill -0 "$script_pid" 2>/dev/null || fail "run-local ended early"
  sleep 0.1
done
(( up )) || fail "run-local did not come up"
origin="http://127.0.0.1:$web_port"
grep -q "web front end: $origin " "$work/out" || fail "the front end's address is not printed"
grep -q "\"$origin\"" "$work/local/programdata/QuarVelline/config.yaml" || fail "the engine does not allow $origin"

# The document carries the page's settings before its scripts; the export's files are served.
page="$(curl -s "$origin/simulations/some-runner/run/some-run")"
[[ "$page" == *'__QUARVELLINE_IDENTITY__'* && "$page" == *'<div id="root">'* ]] || fail "a deep path does not get the document: $page"
[[ "$page" == *"\"userPoolClientId\":\"local-app\""* ]] || fail "the document does not name the stand-in's app client"
script="$(sed -n 's/.*src="\(\/assets\/[^"]*\.js\)".*/\1/p' <<<"$page" | head -n1)"
[[ -n "$script" ]] || fail "the document names no script"
[[ "$(curl -s -o /dev/null -w '%{http_code} %{content_type}' "$origin$script")" == "200 text/javascript"* ]] || fail "the script $script is not served"
# What it refuses, and what it does not give away.
[[ "$(curl -s -o /dev/null -w '%{http_code}' -X POST "$origin/")" == 405 ]] || fail "a POST is answered"
[[ "$(curl -s -o /dev/null -w '%{http_code}' "$origin/%E0%A4%A")" == 400 ]] || fail "a malformed path is not refused"
[[ "$(curl -s -o /dev/null -w '%{http_code}' "$origin/%00")" == 400 ]] || fail "a path with a NUL byte is not refused"
escaped="$(curl -s --path-as-is "$origin/../../../../../../etc/passwd")"
[[ "$escaped" != *'root:'* ]] || fail "a path out of the export is served"
escaped="$(curl -s "$origin/%2e%2e/%2e%2e/%2e%2e/%2e%2e/etc/passwd")"
[[ "$escaped" != *'root:'* ]] || fail "an encoded path out of the export is served"

# As a new user: an account, then the overview.
pool_endpoint="$(sed -n 's/^USER_POOL_ENDPOINT=//p' "$work/local/identity.env")"
runner_name="$("$python" -c 'import json, sys; print(json.load(open(sys.argv[1]))["name"])' "$work/local/sample-runner.json")"
"$python" - "$work/settings.json" <<PY
import json, sys
json.dump({"origin": "$origin", "poolEndpoint": "$pool_endpoint", "chromium": "$chromium", "runnerName": """$runner_name""",
           "screenshot": "$work/overview.png"}, open(sys.argv[1], "w"))
PY
out="$(cd "$repo/testing/e2e/tests/browser" && node run_local_web.mjs "$work/settings.json")" || fail "the driver broke: $out"
echo "$out"
for name in 'create an account on the served front end' 'see the simulations overview with the sample runner'; do
  grep -q "{\"case\":\"$name\",\"passed\":true" <<<"$out" || fail "case '$name' did not pass: $out"
done
if [[ -n "${QV_KEEP_SCREENSHOTS:-}" ]]; then cp "$work/overview.png" "$QV_KEEP_SCREENSHOTS/run-local-web-overview.png"; fi

kill -TERM "$script_pid"
status=0
wait "$script_pid" || status=$?
script_pid=""
[[ $status -eq 0 ]] || fail "run-local ended with status $status after Ctrl+C"
curl -s -o /dev/null --max-time 2 "$origin/" && fail "the front end is still served after run-local stopped"
echo "run-local --web: ok"
