# Sourced by the CI and sanitizer scripts: find_python X.Y prints the newest pyenv
# interpreter of that version, else pythonX.Y on PATH, else fails.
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
