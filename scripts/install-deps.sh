#!/bin/sh
# Installs the Debian 12 packages that building, running and testing need.
# Run as root (or through sudo).
set -e
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends \
  build-essential cmake ninja-build pkg-config git \
  libgtest-dev libgmock-dev libbenchmark-dev \
  libtirpc-dev rpcbind liblxi-dev lxi-tools \
  python3 python3-pyvisa-py locales \
  libpugixml-dev libxml2-utils python3-xmlschema
