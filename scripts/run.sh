#!/usr/bin/env bash
# Installs what is missing, builds and starts Valkyn. Arguments are passed to the program (a device
# instance id, optionally followed by /C). Without a device id and without a USB bus to look at, the
# program runs on the emulated bus.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)" --target valkyn

# No USB bus: no sysfs USB folder, or one without any device in it.
if [ $# -eq 0 ] && [ -z "${VALKYN_USB_BACKEND:-}" ] && [ -z "$(ls -A /sys/bus/usb/devices 2>/dev/null)" ]; then
  export VALKYN_USB_BACKEND=emulated
fi
exec ./build/app/valkyn "$@"
