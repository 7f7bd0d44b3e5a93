#!/bin/sh
# Remakes the sample route: a line of 5 km with ten stops as a Qiro and as a
# Tram document, and the NMEA file of a drive along it. Copied into a
# "routes" folder, "sample-5k.drive.nmea" plays as the simulated route.
set -e
here=$(dirname "$0")
/usr/bin/python3 "$here/../../sim/route/make_route.py" "$here/sample-5k" \
    --id sample-5k --name "Line 5" --length 5000 --stops 10 \
    --lat 52.5 --lon 13.4 --course 60 --drive --knots 24 --dwell 15
mv "$here/sample-5k/drive.nmea" "$here/sample-5k/sample-5k.drive.nmea"
rm "$here/sample-5k/drive.json"
