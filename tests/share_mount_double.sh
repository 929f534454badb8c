#!/bin/sh
# Stands in for the site's mount and unmount programs in the share tests. Every call appends its
# arguments (one "arg" line each) and what it found of the mount options to $SHARE_DOUBLE_RECORD.
#   mount:   share_mount_double.sh -t TYPE SHARE LOCATION
#   unmount: share_mount_double.sh LOCATION
# SHARE_DOUBLE_MODE says what a call does:
#   tmpfs    mounts a real tmpfs named after the share (root only), unmounts it again
#   table    adds the mount to, or takes it from, the mount table file $SHARE_DOUBLE_TABLE
#   pretend  reports success and mounts nothing
# A mount of the share named in $SHARE_DOUBLE_REFUSE fails with status 32.
record="${SHARE_DOUBLE_RECORD:?}"
# Blanks are written as \040 in a mount table.
escaped() { printf '%s' "$1" | sed 's/ /\\040/g'; }
{
    echo "call"
    for a in "$@"; do
        echo "arg $a"
    done
    if [ -n "$FSR_MOUNT_OPTIONS_FILE" ]; then
        echo "options-file $FSR_MOUNT_OPTIONS_FILE"
        echo "options-mode $(stat -c %a "$FSR_MOUNT_OPTIONS_FILE")"
        echo "options $(cat "$FSR_MOUNT_OPTIONS_FILE")"
    fi
} >>"$record"

if [ "$#" -eq 4 ]; then
    share="$3"
    location="$4"
    [ -n "$SHARE_DOUBLE_REFUSE" ] && [ "$share" = "$SHARE_DOUBLE_REFUSE" ] && exit 32
    case "$SHARE_DOUBLE_MODE" in
    tmpfs) exec mount -t tmpfs -o size=1m "$share" "$location" ;;
    table) printf '%s %s tmpfs rw 0 0\n' "$(escaped "$share")" "$(escaped "$location")" >>"${SHARE_DOUBLE_TABLE:?}" ;;
    esac
    exit 0
fi

location="$1"
case "$SHARE_DOUBLE_MODE" in
tmpfs) exec umount "$location" ;;
table)
    grep -vF " $(escaped "$location") tmpfs " "${SHARE_DOUBLE_TABLE:?}" >"$SHARE_DOUBLE_TABLE.new"
    mv "$SHARE_DOUBLE_TABLE.new" "$SHARE_DOUBLE_TABLE"
    ;;
esac
exit 0
