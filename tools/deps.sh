#!/bin/sh
# Installs what building and testing need, when it is missing (Debian, as root).
set -e
need=""
for p in cmake g++ make libusb-dev umockdev libumockdev-dev gir1.2-umockdev-1.0 \
         python3 python3-gi python3-pytest libgtest-dev googletest libbenchmark-dev; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || need="$need $p"
done
if [ -n "$need" ]; then
  echo "Installing:$need"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq || true
  apt-get install -y -qq $need
fi
