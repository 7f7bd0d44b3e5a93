#!/bin/sh
# Runs the tests that keep the documents Lotvar publishes (ULVO_DOCUMENT_SAMPLES)
# into FOLDER, afresh, and fails when a test fails or a document was not kept.
# usage: document_samples.sh FOLDER LOCATION_TEST SERVICE_TEST
set -eu
folder=$1
rm -rf "$folder"
mkdir -p "$folder"
export ULVO_DOCUMENT_SAMPLES="$folder"
"$2" --gtest_filter='Forms/TripTest.RouteEventsDataAndDistancesAlongTheDrive/Plain'
"$3" --gtest_filter='GpsService.TheSimulatedModemIsInitialisedAndItsFixesArePublished'
for topic in ulvo.location.data ulvo.location.event ulvo.location.distances ulvo.gps.data; do
  if [ ! -s "$folder/lotvar/$topic.json" ]; then
    echo "document_samples: no $topic documents kept" >&2
    exit 1
  fi
done
