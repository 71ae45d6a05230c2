#!/usr/bin/env bash
# Builds the Debian package (from build/test) and the Windows .zip (from
# build/windows), installs the package, and runs the installed programs on a
# sample, as a user would. Run after the test and windows presets.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 "$root/tools/container.py" sample "$work/sample.bin"

echo "--- Debian package"
(cd "$root/build/test" && cpack -G DEB >/dev/null)
deb=$(ls "$root"/build/test/yarnel_*.deb)
dpkg -i "$deb" >/dev/null
trap 'dpkg -r yarnel >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
for page in Yarnel Yarnel-info Yarnel-join; do
  [ -f "/usr/share/man/man1/$page.1" ] || { echo "no manual page for $page"; exit 1; }
done
(
  cd "$work"
  /usr/bin/Yarnel-info sample.bin | tail -1 | grep -qx ok
  /usr/bin/Yarnel sample.bin | tail -1 | grep -qx 'Done!'
  /usr/bin/Yarnel-join --layout-from sample.bin joined.bin sample.bin_000 sample.bin_001 sample.bin_002 >/dev/null
  cmp sample.bin joined.bin
)
dpkg -r yarnel >/dev/null
echo "installed $(basename "$deb"), split, inspected and joined a sample, removed it"

echo "--- Windows .zip"
(cd "$root/build/windows" && cpack -G ZIP >/dev/null)
zip=$(ls "$root"/build/windows/yarnel-*.zip)
mkdir "$work/unzipped"
python3 -m zipfile -e "$zip" "$work/unzipped"
for program in Yarnel Yarnel-info Yarnel-join; do
  found=$(find "$work/unzipped" -name "$program.exe")
  [ -n "$found" ] || { echo "no $program.exe in $zip"; exit 1; }
done
bin=$(dirname "$(find "$work/unzipped" -name Yarnel.exe)")
export WINEPREFIX=$root/build/windows/wine-prefix
(
  cd "$work"
  rm -f sample.bin_00?
  "$root/tools/wine-run.sh" "$bin/Yarnel.exe" sample.bin | tr -d '\r' | tail -1 | grep -qx 'Done!'
  "$root/tools/wine-run.sh" "$bin/Yarnel-join.exe" --layout-from sample.bin joined.exe.bin \
    sample.bin_000 sample.bin_001 sample.bin_002 >/dev/null
  cmp sample.bin joined.exe.bin
)
echo "unpacked $(basename "$zip") and split and joined a sample with its programs under Wine"
