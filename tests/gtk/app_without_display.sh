#!/bin/sh
# The app started where there is no display: exactly one line on standard error that begins
# "failed to run desktop application", and exit status 101. Usage: app_without_display.sh APP
app=$1
err=$(env -u DISPLAY -u WAYLAND_DISPLAY -u GDK_BACKEND "$app" 2>&1 >/dev/null)
status=$?
printf 'status %s, standard error:\n%s\n' "$status" "$err"
[ "$status" = 101 ] || { echo "expected exit status 101" >&2; exit 1; }
[ "$(printf '%s\n' "$err" | wc -l)" = 1 ] || { echo "expected one line" >&2; exit 1; }
case $err in
  "failed to run desktop application: "?*) ;;
  *) echo "expected the fatal text" >&2; exit 1 ;;
esac
