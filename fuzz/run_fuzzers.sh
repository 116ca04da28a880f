#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each for a while.
#   fuzz/run_fuzzers.sh [seconds per target, default 180] [target...]
# Crashes are copied to fuzz/regressions/<target>/, which the test suite
# replays; commit them with the fix.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-180}
shift || true
build=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$build" -DORRISK_FUZZ=ON -DORRISK_TESTS=OFF -DORRISK_BENCHMARKS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
targets=("$@")
if ((${#targets[@]} == 0)); then
  for exe in "$build"/fuzz/*_fuzz; do targets+=("$(basename "$exe" _fuzz)"); done
fi
corpus=../shared/corpus
status=0
for t in "${targets[@]}"; do
  work="$build/fuzz-work/$t"
  mkdir -p "$work/corpus" "$work/crashes"
  seeds=("$work/corpus")
  case "$t" in
    axr) seeds+=("$corpus/generic") ;;
    vlx|jpeg) seeds+=("$corpus/jpeg") ;;
    snq|mp3) seeds+=("$corpus/mp3") ;;
    gmv|image) seeds+=("$corpus/image") ;;
    tvz|mrw) seeds+=("$corpus/generic") ;;
  esac
  existing=()
  for s in "${seeds[@]}"; do [[ -d "$s" ]] && existing+=("$s"); done
  echo "== $t for ${seconds}s"
  if ! "$build/fuzz/${t}_fuzz" -max_total_time="$seconds" -max_len=${ORRISK_FUZZ_MAX_LEN:-16384} -timeout=20 -rss_limit_mb=2048 \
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
