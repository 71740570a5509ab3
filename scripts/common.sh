# Sourced by .ci/run and the scripts beside this one: the one place that finds an interpreter,
# makes a venv, builds this checkout into it, and hides commands from PATH.

LUMO_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# find_python X.Y: the newest pyenv interpreter of that version, else pythonX.Y on PATH, else
# fails.
find_python() {
    local want=$1 root found
    root=$(pyenv root 2>/dev/null || echo "$HOME/.pyenv")
    found=$(ls -d "$root"/versions/"$want".* 2>/dev/null | sort -V | tail -n 1 || true)
    if [ -n "$found" ] && [ -x "$found/bin/python" ]; then
        echo "$found/bin/python"
        return 0
    fi
    command -v "python$want" 2>/dev/null || return 1
}

# fresh_venv PYTHON VENV [REUSE]: a new venv with a current pip; with REUSE=1 an existing one is
# kept as it is.
fresh_venv() {
    local python=$1 venv=$2 reuse=${3:-0}
    if [ "$reuse" = 1 ] && [ -x "$venv/bin/python" ]; then
        return 0
    fi
    rm -rf "$venv"
    "$python" -m venv "$venv"
    "$venv/bin/python" -m pip install -q -U pip
}

# install_project VENV EXTRAS [PIP-ARGS...]: build this checkout (the LUMO_* CMake options come
# from the environment) and install it into VENV with the extras, e.g. "test,png".
install_project() {
    local venv=$1 extras=$2
    shift 2
    "$venv/bin/python" -m pip install -q "$@" "$LUMO_ROOT[$extras]"
}

# path_without DIR PATTERN...: fill DIR with links to every command on PATH except those whose
# names match one of the shell patterns, the first of each name on PATH winning, so that
# PATH=DIR cannot see them.
path_without() {
    local dir=$1 entry file name pattern
    shift
    mkdir -p "$dir"
    local IFS=:
    for entry in $PATH; do
        [ -d "$entry" ] || continue
        for file in "$entry"/*; do
            name=${file##*/}
            if [ -d "$file" ] || [ ! -x "$file" ] || [ -L "$dir/$name" ]; then
                continue
            fi
            for pattern in "$@"; do
                # shellcheck disable=SC2254
                case $name in $pattern) continue 2 ;; esac
            done
            ln -s "$file" "$dir/$name"
        done
    done
}
