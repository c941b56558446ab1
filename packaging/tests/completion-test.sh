#!/usr/bin/env bash
# Checks the bash completions against the tools' own help, so that a command or
# option added to a tool without its completion is caught: everything that
# 'pellaro --help', 'pellaro COMMAND --help' and 'pellaro-update --help' name
# must be offered, and values and files where they are expected.
#   completion-test.sh COMPLETION_DIR PELLARO [PELLARO_UPDATE]
set -u
dir=$1 pellaro=$2 update=${3:-}
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }

# Completes the last of the given words with the function $1.
complete_words() {
    local function=$1; shift
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMPREPLY=()
    "$function" 2>/dev/null
    printf '%s\n' "${COMPREPLY[@]}"
}
# expect_offered WHAT FUNCTION WORDS... -- EXPECTED...
expect_offered() {
    local what=$1 function=$2; shift 2
    local words=()
    while [ "$1" != -- ]; do words+=("$1"); shift; done; shift
    local offered; offered=$(complete_words "$function" "${words[@]}")
    local e
    for e in "$@"; do
        grep -qxF -- "$e" <<<"$offered" || fail "$what: '${words[*]}' does not offer $e"
    done
}

source "$dir/pellaro"
help=$("$pellaro" --help)
commands=$(sed -n '/^Commands:/,/^$/p' <<<"$help" | sed -n 's/^  \([a-z][a-z-]*\).*/\1/p' | sort -u)
[ -n "$commands" ] || fail "no commands in 'pellaro --help'"
global=$(sed -n '/^Global options/,/^$/p' <<<"$help" | grep -oE '^  -[-a-z]+(, --[-a-z]+)?' | grep -oE -- '-[-a-z]+')
[ -n "$global" ] || fail "no global options in 'pellaro --help'"

expect_offered commands _pellaro pellaro "" -- $commands
expect_offered commands _pellaro pellaro --json --vid 32ED "" -- $commands
expect_offered "global options" _pellaro pellaro - -- $global
for command in $commands; do
    [ "$command" = help ] && continue
    # Subcommands: the second word of the lines that start with the command.
    subs=$(sed -n "s/^  $command \([a-z]\+\) .*/\1/p" <<<"$help" | sort -u)
    [ -n "$subs" ] && expect_offered "subcommands" _pellaro pellaro "$command" "" -- $subs
    # Options of the command: the ones its usage line names.
    options=$("$pellaro" "$command" --help | sed -n 's/^Usage: //p' | grep -oE -- '--[a-z-]+')
    [ -n "$options" ] && expect_offered "options of $command" _pellaro pellaro "$command" - -- $options $global
done
expect_offered "help topics" _pellaro pellaro help "" -- $commands

# Values and files.
expect_offered "--vid" _pellaro pellaro --vid "" -- 32ED
expect_offered "--pid" _pellaro pellaro --vid 32ed --pid "" -- 3200
expect_offered "--vid=" _pellaro pellaro --vid = "" -- 32ED
expect_offered "--pid=" _pellaro pellaro --vid = 32ed --pid = "" -- 3200
expect_offered "commands after --vid=" _pellaro pellaro --vid = 32ED "" -- $commands
expect_offered "gpio pins" _pellaro pellaro gpio dir "" -- 0 1 2 3
expect_offered "gpio direction" _pellaro pellaro gpio dir 2 "" -- in out
files=$(mktemp -d)
trap 'rm -rf "$files"' EXIT
touch "$files/firmware.bin"
for command in burn verify dump image-info; do
    expect_offered "file of $command" _pellaro pellaro "$command" "$files/fir" -- "$files/firmware.bin"
done
expect_offered "file of write-block" _pellaro pellaro write-block 0x70000 "$files/fir" -- "$files/firmware.bin"
expect_offered "--sim-flash" _pellaro pellaro --sim --sim-flash "$files/f" -- "$files/firmware.bin"
expect_offered "--sim-flash=" _pellaro pellaro --sim-flash = "$files/f" -- "$files/firmware.bin"
expect_offered "--descriptor" _pellaro pellaro caps --descriptor "$files/" -- "$files/firmware.bin"
[ -z "$(complete_words _pellaro pellaro reg read "")" ] || fail "'pellaro reg read' offers something for an address"

if [ -n "$update" ]; then
    source "$dir/pellaro-update"
    options=$("$update" --help | grep -oE '^  --[a-z-]+' | tr -d ' ')
    [ -n "$options" ] || fail "no options in 'pellaro-update --help'"
    expect_offered "pellaro-update options" _pellaro_update pellaro-update - -- $options
    expect_offered "--write-icons" _pellaro_update pellaro-update --write-icons "$files" -- "$files"
    expect_offered "--sim-flash=" _pellaro_update pellaro-update --sim-flash = "$files/f" -- "$files/firmware.bin"
fi

[ "$failures" -eq 0 ] && echo "bash completion: everything the help names is offered"
exit $((failures > 0))
