#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test. Exit code non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
jobs=$(nproc)

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$jobs"

# The Qt-free platform, engine and settings tests once more under ThreadSanitizer.
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVALKYN_TSAN=ON \
      -DVALKYN_BUILD_GUI=OFF -DVALKYN_BUILD_BENCH=OFF
cmake --build build-tsan -j"$jobs"

# The Qt-free platform tests, the emulated kernel's included, once more under AddressSanitizer
# (leaks are checked at exit). Only their targets are built, to keep the run short.
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVALKYN_ASAN=ON \
      -DVALKYN_BUILD_GUI=OFF -DVALKYN_BUILD_BENCH=OFF
cmake --build build-asan -j"$jobs" --target test_platform test_platform_umockdev

status=0
(cd build-asan && ASAN_OPTIONS="halt_on_error=1 detect_leaks=1" \
   ctest --output-on-failure -j"$jobs" --timeout 300 -L platform) || status=1
(cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
   ctest --output-on-failure -j"$jobs" --timeout 300) || status=1
(cd build && ctest --output-on-failure -j"$jobs" --timeout 300) || status=1
exit $status
