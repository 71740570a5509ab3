#!/usr/bin/env bash
# mypy as CI runs it, with the mypy of the `lint` extra (pinned in pyproject.toml):
#   1. --strict on the package (the [tool.mypy] table of pyproject.toml);
#   2. the README's python examples, as modules (scripts/readme_examples.py);
#   3. the tests, with the relaxed rules below.
#
#   bash scripts/typecheck.sh            # PYTHON: the interpreter whose mypy runs (default python)
set -euo pipefail
cd "$(dirname "$0")/.."

PYTHON=${PYTHON:-python}
CACHE=${MYPY_CACHE_DIR:-.mypy_cache}
OUT=$(mktemp -d)
trap 'rm -rf "$OUT"' EXIT

# The tests: test functions and fixtures may go unannotated, and the codes below stay off. Tests
# index the Optional answers they assert on, feed wrong types on purpose (the bad-input tables),
# and build hostile collaborators by patching methods, dynamic bases and subclasses whose
# signatures differ. What is still checked: names, imports, call arity and keywords, the types
# of the annotated helpers.
TESTS_RELAXED=(
    --allow-untyped-defs --allow-incomplete-defs --allow-untyped-calls --allow-any-generics
    --no-warn-return-any --no-warn-unused-ignores
    --disable-error-code arg-type --disable-error-code index --disable-error-code union-attr
    --disable-error-code operator --disable-error-code attr-defined
    --disable-error-code method-assign --disable-error-code misc --disable-error-code valid-type
    --disable-error-code override --disable-error-code func-returns-value
    --disable-error-code comparison-overlap
)

echo "--- mypy --strict: the package"
"$PYTHON" -m mypy --cache-dir "$CACHE/package"
echo "--- mypy --strict: the README's python examples"
"$PYTHON" scripts/readme_examples.py "$OUT/readme" >/dev/null
"$PYTHON" -m mypy --cache-dir "$CACHE/package" --follow-imports=silent "$OUT"/readme/*.py
echo "--- mypy: the tests (relaxed)"
"$PYTHON" -m mypy --cache-dir "$CACHE/tests" "${TESTS_RELAXED[@]}" tests
