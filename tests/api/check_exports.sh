#!/bin/sh
# Usage: check_exports.sh LIBRARY
# Fails unless LIBRARY defines exactly the eleven NAROResample_ calls as its
# dynamic symbols (all functions), has the SONAME libnaroresample.so.1 and is
# the file of version 1.0.3.
set -u
lib="$1"
status=0
fail() {
    echo "FAIL: $*"
    status=1
}

expected="NAROResample_abort
NAROResample_analog_trigger_setup
NAROResample_arm_setup
NAROResample_close
NAROResample_error_message
NAROResample_get_error
NAROResample_init
NAROResample_order_setup
NAROResample_process
NAROResample_reset
NAROResample_revision_query"

[ -f "$lib" ] || { echo "FAIL: no library at $lib"; exit 1; }

# "address type name[@version]" per defined dynamic symbol.
symbols=$(nm -D --defined-only "$lib") || { echo "FAIL: nm -D failed on $lib"; exit 1; }
names=$(printf '%s\n' "$symbols" | awk 'NF { n = $NF; sub(/@.*/, "", n); print n }' | sort -u)

for n in $names; do
    printf '%s\n' "$expected" | grep -qx "$n" || fail "unexpected exported symbol: $n"
done
for e in $expected; do
    type=$(printf '%s\n' "$symbols" | awk -v want="$e" '{ n = $NF; sub(/@.*/, "", n); if (n == want) print $(NF-1) }')
    case "$type" in
        T) ;;
        "") fail "missing exported function: $e" ;;
        *) fail "$e is exported with symbol type $type, not as a function (T)" ;;
    esac
done

soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\].*/\1/p')
[ "$soname" = "libnaroresample.so.1" ] || fail "SONAME is '$soname', not libnaroresample.so.1"

file=$(basename "$lib")
[ "$file" = "libnaroresample.so.1.0.3" ] || fail "library file is $file, not libnaroresample.so.1.0.3"

[ $status -eq 0 ] && echo "OK: $(printf '%s\n' "$names" | wc -l) exported names, SONAME $soname, file $file"
exit $status
