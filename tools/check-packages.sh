#!/usr/bin/env bash
# Builds the Debian packages (from build/test) and the Windows .zip (from
# build/windows), unpacks them into a temporary folder (nothing is installed
# on this machine) and runs their programs on a sample, as a user would.
# Fails on anything lintian reports on the packages, up to information tags,
# and on anything mandoc -Tlint reports on the manual pages. Run after the
# test and windows presets.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 "$root/tools/container.py" sample "$work/sample.bin"
programs=(Yarnel Yarnel-info Yarnel-join Yarnel-scan Yarnel-salvage Yarnel-recover)

echo "--- manual pages"
mandoc -Tlint "$root"/man/*.1 || { echo "mandoc -Tlint reports the above"; exit 1; }
echo "mandoc -Tlint: nothing to report on $(ls "$root"/man/*.1 | wc -l) pages"

echo "--- Debian packages"
rm -f "$root"/build/test/*.deb
(cd "$root/build/test" && cpack -G DEB >/dev/null)
deb=$(ls "$root"/build/test/yarnel_*.deb)
dev=$(ls "$root"/build/test/libyarnel-dev_*.deb)
py=$(ls "$root"/build/test/python3-yarnel_*.deb)
for package in "$root"/build/test/*.deb; do
  lintian --display-info --fail-on error,warning,info "$package" || { echo "lintian reports the above"; exit 1; }
done
echo "lintian: nothing to report on $(ls "$root"/build/test/*.deb | wc -l) packages"
dpkg-deb -x "$deb" "$work/deb"
dpkg-deb -x "$dev" "$work/dev"
for program in "${programs[@]}"; do
  [ -x "$work/deb/usr/bin/$program" ] || { echo "no $program in $(basename "$deb")"; exit 1; }
  [ -f "$work/deb/usr/share/man/man1/$program.1.gz" ] || { echo "no manual page for $program"; exit 1; }
  # lintian checks PIE, RELRO, BIND_NOW and fortify, but not the canaries.
  readelf --dyn-syms -W "$work/deb/usr/bin/$program" | grep ' __stack_chk_fail' >/dev/null ||
    { echo "$program in $(basename "$deb") has no stack protector"; exit 1; }
done
(
  cd "$work"
  bin=$work/deb/usr/bin
  "$bin/Yarnel-info" sample.bin | tail -1 | grep -qx ok
  "$bin/Yarnel" sample.bin | tail -1 | grep -qx 'Done!'
  "$bin/Yarnel-join" --layout-from sample.bin joined.bin sample.bin_000 sample.bin_001 sample.bin_002 >/dev/null
  cmp sample.bin joined.bin
  # A sample cut short: the salvage keeps what it can and says so (status 3).
  head -c 5000 sample.bin > cut.bin
  status=0; "$bin/Yarnel-salvage" cut.bin >/dev/null || status=$?
  [ "$status" = 3 ] && cmp -n 1000 cut.bin_000 sample.bin_000 || { echo "Yarnel-salvage on a cut sample: $status"; exit 1; }
  mkdir carved
  { head -c 77 /dev/zero; cat sample.bin; } > embedded.bin
  "$bin/Yarnel-scan" --carve carved embedded.bin | tail -1 | grep -qx 'embedded.bin: 1 candidate, 1 complete'
  cmp sample.bin carved/embedded.bin@0x4d.bin
  "$bin/Yarnel-recover" -o recovered embedded.bin | tail -1 | grep -q '^1 image, 1 container: 1 complete, '
  cmp sample.bin_000 recovered/embedded.bin@0x4d/stream_000
)
# The library's folder is lib/ or Debian's lib/<triplet>.
libdir=$(dirname "$(find "$work/dev/usr/lib" -name libyarnel.a)")
libdir=${libdir#"$work/dev/usr/"}
for file in include/yarnel/util.h include/yarnel/container.h "$libdir/libyarnel.a" "$libdir/pkgconfig/yarnel.pc" \
            "$libdir/cmake/Yarnel/YarnelConfig.cmake" "$libdir/cmake/Yarnel/YarnelConfigVersion.cmake"; do
  [ -f "$work/dev/usr/$file" ] || { echo "no $file in $(basename "$dev")"; exit 1; }
done
# The development package alone builds a program against the library.
# shellcheck disable=SC2046
g++ -std=c++17 -o "$work/list_frames" "$root/examples/list_frames.cpp" \
  $(PKG_CONFIG_PATH=$work/dev/usr/$libdir/pkgconfig pkg-config --cflags --libs yarnel)
"$work/list_frames" "$work/sample.bin" | tail -1 | grep -q '^complete: '
echo "unpacked $(basename "$deb") and $(basename "$dev"): split, inspected, joined, scanned and built against"

# The Python module, from its package and from cmake --install, each where
# Debian's /usr/bin/python3 looks under its prefix: imported from there alone
# (-I: no PYTHONPATH, no user site), with the package's folder as the root.
dpkg-deb -x "$py" "$work/py"
site_of() { /usr/bin/python3 -c 'import sys; print("\n".join(sys.path))' | grep -x "$1"; }
check_import() {
  local prefix=$1 site=$2
  [ -f "$prefix/${site#/}/yarnel.pyi" ] || { echo "no yarnel.pyi in $prefix/$site"; exit 1; }
  (cd "$work" && /usr/bin/python3 -I -c "import sys; sys.path[:] = ['$prefix' + p for p in sys.path if p]
import yarnel
assert yarnel.__file__.startswith('$prefix$site/'), yarnel.__file__
assert yarnel.info('sample.bin').ok and len(yarnel.split('sample.bin', prefix='py')) == 3")
  cmp "$work/py_001" "$work/sample.bin_001"
}
check_import "$work/py" "$(site_of /usr/lib/python3/dist-packages)"
cmake --install "$root/build/test" --prefix "$work/installed/usr/local" --component python >/dev/null
check_import "$work/installed" "$(site_of '/usr/local/lib/python3\.[0-9]*/dist-packages')"
echo "unpacked $(basename "$py") and installed the module under /usr/local: imported by /usr/bin/python3, split a sample"

echo "--- Windows .zip"
rm -f "$root"/build/windows/yarnel-*.zip
(cd "$root/build/windows" && cpack -G ZIP >/dev/null)
zip=$(ls "$root"/build/windows/yarnel-*.zip)
mkdir "$work/unzipped"
python3 -m zipfile -e "$zip" "$work/unzipped"
for program in "${programs[@]}"; do
  [ -n "$(find "$work/unzipped" -name "$program.exe")" ] || { echo "no $program.exe in $zip"; exit 1; }
done
for file in include/yarnel/util.h include/yarnel/container.h lib/libyarnel.a; do
  [ -n "$(find "$work/unzipped" -path "*/$file")" ] || { echo "no $file in $zip"; exit 1; }
done
# What a Windows user reads: README.txt and LICENSE.txt beside bin/, the
# manual pages in HTML, all with CR LF line ends; no troff source.
top=$(dirname "$(find "$work/unzipped" -name Yarnel.exe)")/..
documents=("$top/README.txt" "$top/LICENSE.txt")
for program in "${programs[@]}"; do documents+=("$top/doc/$program.html"); done
for file in "${documents[@]}"; do
  [ -s "$file" ] || { echo "no ${file#"$top/"} in $zip"; exit 1; }
  ! grep -q $'[^\r]$\|^$' "$file" || { echo "${file#"$top/"} in $zip has lines without CR LF"; exit 1; }
done
grep -q '<b>Yarnel</b>' "$top/doc/Yarnel.html" || { echo "doc/Yarnel.html in $zip is no rendered page"; exit 1; }
[ -z "$(find "$work/unzipped" -name '*.1')" ] || { echo "troff pages in $zip"; exit 1; }
bin=$(dirname "$(find "$work/unzipped" -name Yarnel.exe)")
export WINEPREFIX=$root/build/windows/wine-prefix
(
  cd "$work"
  rm -f sample.bin_00?
  "$root/tools/wine-run.sh" "$bin/Yarnel.exe" sample.bin | tr -d '\r' | tail -1 | grep -qx 'Done!'
  "$root/tools/wine-run.sh" "$bin/Yarnel-join.exe" --layout-from sample.bin joined.exe.bin \
    sample.bin_000 sample.bin_001 sample.bin_002 >/dev/null
  cmp sample.bin joined.exe.bin
  "$root/tools/wine-run.sh" "$bin/Yarnel-salvage.exe" sample.bin | tr -d '\r' | tail -1 | grep -qx 'bytes skipped: 0'
  mkdir carved.exe
  "$root/tools/wine-run.sh" "$bin/Yarnel-scan.exe" --carve carved.exe embedded.bin | tr -d '\r' | tail -1 |
    grep -qx 'embedded.bin: 1 candidate, 1 complete'
  cmp sample.bin carved.exe/embedded.bin@0x4d.bin
)
echo "unpacked $(basename "$zip") and split, joined, salvaged and scanned a sample with its programs under Wine"
