#!/usr/bin/env bash
# The permission message names the udev rule in the sources when the tool runs
# from the build tree, and the installed rule when the tool runs from an install
# layout that has it (also through a symbolic link to the executable).
#   permission-message-test.sh PROBE BINDIR RULES_DIR RULE_NAME
set -u
probe=$1 bindir=$2 rulesdir=$3 rule=$4
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }
# expect WHAT OUTPUT TEXT_FOR_DEFAULT_IDS TEXT_FOR_OTHER_IDS
expect() {
    local line1 line2
    line1=$(sed -n 1p <<<"$2") line2=$(sed -n 2p <<<"$2")
    [[ $line1 == *"$3"* ]] || fail "$1, default IDs: '$line1' lacks '$3'"
    [[ $line2 == *"$4"* ]] || fail "$1, other IDs: '$line2' lacks '$4'"
}

source_rule="install packaging/$rule"
expect "build tree" "$("$probe")" "$source_rule into /etc/udev/rules.d/" \
    "$source_rule (with idVendor/idProduct changed to these IDs)"

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/prefix/$bindir" "$root/elsewhere"
cp "$probe" "$root/prefix/$bindir/pellaro"
expect "installed without the rule" "$("$root/prefix/$bindir/pellaro")" "$source_rule" "$source_rule"

if [[ $rulesdir == /* ]]; then
    echo "rules folder $rulesdir is absolute: the installed case is not tried"
else
    mkdir -p "$root/prefix/$rulesdir"
    touch "$root/prefix/$rulesdir/$rule"
    installed=$(realpath "$root/prefix/$rulesdir/$rule")
    output=$("$root/prefix/$bindir/pellaro")
    expect "installed" "$output" "the udev rule $installed gives access" \
        "copy the udev rule $installed into /etc/udev/rules.d/"
    [[ $output != *packaging/* ]] || fail "installed: names the source file: $output"
    ln -s "$root/prefix/$bindir/pellaro" "$root/elsewhere/pellaro"
    expect "installed, through a link" "$("$root/elsewhere/pellaro")" "the udev rule $installed" \
        "copy the udev rule $installed"
fi

[ "$failures" -eq 0 ] && echo "permission message: names the right rule in every layout"
exit $((failures > 0))
