#!/bin/sh
# Updates the simulated Dedad reader with a sample package, with Halvik's
# window on a virtual X display, and writes a screenshot of the window.
#   halvik/demo.sh [build folder] [screenshot.png]
set -eu
build=$(cd "${1:-build}" && pwd)
shot=${2:-halvik.png}
case "$shot" in /*) ;; *) shot="$(pwd)/$shot" ;; esac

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
head -c 200000 /dev/urandom > "$work/$package"

"$build/sim/dedad-reader/dedad_reader_sim" > "$work/port" &
sim=$!
while [ ! -s "$work/port" ]; do sleep 0.1; done
port=$(cat "$work/port")
echo "reader simulator on $port"

xvfb-run -a -s "-screen 0 1024x768x24" sh -c '
    "$1/halvik" "$2" "$3" &
    app=$!
    # The shot is taken once the bar shows (pure blue cells), within 20 s.
    tries=0
    while :; do
        sleep 0.5
        xwd -root -silent | xwdtopnm 2>/dev/null > "$5/shot.ppm"
        ppmhist -noheader "$5/shot.ppm" 2>/dev/null | grep -Eq "^ +0 +0 +255[[:space:]]" && break
        tries=$((tries + 1))
        [ $tries -lt 40 ] || break
    done
    pnmtopng < "$5/shot.ppm" > "$4"
    wait $app' sh "$work" "$package" "$port" "$shot" "$work"
echo "screenshot: $shot"
