#!/bin/sh
# Launcher of the guest cases' ctest entries: lists the cases by running
# the program here (it only lists), and otherwise reports the outcome that
# the guest run stored for the case named by --gtest_filter.
# Usage: guest_result.sh RESULTS_DIR PROGRAM ARGS...
results=$1
program=$2
shift 2
case=
for arg in "$@"; do
    case $arg in
        --gtest_list_tests) exec "$program" "$@" ;;
        --gtest_filter=*) case=${arg#--gtest_filter=} ;;
    esac
done
[ -n "$case" ] || { echo "guest_result.sh: no case named" >&2; exit 2; }
if [ -f "$results/$case.outcome" ]; then
    cat "$results/$case.log"
    case $(cat "$results/$case.outcome") in
        passed) exit 0 ;;
        skipped) exit 77 ;;
        *) exit 1 ;;
    esac
fi
if [ -f "$results/manifest" ] && grep -qxF "$case" "$results/manifest"; then
    echo "guest_result.sh: the guest run asked for $case but it has no outcome (see $results/console.log)"
    exit 1
fi
echo "guest_result.sh: no guest run has reported $case"
exit 1
