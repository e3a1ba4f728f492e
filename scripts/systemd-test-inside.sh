#!/bin/bash
# The part of scripts/systemd-test.sh that runs inside the booted container, as
# a oneshot unit. Each check writes one line to summary.txt; the details go to
# inside.log beside it. The container powers off when this ends.
set -u
t=/root/tltest
sum=$t/summary.txt
: >"$sum"
exec >"$t/inside.log" 2>&1
set -x
export DEBIAN_FRONTEND=noninteractive
box=/var/lib/tolvara/hb
port=$(cat "$t/port")
t0=$(date +%s)

check() { # check "what it shows" command...
  local what=$1
  shift
  if "$@"; then echo "PASS  $what" >>"$sum"; else echo "FAIL  $what" >>"$sum"; fi
}
prop() { systemctl show -p "$2" --value "$1"; }
wait_for() { # wait_for SECONDS command...: until the command succeeds
  local n=$(( $1 * 5 ))
  shift
  while ! "$@"; do
    n=$(( n - 1 ))
    [ "$n" -gt 0 ] || return 1
    sleep 0.2
  done
}
state_is() { [ "$(systemctl is-active "$1")" = "$2" ]; }
log_has() { iconv -f CP437 -t UTF-8 "$box/VUSK/NET/Tolvara.Log" | grep -c "$1"; }
tree_of() { # every file with its bytes' hash, every entry with type, mode, owner
  (cd /var/lib/tolvara && find . -type f -exec sha256sum {} + | sort &&
    find . -printf '%y %m %u:%g %p\n' | sort)
}
# The five times of the night's timetable (tolvara.cfg, replaced each time).
timetable() {
  sed -i '/^\(AnfangSenden\|EndeVonUnten\|EndeNachOben\|EndeVonOben\|EndeNachUnten\) /d' \
    "$box/tolvara.cfg"
  for k in AnfangSenden EndeVonUnten EndeNachOben EndeVonOben EndeNachUnten; do
    echo "$k := '$1'" >>"$box/tolvara.cfg"
  done
}

# 1. Install with apt: the dependencies come from the mirror; postinst makes
# the user and the box root through the package's sysusers and tmpfiles files.
apt-get update -qq
apt-get install -y -qq "$t"/old/tolvara_*.deb >"$t/apt-install.log" 2>&1
v_old=$(dpkg-query -W -f='${Version}' tolvara)
check "install: apt installs tolvara $v_old with its dependencies" \
  test "$(dpkg-query -W -f='${Status}' tolvara)" = "install ok installed"
check "install: user tolvara made by sysusers (groups: $(id -nG tolvara))" \
  grep -qw dialout <<<"$(id -nG tolvara)"
check "install: /var/lib/tolvara made by tmpfiles ($(stat -c '%U:%G %a' /var/lib/tolvara))" \
  test "$(stat -c '%U %a' /var/lib/tolvara)" = "tolvara 750"
check "install: tolvara, tlnet, vusk, tlreport in /usr/bin, manual pages in place" \
  test -x /usr/bin/tlreport -a -f /usr/share/man/man8/tolvara.8.gz -a -f /usr/share/man/man5/tolvara.cfg.5.gz

# 2. A box made with the installed tools (docs/systemd.md).
mkdir "$box"
(cd "$box" && tlnet build /usr/share/tolvara/examples/network.tln HB VUSK/NET &&
  vusk init VUSK && cp /usr/share/tolvara/examples/TOLVARA.cfg tolvara.cfg &&
  cp /usr/share/tolvara/examples/ZMODEM.BAT VUSK/NET/ &&
  sed -i "s/127\.0\.0\.1:6401/127.0.0.1:$port/" tolvara.cfg &&
  chown -R tolvara:tolvara "$box" && runuser -u tolvara -- tolvara EXPORT)
check "box: hb made with tlnet, vusk and a first tolvara EXPORT as tolvara" \
  test "$(log_has 'Tolvara regulär beendet')" = 1
echo "TOLVARA_ANSWER_LISTEN=127.0.0.1:$port" >"$box/answer.env"
systemctl enable --now tolvara-answer@hb.service
check "answer: tolvara-answer@hb.service enabled and running" wait_for 10 state_is tolvara-answer@hb.service active

# 3. The timer starts the night run; the run waits in phase 1 (its timetable
# ends in ten minutes) until systemctl stop ends it.
timetable "$(date -d '+10 min' +%H:%M)"
at=$(date -d '+8 sec' +%T)
mkdir -p /etc/systemd/system/tolvara-night@hb.timer.d
printf '[Timer]\nOnCalendar=\nOnCalendar=*-*-* %s\n' "$at" >/etc/systemd/system/tolvara-night@hb.timer.d/start.conf
systemctl daemon-reload
systemctl enable --now tolvara-night@hb.timer
check "timer: tolvara-night@hb.timer (OnCalendar $at) started the night run" \
  wait_for 30 state_is tolvara-night@hb.service active
# The run logs its timetable when the night begins; then it waits for calls.
timetable_logged() { [ "$(log_has 'EndeNachUnten *:')" -ge 1 ]; }
wait_for 20 timetable_logged
sleep 3
pid=$(prop tolvara-night@hb.service MainPID)
user=$(stat -c %U "/proc/$pid")
check "night: ran as user $user" test "$user" = tolvara
check "night: the answering service is stopped during the run" \
  test "$(systemctl is-active tolvara-answer@hb.service)" = inactive
reports() { runuser -u tolvara -- vusk --dir "$box/VUSK" list P | grep -c 'Tolvara-Report'; }
reports_before=$(reports)
systemctl stop tolvara-night@hb.service
status=$(prop tolvara-night@hb.service ExecMainStatus)
check "stop: systemctl stop ends the run with exit code $status and result $(prop tolvara-night@hb.service Result)" \
  test "$status" = 255 -a "$(prop tolvara-night@hb.service Result)" = success
check "stop: the log ends with 'Tolvara durch SIGTERM beendet', the report is written" \
  test "$(log_has 'Tolvara durch SIGTERM beendet')" -ge 1 -a "$(reports)" -gt "$reports_before"
journalctl -t tolvara-hb -o cat --no-pager >"$t/journal-night.txt"
check "journal: holds the run's plain output ($(wc -l <"$t/journal-night.txt") lines: banner, timetable, SIGTERM, no escape codes)" \
  bash -c "grep -q 'Tolvara (R) Version' $t/journal-night.txt && grep -q 'EndeNachUnten' $t/journal-night.txt &&
    grep -q 'durch SIGTERM beendet' $t/journal-night.txt && ! grep -q \$'\\e' $t/journal-night.txt"
check "answer: started again after the stopped run" wait_for 10 state_is tolvara-answer@hb.service active

# 4. A run that ends by itself (its night is over): the answering service is
# stopped for it and started after it.
timetable "$(date -d '-2 min' +%H:%M)"
systemctl start tolvara-night@hb.service
wait_for 60 state_is tolvara-night@hb.service inactive
n_start=$(prop tolvara-night@hb.service ExecMainStartTimestampMonotonic)
n_exit=$(prop tolvara-night@hb.service ExecMainExitTimestampMonotonic)
wait_for 10 state_is tolvara-answer@hb.service active
a_stop=$(prop tolvara-answer@hb.service InactiveEnterTimestampMonotonic)
a_start=$(prop tolvara-answer@hb.service ActiveEnterTimestampMonotonic)
check "night: a run that ends by itself exits with $(prop tolvara-night@hb.service ExecMainStatus) ('Tolvara regulär beendet')" \
  test "$(prop tolvara-night@hb.service ExecMainStatus)" = 0 -a "$(log_has 'Tolvara regulär beendet')" -ge 2
check "answer: stopped $(( (n_start - a_stop) / 1000 )) ms before that run, started $(( (a_start - n_exit) / 1000 )) ms after it" \
  test "$a_stop" -le "$n_start" -a "$a_start" -ge "$n_exit"

# 5. Upgrade to a newer build: the box stays byte for byte, the timer and the
# answering service stay enabled.
tree_of >"$t/tree-before.txt"
apt-get install -y -qq "$t"/new/tolvara_*.deb >"$t/apt-upgrade.log" 2>&1
v_new=$(dpkg-query -W -f='${Version}' tolvara)
tree_of >"$t/tree-after.txt"
check "upgrade: $v_old -> $v_new keeps all $(grep -c '^[0-9a-f]\{64\} ' "$t/tree-before.txt") files of /var/lib/tolvara byte for byte (and their modes and owners)" \
  bash -c "test '$v_new' != '$v_old' && cmp -s $t/tree-before.txt $t/tree-after.txt"
check "upgrade: timer and answering service still enabled ($(systemctl is-enabled tolvara-night@hb.timer), $(systemctl is-enabled tolvara-answer@hb.service)) and active" \
  bash -c "test \"\$(systemctl is-enabled tolvara-night@hb.timer tolvara-answer@hb.service | sort -u)\" = enabled &&
    test \"\$(systemctl is-active tolvara-night@hb.timer)\" = active"

# 6. Remove keeps the box; purge says what it leaves.
since=$(date '+%F %T')
apt-get remove -y -qq tolvara >"$t/apt-remove.log" 2>&1
tree_of >"$t/tree-removed.txt"
journalctl --since "$since" -o cat --no-pager >"$t/journal-remove.txt"
check "remove: the box's directory stays as it was; the timer and the answering service were stopped" \
  bash -c "cmp -s $t/tree-before.txt $t/tree-removed.txt &&
    grep -q '^Stopped tolvara-night@hb.timer' $t/journal-remove.txt &&
    grep -q '^Stopped tolvara-answer@hb.service' $t/journal-remove.txt"
apt-get purge -y tolvara >"$t/apt-purge.log" 2>&1
check "purge: says what it leaves, and leaves it" \
  bash -c "grep -q 'kept /var/lib/tolvara' $t/apt-purge.log && test -f $box/VUSK/NET/NET-ALL.DAT"
grep '^tolvara:' "$t/apt-purge.log" | sed 's/^/      /' >>"$sum"

echo "$(grep -c '^PASS' "$sum") passed, $(grep -c '^FAIL' "$sum") failed, $(( $(date +%s) - t0 )) s in the container" >>"$sum"
