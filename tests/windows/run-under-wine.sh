#!/usr/bin/env bash
# Runs one Windows program under Wine in a fresh prefix, with HOME and the XDG
# folders in the same temporary folder; ends that prefix's wineserver afterwards.
# Usage: run-under-wine.sh WINE64 WINESERVER PROGRAM [ARGS...]
set -uo pipefail
wine=$1 wineserver=$2; shift 2
tmp=$(mktemp -d "${TMPDIR:-/tmp}/ovik-wine-XXXXXX")
cleanup() {
  WINEPREFIX="$tmp/prefix" "$wineserver" -k >/dev/null 2>&1
  rm -rf "$tmp"
}
trap cleanup EXIT
mkdir -p "$tmp/home" "$tmp/config" "$tmp/cache"
export HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/config" XDG_CACHE_HOME="$tmp/cache"
export XDG_CONFIG_DIRS="$tmp/config" XDG_DATA_HOME="$tmp/home/.local/share"
export WINEPREFIX="$tmp/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
"$wine" "$@"
