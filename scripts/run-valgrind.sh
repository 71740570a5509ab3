#!/usr/bin/env bash
# Run the reader's tests (and the differential test) under valgrind memcheck, against a debug build of the
# extension installed into a venv of its own. Exits non-zero on any memcheck error not covered by
# scripts/valgrind-python.supp. Slow (tens of minutes); not part of CI.
#
#   bash scripts/run-valgrind.sh                    # reader tests + differential test
#   bash scripts/run-valgrind.sh tests/test_x.py    # other test paths instead
#
# Environment: VALGRIND_VENV (default: $TMPDIR/lumo-valgrind-venv), VALGRIND_PYTHON, VALGRIND_REUSE=1,
# VALGRIND_LEAKS=1 also reports definite leaks as errors.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

command -v valgrind >/dev/null || { echo "run-valgrind: valgrind not found (apt-get install valgrind)" >&2; exit 2; }

# shellcheck source=scripts/common.sh
. scripts/common.sh

PY=${VALGRIND_PYTHON:-$(find_python 3.9 || command -v python3)}
VENV=${VALGRIND_VENV:-${TMPDIR:-/tmp}/lumo-valgrind-venv}
BUILD_DIR=${VALGRIND_BUILD_DIR:-$VENV/build}

fresh_venv "$PY" "$VENV" "${VALGRIND_REUSE:-0}"

echo "--- building the extension with debug info (build dir $BUILD_DIR)"
LUMO_SANITIZE=OFF install_project "$VENV" test,png \
    --config-settings=build-dir="$BUILD_DIR" --config-settings=cmake.build-type=RelWithDebInfo

if [ $# -gt 0 ]; then
    TESTS=("$@")
else
    shopt -s nullglob
    TESTS=(tests/test_reader*.py tests/test_differential.py)
    shopt -u nullglob
fi
[ ${#TESTS[@]} -gt 0 ] || { echo "run-valgrind: no test files to run" >&2; exit 2; }

LEAK_ARGS=(--leak-check=no)
if [ "${VALGRIND_LEAKS:-0}" = 1 ]; then
    LEAK_ARGS=(--leak-check=full --show-leak-kinds=definite --errors-for-leak-kinds=definite)
fi

LOG=$(mktemp)
trap 'rm -f "$LOG"' EXIT
echo "--- running ${TESTS[*]} under memcheck (log: stderr below)"
set +e
PYTHONMALLOC=malloc LUMO_HYPOTHESIS_PROFILE="${LUMO_HYPOTHESIS_PROFILE:-sanitizer}" \
    valgrind --tool=memcheck --error-exitcode=99 --trace-children=no \
    --suppressions="$ROOT/scripts/valgrind-python.supp" \
    --num-callers=30 --track-origins=yes "${LEAK_ARGS[@]}" \
    --log-file="$LOG" \
    "$VENV/bin/python" -m pytest -q -p no:cacheprovider "${TESTS[@]}"
rc=$?
set -e
grep -E 'ERROR SUMMARY|definitely lost|Invalid|uninitialised|Mismatched' "$LOG" | sort | uniq -c | head -n 50 || true
if [ "$rc" -eq 99 ]; then
    echo "run-valgrind: memcheck reported errors; full log follows" >&2
    cat "$LOG" >&2
    exit 1
fi
[ "$rc" -eq 0 ] || { echo "run-valgrind: tests failed (exit $rc)" >&2; exit "$rc"; }
echo "run-valgrind: no memcheck errors"
