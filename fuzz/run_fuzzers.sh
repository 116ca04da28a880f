#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each for a while.
#   fuzz/run_fuzzers.sh [seconds per target, default 180] [target...]
# Crashes are copied to fuzz/regressions/<target>/, which the test suite
# replays; commit them with the fix.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-180}
shift || true
build="$(pwd)/build-fuzz"
CC=clang CXX=clang++ cmake -S . -B "$build" -DORRISK_FUZZ=ON -DORRISK_TESTS=OFF -DORRISK_BENCHMARKS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target fuzz_all >"$build/build.log" 2>&1 || { tail -30 "$build/build.log"; exit 1; }
targets=("$@")
if ((${#targets[@]} == 0)); then
  for exe in "$build"/fuzz/*_fuzz "$build"/tools/*/*_fuzz; do
    [[ -x "$exe" ]] || continue
    targets+=("$(basename "$exe" _fuzz)")
  done
fi
# Seeds from the wider corpus when ORRISK_CORPUS names it, else from testdata/.
corpus="${ORRISK_CORPUS:-$(pwd)/testdata}"
# Seeds in the compressed formats, made from the corpus by the libraries.
seeds_root="$build/fuzz-seeds"
mkdir -p "$seeds_root"/{vlx,gmv,snq,oxa}
if [[ -x "$build/fuzz/make_seeds" && -d "$corpus" ]]; then
  "$build/fuzz/make_seeds" velmar "$seeds_root/vlx" "$corpus"/jpeg/tiny-*.jpg "$corpus"/jpeg/cjpeg-q30.jpg >/dev/null
  "$build/fuzz/make_seeds" glimmet "$seeds_root/gmv" "$corpus"/image/bmp24-3x50-bmp3.bmp "$corpus"/image/bmp1-33x40-bmp3.bmp >/dev/null
  "$build/fuzz/make_seeds" sondrel "$seeds_root/snq" "$corpus"/mp3/*.mp3 >/dev/null
fi
# A small archive of each method as the archive target's seed.
if [[ -x "$build/archive/orrisk" ]]; then
  tool="$build/archive/orrisk"
  seed_work=$(mktemp -d)
  cp "$corpus"/jpeg/tiny-1x1.jpg "$corpus"/image/bmp1-33x40-bmp3.bmp "$corpus"/generic/one-byte.bin "$seed_work"/ 2>/dev/null || true
  head -c 3000 "$corpus"/generic/server.log > "$seed_work"/log.txt 2>/dev/null || true
  (cd "$seed_work" && "$tool" a -np seed.oxa ./* >/dev/null 2>&1 && cp seed.oxa "$seeds_root/oxa/") || true
  rm -rf "$seed_work"
fi
status=0
for t in "${targets[@]}"; do
  work="$build/fuzz-work/$t"
  mkdir -p "$work/corpus" "$work/crashes"
  seeds=("$work/corpus")
  case "$t" in
    axr|tvz|mrw) seeds+=("$corpus/generic") ;;
    jpeg) seeds+=("$corpus/jpeg") ;;
    mp3) seeds+=("$corpus/mp3") ;;
    image) seeds+=("$corpus/image") ;;
    vlx|gmv|snq|oxa) seeds+=("$seeds_root/$t") ;;
  esac
  seeds+=("$(pwd)/fuzz/regressions/$t")
  existing=()
  for s in "${seeds[@]}"; do [[ -d "$s" ]] && existing+=("$s"); done
  echo "== $t for ${seconds}s"
  exe=""
  for candidate in "$build"/fuzz/${t}_fuzz "$build"/tools/*/${t}_fuzz; do
    if [[ -x "$candidate" ]]; then exe=$candidate; break; fi
  done
  if ! "$exe" -max_total_time="$seconds" -max_len=${ORRISK_FUZZ_MAX_LEN:-16384} -timeout=20 -rss_limit_mb=2048 \
      -artifact_prefix="$work/crashes/" "${existing[@]}" >"$work/log.txt" 2>&1; then
    status=1
    echo "   failure; see $work/log.txt"
  fi
  if compgen -G "$work/crashes/*" >/dev/null; then
    mkdir -p "fuzz/regressions/$t"
    cp "$work"/crashes/* "fuzz/regressions/$t/"
    echo "   kept $(ls "$work/crashes" | wc -l) input(s) in fuzz/regressions/$t/"
  fi
  grep -E '^#[0-9]+.*(DONE|pulse)' "$work/log.txt" | tail -1 || true
done
exit $status
