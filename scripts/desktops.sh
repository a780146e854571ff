# Sourced by the set-up, session and Wine scripts: the Wine desktops the Windows tests run on.
# Each desktop is a Wine prefix with its own wine server and its own Xvfb display, so the updater
# state one desktop holds (windows found by mark, the instance mutex, the documents folder's
# database, scheduled moves, proxy settings) is out of sight of the others: tests that use that
# state run side by side, one per desktop. CTest hands each such test a desktop of its own
# (scripts/test.sh gives it the desktops as resources); scripts/wine-run runs the test there.
# Desktop 1 is the project prefix .cache/wineprefix with the display kept in .cache/xvfb;
# desktop N is .cache/wineprefix-N with .cache/xvfb-N.
#   VELMORA_DESKTOPS  how many desktops (default 2)
VELMORA_DESKTOPS=${VELMORA_DESKTOPS:-2}

# desktop_prefix ROOT ID, desktop_display_state ROOT ID: the prefix and the Xvfb state folder.
desktop_prefix() {
  if [ "$2" = 1 ]; then echo "$1/.cache/wineprefix"; else echo "$1/.cache/wineprefix-$2"; fi
}
desktop_display_state() {
  if [ "$2" = 1 ]; then echo "$1/.cache/xvfb"; else echo "$1/.cache/xvfb-$2"; fi
}
