#!/bin/sh
# The time put inside the archive and the packages: SOURCE_DATE_EPOCH when
# the caller sets it, else the time of the commit the tree is at, so that
# every build of one commit gives the same bytes.
#   source-date-epoch.sh SOURCE_DIR
if [ -n "${SOURCE_DATE_EPOCH:-}" ]; then
    echo "$SOURCE_DATE_EPOCH"
elif ! git -C "$1" log -1 --format=%ct 2>/dev/null; then
    echo "[Error] $1 is no git checkout: set SOURCE_DATE_EPOCH to the time of its commit" >&2
    exit 1
fi
