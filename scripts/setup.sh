#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the demo need.
# Idempotent; run as root on a fresh Debian 12 machine.
set -euo pipefail

packages=(
  build-essential cmake          # compiler and build
  googletest libgtest-dev libgmock-dev   # unit tests
  libbenchmark-dev               # benchmarks in bench/
  crashmail                      # the FidoNet tosser bench/import_compare_bench.py compares with
  zip unzip                      # external packer and unpacker (a setting), and the tests' reference
  pkg-config libzip-dev libisal-dev libdeflate-dev zlib1g-dev   # packing and unpacking in the process
  libssl-dev openssl             # TLS 1.3 on the virtual modem's line; openssl s_client in a test
  lrzsz                          # sz/rz behind ZMODEM.BAT
  faketime libfaketime           # shifted clocks for the night-run tests and the demo
  python3                        # the test harness of the whole-network tests
  systemd                        # systemd-analyze: the installation tests verify the units
  mandoc                         # the manual page test renders every page with warnings as errors
  lintian                        # the package test checks the Debian package
  debootstrap systemd-container  # scripts/systemd-test.sh: the package under a booted Debian 12
  chromium                       # headless render test of tlreport's page
  clang-16 libclang-rt-16-dev    # the fuzz targets (libFuzzer, sanitizers) run by test.sh
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup.sh: missing packages: ${missing[*]} (run as root to install them)" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}"
fi
