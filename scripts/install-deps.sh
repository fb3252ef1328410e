#!/bin/sh
# Installs the Debian 12 packages that building, running and testing need.
# Run it as root, or as a user who may use sudo: only the package step is
# elevated, and only when a package is missing (nothing is asked for when
# everything is installed already).
set -e
PACKAGES="build-essential cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  libtirpc-dev rpcbind liblxi-dev lxi-tools
  python3 python3-pyvisa-py locales
  libpugixml-dev libxml2-utils python3-xmlschema
  qt6-base-dev fonts-dejavu-core"

missing=""
for p in $PACKAGES; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing="$missing $p"
done
if [ -z "$missing" ]; then
  echo "install-deps: every package is installed"
  exit 0
fi

if [ "$(id -u)" = 0 ]; then
  as_root=""
elif command -v sudo >/dev/null 2>&1; then
  as_root="sudo"
else
  echo "install-deps: missing packages:$missing" >&2
  echo "install-deps: run this script as root (or install sudo)" >&2
  exit 1
fi
echo "install-deps: installing$missing"
$as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq
# shellcheck disable=SC2086 # one word per package
$as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing
