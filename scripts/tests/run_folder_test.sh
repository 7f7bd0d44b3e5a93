#!/usr/bin/env bash
# A demonstration writes only into its run folder, and removes it once every
# step passed: run against a build folder that nothing may change (made
# read-only, and compared before and after, as a root user may write
# anyway), it passes and leaves the build and the temporary folder as they
# were. Exits 1 naming what went wrong.
#
#   run_folder_test.sh BUILD_DIR
set -euo pipefail
ULVO_ROOT=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:?usage: run_folder_test.sh BUILD_DIR}" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/ulvo-run-folder.XXXXXX")
cleanup() {
  chmod -R u+w "$work" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A build folder holding only what the terminal's demonstration runs.
shared="$work/build"
mkdir -p "$shared/tools/nfc-client" "$work/tmp"
touch "$shared/build.ninja"
cp "$build/orsine-sim" "$shared/"
cp "$build/tools/nfc-client/nfc-client" "$shared/tools/nfc-client/"
chmod -R a-w "$shared"
listing() { (cd "$shared" && find . -printf '%p %s %T@\n' | sort); }
before=$(listing)

status=0
out=$(TMPDIR="$work/tmp" BUILD_DIR="$shared" timeout $((300 * ${ULVO_TEST_TIME_FACTOR:-1})) \
  "$ULVO_ROOT/scripts/run" --no-build --demo orsine 2>&1) || status=$?
if ((status != 0)); then
  echo "FAIL run folder: the demonstration on a read-only build exited $status:" >&2
  tail -20 <<<"$out" >&2
  exit 1
fi
if [ "$(listing)" != "$before" ]; then
  echo "FAIL run folder: the demonstration changed the build folder:" >&2
  diff <(echo "$before") <(listing) >&2 || true
  status=1
fi
if [ -n "$(ls -A "$work/tmp")" ]; then
  echo "FAIL run folder: the passed demonstration left its folder: $(ls -A "$work/tmp")" >&2
  status=1
fi
((status == 0)) && echo "run folder: the demonstration wrote only into its run folder and removed it"
exit $status
