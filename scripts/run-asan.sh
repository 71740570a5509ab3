#!/usr/bin/env bash
# Build the frame reader with AddressSanitizer and UndefinedBehaviorSanitizer into a venv of its own and run
# the reader's tests, the differential test and those of the store client's and the cache's native helpers
# with the sanitizer runtime preloaded into the interpreter.
# Exits non-zero when the build fails, a test fails, or any sanitizer report appears in the output.
#
#   bash scripts/run-asan.sh                    # the native code's tests
#   bash scripts/run-asan.sh tests/test_x.py    # other test paths instead
#
# Environment: ASAN_VENV (default: $TMPDIR/lumo-asan-venv), ASAN_PYTHON (interpreter used to make the venv),
# ASAN_REUSE=1 keeps an existing venv and only rebuilds the extension.
set -euo pipefail
cd "$(dirname "$0")/.."

# shellcheck source=scripts/common.sh
. scripts/common.sh

PY=${ASAN_PYTHON:-$(find_python 3.9 || command -v python3)}
VENV=${ASAN_VENV:-${TMPDIR:-/tmp}/lumo-asan-venv}
BUILD_DIR=${ASAN_BUILD_DIR:-$VENV/build}

LIBASAN=$(gcc -print-file-name=libasan.so)
LIBUBSAN=$(gcc -print-file-name=libubsan.so)
for lib in "$LIBASAN" "$LIBUBSAN"; do
    if [ ! -e "$lib" ]; then
        echo "run-asan: sanitizer runtime $lib not found (install gcc's libasan/libubsan)" >&2
        exit 2
    fi
done

fresh_venv "$PY" "$VENV" "${ASAN_REUSE:-0}"

echo "--- building the extension with LUMO_SANITIZE=ON (build dir $BUILD_DIR)"
LUMO_SANITIZE=ON install_project "$VENV" test,png \
    --config-settings=build-dir="$BUILD_DIR" --config-settings=cmake.build-type=Debug

# The installed module must be the sanitized build: it links against libasan.
SO=$("$VENV/bin/python" - <<'PY'
import importlib.util
spec = importlib.util.find_spec("lumo_sdk.redis.frame_reader")
print(spec.origin if spec else "")
PY
)
if [ -z "$SO" ] || ! ldd "$SO" | grep -q libasan; then
    echo "run-asan: installed frame_reader ($SO) is not linked against libasan" >&2
    exit 2
fi
echo "--- sanitized module: $SO"

if [ $# -gt 0 ]; then
    TESTS=("$@")
else
    shopt -s nullglob
    TESTS=(tests/test_reader*.py tests/test_differential.py tests/test_payload_parse.py
        tests/test_direct_get.py tests/test_cache_memory_read.py tests/test_client_cache.py
        tests/test_jpeg_codec.py)
    shopt -u nullglob
fi
if [ ${#TESTS[@]} -eq 0 ]; then
    echo "run-asan: no test files to run" >&2
    exit 2
fi

# redis-server processes started by the tests must not inherit the preloaded runtime.
SHIM_DIR=$(mktemp -d)
LOG=$(mktemp)
# Reports go to files as well: pytest captures the test's stderr, and a halting sanitizer ends the
# process before pytest could show what it captured.
REPORTS=$(mktemp -d)
trap 'rm -rf "$SHIM_DIR" "$LOG" "$REPORTS"' EXIT
# The same server the tests would find (environment, PATH, then the server extra).
REAL_REDIS=$("$VENV/bin/python" -c 'from lumo_sdk.redis.server import find_redis_server as f; print(f())' \
    2>/dev/null || true)
if [ -n "$REAL_REDIS" ]; then
    cat >"$SHIM_DIR/redis-server" <<SH
#!/bin/sh
unset LD_PRELOAD ASAN_OPTIONS UBSAN_OPTIONS PYTHONMALLOC
exec "$REAL_REDIS" "\$@"
SH
    chmod +x "$SHIM_DIR/redis-server"
    export LUMO_REDIS_SERVER="$SHIM_DIR/redis-server"
fi

echo "--- running ${TESTS[*]} under ASan + UBSan"
set +e
env \
    LD_PRELOAD="$LIBASAN $LIBUBSAN" \
    PYTHONMALLOC=malloc \
    ASAN_OPTIONS="detect_leaks=0:abort_on_error=0:halt_on_error=1:exitcode=86:log_path=$REPORTS/asan" \
    UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:exitcode=87:log_path=$REPORTS/ubsan" \
    LUMO_HYPOTHESIS_PROFILE="${LUMO_HYPOTHESIS_PROFILE:-sanitizer}" \
    "$VENV/bin/python" -m pytest -q -p no:cacheprovider "${TESTS[@]}" 2>&1 | tee "$LOG"
rc=${PIPESTATUS[0]}
set -e

PATTERN='ERROR: AddressSanitizer|runtime error:|SUMMARY: (Address|UndefinedBehavior)Sanitizer'
found=0
for report in "$REPORTS"/*; do
    [ -e "$report" ] || continue
    echo "=== sanitizer report $(basename "$report")" >&2
    cat "$report" >&2
    found=1
done
if [ "$found" = 1 ] || grep -Eq "$PATTERN" "$LOG"; then
    echo "run-asan: sanitizer report found (see above)" >&2
    exit 1
fi
if [ "$rc" -ne 0 ]; then
    echo "run-asan: tests failed under the sanitizers (exit $rc)" >&2
    exit "$rc"
fi
echo "run-asan: no sanitizer reports"
