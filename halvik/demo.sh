#!/bin/sh
# Updates the simulated Dedad reader with a sample package, with Halvik's
# window on a virtual X display, and writes a screenshot of the window.
#   halvik/demo.sh [build folder] [screenshot.png]
# The build folder defaults to build/ beside this script's folder; the
# screenshot to halvik.png in the current folder. Exits non-zero when the
# reader did not receive the package, Halvik reported an error or did not
# reach the upgrade, or the window showed no progress bar.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=$(cd "${1:-$root/build}" && pwd)
shot=${2:-halvik.png}
case "$shot" in /*) ;; *) shot="$(pwd)/$shot" ;; esac
# The reader simulator finds zmodem.js below the source tree.
export ULVO_SOURCE_DIR="$root"

work=$(mktemp -d)
sim=
cleanup() {
    [ -n "$sim" ] && kill "$sim" 2>/dev/null && wait "$sim" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

# Halvik takes its package from its own folder.
cp "$build/halvik" "$work/"
package=DEDAD_FIRMWARE__2.11-0.P.mfh
size=200000
head -c $size /dev/urandom > "$work/$package"

"$build/sim/dedad-reader/dedad_reader_sim" > "$work/port" 2> "$work/sim.log" &
sim=$!
tries=0
while [ ! -s "$work/port" ]; do
    kill -0 "$sim" 2>/dev/null || { cat "$work/sim.log" >&2; echo "the reader simulator did not start" >&2; exit 1; }
    tries=$((tries + 1))
    [ $tries -lt 100 ] || { echo "the reader simulator gave no port" >&2; exit 1; }
    sleep 0.1
done
port=$(cat "$work/port")
echo "reader simulator on $port"

# The window goes to the virtual display whatever platform the caller's
# environment names (QT_QPA_PLATFORM=offscreen would draw nothing there).
status=0
xvfb-run -a -s "-screen 0 1024x768x24" sh -c '
    QT_QPA_PLATFORM=xcb "$1/halvik" "$2" "$3" > "$5/halvik.log" 2>&1 &
    app=$!
    # The shot is taken once the bar shows (pure blue cells), within 20 s.
    tries=0
    shown=1
    while :; do
        sleep 0.5
        xwd -root -silent | xwdtopnm 2>/dev/null > "$5/shot.ppm"
        if ppmhist -noheader "$5/shot.ppm" 2>/dev/null | grep -Eq "^ +0 +0 +255[[:space:]]"; then
            shown=0
            break
        fi
        tries=$((tries + 1))
        [ $tries -lt 40 ] && kill -0 $app 2>/dev/null || break
    done
    pnmtopng < "$5/shot.ppm" > "$4"
    wait $app || exit 2
    exit $shown' sh "$work" "$package" "$port" "$shot" "$work" || status=$?
cat "$work/halvik.log"
echo "screenshot: $shot"

# The simulator lists the packages it received when it stops.
kill "$sim" 2>/dev/null && wait "$sim" 2>/dev/null || true
sim=
if ! grep -q "^received $package ($size bytes)" "$work/sim.log"; then
    cat "$work/sim.log" >&2
    echo "update failed: the reader did not receive $package" >&2
    exit 1
fi
# Halvik ends with status 0 whatever happened; its own words tell.
if grep -q "ERROR" "$work/halvik.log" || ! grep -Eq "UPGRADE FW result : [01]$" "$work/halvik.log"; then
    echo "update failed: Halvik did not complete the upgrade" >&2
    exit 1
fi
case $status in
0) echo "reader updated with $package" ;;
1) echo "the window showed no progress bar" >&2; exit 1 ;;
*) echo "halvik failed (status $status)" >&2; exit 1 ;;
esac
