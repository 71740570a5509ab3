#!/usr/bin/env bash
# Runs the programs of examples/ against a private redis-server: the producer publishes two
# synthetic cameras while each consumer reads them in turn. Fails when a program fails, prints a
# traceback, or a consumer gets fewer frames than it asked for.
#
#   scripts/run-examples.sh                  # with the python on PATH
#   PYTHON=.venv/bin/python scripts/run-examples.sh
#
# LUMO_EXAMPLE_SECONDS bounds each consumer (default 5); the server is the one that
# lumo_sdk.redis.server finds (the server extra's valkey-server, or $LUMO_REDIS_SERVER).
set -euo pipefail
cd "$(dirname "$0")/.."

PYTHON=${PYTHON:-python}
EACH=${LUMO_EXAMPLE_SECONDS:-5}
FRAMES=5  # each consumer's target: a few frames of a 15 fps producer
WORK=$(mktemp -d)
SERVER_PID=""
PRODUCER_PID=""

stop() {
    local pid
    for pid in "$PRODUCER_PID" "$SERVER_PID"; do
        if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
            kill -TERM "$pid" 2>/dev/null || true
            wait "$pid" 2>/dev/null || true
        fi
    done
    rm -rf "$WORK"
}
trap stop EXIT
trap 'exit 130' INT TERM

# The server: started by lumo_sdk's own helper, its URL written to a file, stopped on SIGTERM.
"$PYTHON" - "$WORK/url" <<'PY' &
import os
import signal
import sys

from lumo_sdk.redis.server import EmbeddedRedis


def leave(signum, frame):
    raise SystemExit(0)  # leaves the with block, which stops the server


signal.signal(signal.SIGTERM, leave)
signal.signal(signal.SIGINT, leave)
with EmbeddedRedis() as server:
    with open(sys.argv[1] + ".tmp", "w") as f:
        f.write(server.url)
    os.replace(sys.argv[1] + ".tmp", sys.argv[1])  # whole, never half written
    while True:
        signal.pause()
PY
SERVER_PID=$!
for _ in $(seq 200); do
    [ -s "$WORK/url" ] && break
    kill -0 "$SERVER_PID" 2>/dev/null || { echo "run-examples: the server did not start" >&2; exit 1; }
    sleep 0.1
done
[ -s "$WORK/url" ] || { echo "run-examples: the server did not start within 20 s" >&2; exit 1; }
LUMO_REDIS_URL=$(cat "$WORK/url")
export LUMO_REDIS_URL
echo "run-examples: server at $LUMO_REDIS_URL"

# run NAME ARGS...: one example; its output is shown, and a traceback in it fails the run.
run() {
    local name=$1 status=0
    shift
    echo "--- $name $*"
    "$PYTHON" "examples/$name.py" "$@" >"$WORK/$name.out" 2>&1 || status=$?
    tail -n 5 "$WORK/$name.out"
    if [ "$status" -ne 0 ] || grep -q '^Traceback' "$WORK/$name.out"; then
        echo "run-examples: $name failed (exit status $status)" >&2
        cat "$WORK/$name.out" >&2
        exit 1
    fi
}

"$PYTHON" examples/producer.py --src-id cam-1 --src-id cam-2 --fps 15 --seconds 600 \
    >"$WORK/producer.out" 2>&1 &
PRODUCER_PID=$!

run consumer --src-id cam-1 --seconds "$EACH" --frames "$FRAMES"
run many_streams --src-id cam-1 --src-id cam-2 --seconds "$EACH" --frames "$FRAMES"
run asyncio_consumer --src-id cam-1 --src-id cam-2 --seconds "$EACH" --frames "$FRAMES"

# the producer ran all along: stopped by SIGTERM, it exits with 130 and no traceback
kill -TERM "$PRODUCER_PID"
status=0
wait "$PRODUCER_PID" || status=$?
PRODUCER_PID=""
if [ "$status" -ne 130 ] || grep -q '^Traceback' "$WORK/producer.out"; then
    echo "run-examples: the producer failed (exit status $status)" >&2
    cat "$WORK/producer.out" >&2
    exit 1
fi
run producer --src-id cam-3 --frames 3
echo "run-examples: all examples ran"
