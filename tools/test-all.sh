#!/usr/bin/env bash
# Every test suite: native, sanitizers, 32-bit Windows under Wine, big-endian
# s390x under qemu-user, the library built against from outside, the
# packages, and a short fuzzing smoke run.
set -euo pipefail
cd "$(dirname "$0")/.."
for preset in test sanitize windows s390x; do
  echo "=== $preset"
  cmake --workflow --preset "$preset"
done
echo "=== library"
bash tools/check-library.sh
echo "=== packages"
bash tools/check-packages.sh
echo "=== fuzz smoke"
bash fuzz/run.sh 20 1
bash fuzz/run.sh 20 1 Yarnel-scan
bash fuzz/run.sh 20 1 Yarnel-salvage
