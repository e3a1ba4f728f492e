#!/usr/bin/env bash
# Tries the Debian package under a real systemd, as a sysop would use it: boots
# Debian 12 in a systemd-nspawn container, installs the package there with apt,
# makes a box under /var/lib/tolvara with the installed tools, runs its night
# service from its timer, stops a run, lets one end by itself, upgrades to a
# newer build, removes and purges the package. Prints a short summary and ends
# with 0 when every check passed.
#
# Run as root on a Debian 12 machine with the package mirror reachable:
#   bash scripts/systemd-test.sh
# It builds the package in build-release/ (TOLVARA_RELEASE_DIR) and keeps the
# Debian base system in /var/tmp/tolvara-nspawn/base (TOLVARA_NSPAWN_DIR), made
# once by debootstrap; every run boots a fresh copy of it.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
work=${TOLVARA_NSPAWN_DIR:-/var/tmp/tolvara-nspawn}
build=${TOLVARA_RELEASE_DIR:-$here/build-release}
started=$(date +%s)

if [ "$(id -u)" -ne 0 ]; then
  echo "systemd-test.sh: run as root (debootstrap and systemd-nspawn need it)" >&2
  exit 1
fi
for tool in debootstrap systemd-nspawn cpack; do
  command -v "$tool" >/dev/null || {
    echo "systemd-test.sh: $tool missing (bash scripts/setup.sh installs it)" >&2
    exit 1
  }
done
mkdir -p "$work"

# The package, and a newer build of it for the upgrade (only the version is
# raised; the contents are the same).
step() { printf '%s: %s\n' "$(date +%T)" "$*"; }
step "building the package in $build"
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTOLVARA_TESTS=OFF \
  "${launcher[@]}" >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
rm -rf "$work/debs"
mkdir -p "$work/debs/old" "$work/debs/new"
(cd "$build" && cpack -G DEB -B "$work/debs/old" >/dev/null &&
  cpack -G DEB -D CPACK_PACKAGE_VERSION="$version+1" -B "$work/debs/new" >/dev/null)

if [ ! -x "$work/base/lib/systemd/systemd" ]; then
  step "debootstrap of Debian 12 into $work/base (once)"
  rm -rf "$work/base.part"
  debootstrap --variant=minbase --include=systemd,systemd-sysv,dbus bookworm \
    "$work/base.part" >"$work/debootstrap.log" 2>&1 ||
    { tail -5 "$work/debootstrap.log" >&2; exit 1; }
  mv "$work/base.part" "$work/base"
fi

step "booting a fresh copy of it"
root=$work/root
rm -rf "$root"
cp -a "$work/base" "$root"
t=$root/root/tltest
mkdir -p "$t/old" "$t/new"
cp "$work"/debs/old/*.deb "$t/old/"
cp "$work"/debs/new/*.deb "$t/new/"
cp "$here/scripts/systemd-test-inside.sh" "$t/inside.sh"
# The container shares the host's network (apt needs it): the box's virtual
# modem takes a free port, not the example's 6401, which tests here may use.
python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])' \
  >"$t/port"
cat >"$root/etc/systemd/system/tltest.service" <<'EOF'
[Unit]
Description=Tolvara package test
After=multi-user.target
[Service]
Type=oneshot
ExecStart=/bin/bash /root/tltest/inside.sh
ExecStopPost=/bin/systemctl --no-block poweroff
StandardOutput=journal
EOF
ln -s /etc/systemd/system/tltest.service "$root/etc/systemd/system/multi-user.target.wants/tltest.service"

timeout 900 systemd-nspawn -q -D "$root" --boot --register=no --keep-unit \
  >"$work/boot.log" 2>&1 || true

echo
echo "== Tolvara package under systemd (Debian 12, systemd-nspawn) =="
if [ ! -s "$t/summary.txt" ]; then
  echo "FAIL  the test in the container left no summary; see $work/boot.log"
  exit 1
fi
cat "$t/summary.txt"
echo "whole run $(( $(date +%s) - started )) s; details in $t/"
! grep -q '^FAIL' "$t/summary.txt"
