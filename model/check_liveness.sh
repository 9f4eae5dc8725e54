#!/usr/bin/env bash
# Exhaustive check of the registry's liveness rule (model/liveness.pml) with
# spin. See model/README.md.
#
#   model/check_liveness.sh              the rule as shm/registry.cpp runs it
#                                        must pass (seconds); exit 1 otherwise
#   model/check_liveness.sh --show-bugs  the faults of the model's header must
#                                        each be caught: exit 1 unless they are
#
# Needs spin and a C compiler.
set -u
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
mode=check
case "${1:-}" in
    --show-bugs) mode=bugs ;;
    "") ;;
    -h|--help) sed -n '2,10p' "$0"; exit 0 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
esac
command -v spin >/dev/null || { echo "spin not found (apt-get install spin)" >&2; exit 2; }
cc=${CC:-cc}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# run NAME EXPECT "SPIN -D FLAGS"
run() {
    local name=$1 expect=$2 dflags=$3 dir="$work/$1"
    mkdir -p "$dir" && cp "$here/liveness.pml" "$dir/"
    (
        cd "$dir" || exit 2
        # shellcheck disable=SC2086
        spin -a $dflags liveness.pml >spin.out 2>&1 || { cat spin.out; exit 2; }
        "$cc" -O2 -w -DSAFETY -o pan pan.c >cc.out 2>&1 || { cat cc.out; exit 2; }
        ./pan -m100000 >pan.out 2>&1
    ) || { echo "[$name] could not build or run pan"; failures=$((failures + 1)); return; }
    local errors stored what
    errors=$(sed -n 's/.*errors: \([0-9][0-9]*\).*/\1/p' "$dir/pan.out" | tail -1)
    stored=$(sed -n 's/^ *\([0-9.e+]*\) states, stored.*/\1/p' "$dir/pan.out" | tail -1)
    what=$(grep -m1 -E '^pan:[0-9]+: ' "$dir/pan.out" | sed 's/^pan:[0-9]*: //')
    printf '[%s] spin %s: %s states, errors %s %s\n' "$name" "$dflags" "${stored:-?}" "${errors:-?}" "$what"
    if [ "$expect" = pass ] && [ "${errors:-1}" != 0 ]; then failures=$((failures + 1)); fi
    if [ "$expect" = fail ] && [ "${errors:-0}" = 0 ]; then
        echo "    NOT CAUGHT"; failures=$((failures + 1))
    fi
    grep -q "max search depth too small" "$dir/pan.out" && { echo "    search incomplete"; failures=$((failures + 1)); }
}

if [ "$mode" = check ]; then
    run rule pass ""
    run fork pass "-DFORK"
    run longer pass "-DCYCLES=6 -DGENS=16"
else
    run wrap fail "-DGENS=3"
    run slot-alone fail "-DNO_GENERATION"
    run child-keeps-parent fail "-DFORK -DNO_CLOSE_IN_CHILD"
    run closed-descriptors fail "-DNO_PIN"
fi
[ $failures -eq 0 ] || { echo "$failures run(s) did not go as expected"; exit 1; }
echo "all runs as expected"
