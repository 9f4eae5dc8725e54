#!/usr/bin/env bash
# Exhaustive check of the expansion protocol model (model/expansion.pml)
# with spin.  See model/README.md.
#
#   model/check.sh              the protocol as map/ runs it must pass;
#                               exit 1 otherwise (about 2 min, 1.3 GB);
#                               with it the lock-free lookups of
#                               model/optimistic_read.pml and the compact
#                               layout's records (model/compact_record.pml)
#   model/check.sh --full       also larger runs (the five-operation
#                               mutator, helpers whose allocations may
#                               fail, two deaths)
#   model/check.sh --show-bugs  faults switched on in the protocol, among
#                               them the three earlier faults of map/, and
#                               the fault of map/ the model finds: exit 1
#                               unless every one of them is caught
#
# Needs spin (Debian package "spin") and a C compiler.
set -u

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
model="$here/expansion.pml"
mode=check
for arg in "$@"; do
    case "$arg" in
        --show-bugs) mode=bugs ;;
        --full) mode=full ;;
        -h|--help) sed -n '2,15p' "$0"; exit 0 ;;
        *) echo "unknown argument: $arg" >&2; exit 2 ;;
    esac
done

command -v spin >/dev/null || { echo "spin not found (apt-get install spin)" >&2; exit 2; }
cc=${CC:-cc}
command -v "$cc" >/dev/null || cc=gcc

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$model" "$work/expansion.pml"
cp "$here/optimistic_read.pml" "$work/optimistic_read.pml"
cp "$here/compact_record.pml" "$work/compact_record.pml"
pml=expansion.pml  # the model the next run checks

failures=0

# run NAME EXPECT "SPIN -D FLAGS" "CC FLAGS" "PAN FLAGS"
#   EXPECT is pass (no error may be found) or fail (an error must be found)
run() {
    local name=$1 expect=$2 dflags=$3 cflags=$4 pflags=$5
    local dir="$work/$name"
    mkdir -p "$dir"
    cp "$work/$pml" "$dir/"
    (
        cd "$dir" || exit 2
        # shellcheck disable=SC2086
        spin -a $dflags "$pml" >spin.out 2>&1 || { cat spin.out; exit 2; }
        # shellcheck disable=SC2086
        "$cc" -O2 -w $cflags -o pan pan.c >cc.out 2>&1 || { cat cc.out; exit 2; }
        start=$(date +%s.%N)
        # shellcheck disable=SC2086
        ./pan $pflags >pan.out 2>&1
        end=$(date +%s.%N)
        awk -v s="$start" -v e="$end" 'BEGIN { printf "%.1f\n", e - s }' >wall.txt
    )
    local status=$?
    local out="$dir/pan.out"
    if [ $status -ne 0 ] || [ ! -s "$out" ]; then
        echo "[$name] could not build or run pan"
        failures=$((failures + 1))
        return
    fi
    local errors stored depth wall mem
    errors=$(sed -n 's/.*errors: \([0-9][0-9]*\).*/\1/p' "$out" | tail -1)
    stored=$(sed -n 's/^ *\([0-9.e+]*\) states, stored.*/\1/p' "$out" | tail -1)
    depth=$(sed -n 's/.*depth reached \([0-9]*\).*/\1/p' "$out" | tail -1)
    mem=$(sed -n 's/^ *\([0-9.]*\).total actual memory usage.*/\1/p' "$out" | tail -1)
    wall=$(cat "$dir/wall.txt")
    local incomplete=0
    grep -q "max search depth too small" "$out" && incomplete=1
    grep -q "out of memory\|reached -DMEMLIM bound" "$out" && incomplete=1
    local what
    what=$(grep -m1 -E '^pan:[0-9]+: ' "$out" | sed 's/^pan:[0-9]*: //')

    printf '[%s] spin %s | cc %s | pan %s\n' "$name" "$dflags" "$cflags" "$pflags"
    printf '    states stored %s, depth reached %s, errors %s, %ss, %s MB\n' \
        "${stored:-?}" "${depth:-?}" "${errors:-?}" "$wall" "${mem:-?}"
    [ -n "$what" ] && printf '    found: %s\n' "$what"

    if [ "$expect" = pass ]; then
        if [ "${errors:-1}" != 0 ] || [ $incomplete -ne 0 ]; then
            echo "    FAILED (expected no error)"
            [ $incomplete -ne 0 ] && echo "    search incomplete"
            if [ -f "$dir/$pml.trail" ]; then
                echo "    trail:"
                # shellcheck disable=SC2086
                (cd "$dir" && spin -t -p -g $dflags "$pml" 2>&1 | tail -40 | sed 's/^/      /')
            fi
            failures=$((failures + 1))
        else
            echo "    ok"
        fi
    else
        if [ "${errors:-0}" = 0 ]; then
            echo "    NOT CAUGHT (expected an error)"
            failures=$((failures + 1))
        else
            echo "    caught, as expected"
        fi
    fi
}

safety="-DSAFETY -DCOLLAPSE -DMEMLIM=4000"
big="-DSAFETY -DCOLLAPSE -DMEMLIM=8000"
pan_safety="-m100000"

case $mode in
check|full)
    echo "== the protocol as map/ runs it (model/README.md): must pass"
    # CONFIG=0: helper (two expansions) + inserter, helper + updater, two
    # inserters; one death anywhere; a claim marker must go by operations
    run incremental       pass "-DCONFIG=0 -DPROGRESS_CLAIM"        "$safety" "$pan_safety"
    # Lock-free lookups (optimistic_read.pml): a reader of each key beside a
    # replace and a split, and beside a replace and an insert/remove; one
    # death anywhere. Processes left waiting are no error there (-E): a
    # reader that gives up hands over to the locked path.
    pml=optimistic_read.pml
    run reads-replace-split-a pass "-DCONFIG=1 -DREADER=1"      "$safety" "$pan_safety -E"
    run reads-replace-split-b pass "-DCONFIG=1 -DREADER=2"      "$safety" "$pan_safety -E"
    run reads-replace-churn-a pass "-DCONFIG=3 -DREADER=1"      "$safety" "$pan_safety -E"
    run reads-replace-churn-c pass "-DCONFIG=3 -DREADER=2"      "$safety" "$pan_safety -E"
    # The compact layout's records (compact_record.pml): publication, reuse,
    # remove and split with recovery of a death anywhere; the three quickest
    # pairs here, every pair with --full. Invalid end states are errors.
    pml=compact_record.pml
    run compact-replace-replace pass "-DCONFIG=3 -DREADER=1" "$safety" "$pan_safety"
    run compact-replace-remove  pass "-DCONFIG=4 -DREADER=1" "$safety" "$pan_safety"
    run compact-insert-remove   pass "-DCONFIG=6 -DREADER=1" "$safety" "$pan_safety"
    pml=expansion.pml
    if [ $mode = full ]; then
        echo "== larger runs"
        run mutator-one   pass "-DCONFIG=5 -DPROGRESS_CLAIM"        "$big" "$pan_safety"
        run mutator       pass "-DCONFIG=4 -DPROGRESS_CLAIM"        "$big" "$pan_safety"
        run inserter-fails pass "-DCONFIG=1 -DLEAD_FAILS -DPROGRESS_CLAIM" "$big" "$pan_safety"
        run two-helpers   pass "-DCONFIG=8 -DLEAD_FAILS -DPROGRESS_CLAIM" "$big" "$pan_safety"
        run two-deaths    pass "-DCONFIG=2 -DMAXD=2"                "$big" "$pan_safety"
        pml=optimistic_read.pml
        run reads-churn-split-b pass "-DCONFIG=2 -DREADER=1"      "$big" "$pan_safety -E"
        run reads-churn-split-c pass "-DCONFIG=2 -DREADER=2"      "$big" "$pan_safety -E"
        pml=compact_record.pml
        run compact-replace-split-a pass "-DCONFIG=1 -DREADER=1" "$big" "$pan_safety"
        run compact-replace-split-b pass "-DCONFIG=1 -DREADER=2" "$big" "$pan_safety"
        run compact-insert-split-b  pass "-DCONFIG=2 -DREADER=1" "$big" "$pan_safety"
        run compact-insert-split-c  pass "-DCONFIG=2 -DREADER=2" "$big" "$pan_safety"
        run compact-remove-split    pass "-DCONFIG=5 -DREADER=1" "$big" "$pan_safety"
        pml=expansion.pml
    fi
    ;;
bugs)
    echo "== faults switched on in the protocol: each must be caught"
    run bug-twin-recheck  fail "-DCONFIG=1 -DBUGGY_TWIN_RECHECK"    "$safety" "$pan_safety"
    run bug-mark-first    fail "-DCONFIG=1 -DBUGGY_MARK_FIRST"      "$safety" "$pan_safety"
    run bug-no-holds      fail "-DCONFIG=2 -DBUGGY_NO_HOLDS"        "$safety" "$pan_safety"
    run bug-early-double  fail "-DCONFIG=1 -DBUGGY_EARLY_DOUBLE"    "$safety" "$pan_safety"
    run bug-clear-any     fail "-DCONFIG=1 -DBUGGY_CLEAR_ANY"       "$safety" "$pan_safety"
    run bug-cursor        fail "-DCONFIG=1 -DBUGGY_CURSOR"          "$safety" "$pan_safety"
    run bug-phase         fail "-DCONFIG=1 -DBUGGY_PHASE"           "$safety" "$pan_safety"
    run bug-release       fail "-DCONFIG=1 -DBUGGY_RELEASE"         "$safety" "$pan_safety"
    run bug-stale         fail "-DCONFIG=3 -DBUGGY_STALE"           "$safety" "$pan_safety"
    pml=optimistic_read.pml
    run bug-reads-no-version  fail "-DCONFIG=1 -DREADER=1 -DBUGGY_NO_VERSION" "$safety" "$pan_safety -E"
    run bug-reads-no-twin     fail "-DCONFIG=1 -DREADER=2 -DBUGGY_NO_TWIN"    "$safety" "$pan_safety -E"
    run bug-reads-no-recheck  fail "-DCONFIG=3 -DREADER=2 -DBUGGY_NO_RECHECK" "$safety" "$pan_safety -E"
    run bug-reads-late-store  fail "-DCONFIG=1 -DREADER=1 -DBUGGY_LATE_STORE" "$safety" "$pan_safety -E"
    pml=compact_record.pml
    run bug-compact-late-half        fail "-DCONFIG=1 -DREADER=1 -DBUGGY_LATE_HALF"         "$safety" "$pan_safety"
    run bug-compact-no-twin          fail "-DCONFIG=1 -DREADER=2 -DBUGGY_NO_TWIN"           "$safety" "$pan_safety"
    run bug-compact-move-order       fail "-DCONFIG=1 -DREADER=2 -DBUGGY_MOVE_ORDER"        "$safety" "$pan_safety"
    run bug-compact-slot-after-unlock fail "-DCONFIG=3 -DREADER=1 -DBUGGY_SLOT_AFTER_UNLOCK" "$safety" "$pan_safety"
    run bug-compact-no-roll-forward  fail "-DCONFIG=6 -DREADER=1 -DBUGGY_NO_ROLL_FORWARD"   "$safety" "$pan_safety"
    pml=expansion.pml
    echo "== earlier faults of map/ (model/README.md): each must be caught"
    run bug-helper-n      fail "-DCONFIG=8 -DBUGGY_HELPER_N"        "$safety" "$pan_safety"
    run bug-keep-record   fail "-DCONFIG=1 -DLEAD_FAILS -DBUGGY_KEEP_RECORD" "$safety" "$pan_safety"
    run bug-ops-no-withdraw fail "-DCONFIG=3 -DPROGRESS_CLAIM -DBUGGY_OPS_NO_WITHDRAW" "$safety" "$pan_safety"
    echo "== a fault of map/ the model finds (model/README.md): caught until repaired"
    run code-stale-clock  fail "-DCONFIG=8 -DLEAD_FAILS -DFAIR_CLOCK -DSTRICT_CLAIM=2" "$safety" "$pan_safety"
    ;;
esac

if [ $failures -ne 0 ]; then
    echo "$failures run(s) went wrong"
    exit 1
fi
echo "all runs as expected"
