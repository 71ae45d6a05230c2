#!/usr/bin/env bash
# Installs the library from build/test into a temporary prefix, as a user
# would, then builds the examples against it twice, with find_package and
# with pkg-config, each in a build folder of its own, and runs them on a
# sample. Run after the test preset.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
cmake --install "$root/build/test" --prefix "$prefix" >/dev/null
python3 "$root/tools/container.py" sample "$work/sample.bin"

expected=$(printf '%s\n' "3 streams" "frame 0 at 40: 700 1500 300" "frame 1 at 2560: 1000 548 500" \
                          "frame 2 at 4628: 4000 0 123" "complete: 8771 bytes")

echo "--- find_package(Yarnel)"
cmake -S "$root/examples" -B "$work/with-cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/with-cmake" >/dev/null
[ "$("$work/with-cmake/list_frames" "$work/sample.bin")" = "$expected" ] || { echo "list_frames says otherwise"; exit 1; }
"$work/with-cmake/show_header" "$work/sample.bin" | tail -1 | grep -qx 'streams: 3'
# The salvage into memory holds what Yarnel-salvage writes, on a sample with
# bytes inserted between its second and third frames.
python3 - "$work/sample.bin" "$work/damaged.bin" <<'PY'
import sys
data = open(sys.argv[1], "rb").read()
open(sys.argv[2], "wb").write(data[:4628] + bytes(range(256)) + data[4628:])
PY
(cd "$work" && "$root/build/test/Yarnel-salvage" damaged.bin >/dev/null) && status=0 || status=$?
salvaged=$(python3 - "$work/damaged.bin" "$status" <<'PY'
import sys
for i in range(3):
    data = open(f"{sys.argv[1]}_{i:03d}", "rb").read()
    h = 0xcbf29ce484222325
    for b in data:
        h = ((h ^ b) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    print(f"stream {i} {len(data)} {h:016x}")
print("gaps 1")
print(f"status {sys.argv[2]}")
PY
)
[ "$status" = 3 ] && [ "$("$work/with-cmake/salvage_to_memory" "$work/damaged.bin")" = "$salvaged" ] ||
  { echo "salvage_to_memory says otherwise than Yarnel-salvage ($status): $salvaged"; exit 1; }
# The scanner finds what Yarnel-scan finds, the sample twice and the damaged
# copy (whose walk breaks) between them.
cat "$work/sample.bin" "$work/damaged.bin" "$work/sample.bin" > "$work/scanned.bin"
scanned=$("$root/build/test/Yarnel-scan" --json --nested "$work/scanned.bin" | python3 -c '
import json, sys
dash = lambda v: "-" if v is None else str(v)
for line in sys.stdin:
    c = json.loads(line)
    print(c["offset"], c["status"], dash(c["streams"]), c["frames"], dash(c["length"]))')
[ "$("$work/with-cmake/scan_file" --nested "$work/scanned.bin")" = "$scanned" ] ||
  { echo "scan_file says otherwise than Yarnel-scan: $scanned"; exit 1; }

echo "--- pkg-config yarnel"
# In lib/ or Debian's lib/<triplet>.
PKG_CONFIG_PATH=$(dirname "$(find "$prefix" -name yarnel.pc)")
export PKG_CONFIG_PATH
mkdir "$work/with-pkg-config"
for example in list_frames show_header salvage_to_memory scan_file; do
  # shellcheck disable=SC2046
  g++ -std=c++17 -o "$work/with-pkg-config/$example" "$root/examples/$example.cpp" $(pkg-config --cflags --libs yarnel)
done
[ "$("$work/with-pkg-config/list_frames" "$work/sample.bin")" = "$expected" ] || { echo "list_frames says otherwise"; exit 1; }
[ "$("$work/with-pkg-config/salvage_to_memory" "$work/damaged.bin")" = "$salvaged" ] ||
  { echo "salvage_to_memory says otherwise"; exit 1; }
[ "$("$work/with-pkg-config/scan_file" --nested "$work/scanned.bin")" = "$scanned" ] ||
  { echo "scan_file says otherwise"; exit 1; }
# A broken container is described, with the splitter's words.
head -c 5000 "$work/sample.bin" > "$work/cut.bin"
status=0; said=$("$work/with-pkg-config/list_frames" "$work/cut.bin") || status=$?
[ "$status" = 1 ] && [ "$(tail -1 <<<"$said")" = 'broken at frame 2 (byte 4628): fread: unexpected EOF' ] ||
  { echo "list_frames on a cut container: status $status, $said"; exit 1; }
status=0; said=$("$work/with-pkg-config/show_header" "$work/cut.bin" 99999 2>&1) || status=$?
[ "$status" = 1 ] && grep -qE '^util\.cpp:[0-9]+:get_32_be:fread: unexpected EOF$' <<<"$said" ||
  { echo "show_header past the end: status $status, $said"; exit 1; }
echo "built the examples against the installed library with find_package and with pkg-config, and ran them"
