#!/usr/bin/env bash
# Installs the tool into a temporary prefix and checks what comes with it:
# the manual page where man looks (rendered without a warning when groff is
# here), the bash completion where bash-completion looks (sourced, it offers
# the commands and each command's options), and that both name every long
# option the tool's --help lists.
set -euo pipefail
build_dir=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build_dir" --prefix "$prefix" --component cli >/dev/null
failed=0
fail() {
    echo "FAILED: $*" >&2
    failed=$((failed + 1))
}

tool=$prefix/bin/quorvelin
page=$prefix/share/man/man1/quorvelin.1
completion=$prefix/share/bash-completion/completions/quorvelin
for file in "$tool" "$page" "$completion"; do
    [ -f "$file" ] || fail "not installed: ${file#"$prefix"/}"
done
[ "$failed" -eq 0 ] || exit 1

if command -v groff >/dev/null; then
    warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1)
    [ -z "$warnings" ] || fail "groff warns about the manual page: $warnings"
    rendered=$(groff -man -Tutf8 -P-cbou "$page" 2>/dev/null)
    grep -q "quorvelin $("$tool" --version | cut -d' ' -f2)" <<<"$rendered" || fail "the page names another version"
else
    echo "groff not found: the page is not rendered"
fi

# What the completion offers after the words given.
complete_words() {
    bash -c 'source "$0"; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _quorvelin; printf "%s\n" "${COMPREPLY[@]}"' \
        "$completion" quorvelin "$@"
}
[ "$(complete_words "" | sort | tr '\n' ' ')" = "--help --version cluster compare convert hash index match " ] ||
    fail "commands offered: $(complete_words "" | tr '\n' ' ')"
[ "$(complete_words hash -f "" | tr '\n' ' ')" = "text csv jsonl store " ] || fail "hash -f values"
[ "$(complete_words cluster --format "" | tr '\n' ' ')" = "text csv jsonl " ] || fail "cluster -f values"

page_text=$(sed 's/\\-/-/g' "$page")
for command in hash compare match cluster convert index; do
    offered=$(complete_words "$command" -- | tr '\n' ' ')
    for long in $("$tool" "$command" --help | grep -o -- '--[a-z][a-z-]*' | sort -u); do
        grep -q -- "$long\b" <<<"$page_text" || fail "$long of $command is not in the manual page"
        [ "$long" = --version ] && continue
        [[ " $offered " == *" $long "* ]] || fail "$long of $command is not completed"
    done
done
[ "$failed" -eq 0 ] || exit 1
echo "installed tool conventions: passed"
