#!/bin/sh
# Runs the tests that keep the documents Lotvar, Rivane and Ostrel publish
# (ULVO_DOCUMENT_SAMPLES) into FOLDER, afresh, and fails when a test fails or
# a document was not kept.
# usage: document_samples.sh FOLDER LOCATION_TEST SERVICE_TEST RIVANE_MQTT_TEST OSTREL_ENGINE_TEST
set -eu
folder=$1
rm -rf "$folder"
mkdir -p "$folder"
export ULVO_DOCUMENT_SAMPLES="$folder"
"$2" --gtest_filter='Forms/TripTest.RouteEventsDataAndDistancesAlongTheDrive/Plain'
"$3" --gtest_filter='GpsService.TheSimulatedModemIsInitialisedAndItsFixesArePublished'
"$4" --gtest_filter='RivaneMQTT.ACardIsFoundReadWrittenAndReadAutomatically'
"$5" --gtest_filter='EngineTest.ConnectionPublishesEveryDocumentWithItsFlags'
for topic in ulvo.location.data ulvo.location.event ulvo.location.distances ulvo.gps.data; do
  if [ ! -s "$folder/lotvar/$topic.json" ]; then
    echo "document_samples: no $topic documents kept" >&2
    exit 1
  fi
done
for name in card.found card.readResp card.data:UlvoDESv3; do
  if [ ! -s "$folder/rivane/$name.json" ]; then
    echo "document_samples: no rivane $name documents kept" >&2
    exit 1
  fi
done
for topic in status ethernet.state wifi.state modem.state modem.signal wifi.aps wifi.networks; do
  if [ ! -s "$folder/ostrel/ulvo.network.$topic.json" ]; then
    echo "document_samples: no ostrel ulvo.network.$topic documents kept" >&2
    exit 1
  fi
done
