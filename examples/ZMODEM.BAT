#!/bin/sh
# ZMODEM.BAT: the transfer script that tolvara starts for each packet transfer,
# here with lrzsz (sz/rz). A sysop may replace it by any program that keeps the
# same contract:
#
#   ZMODEM.BAT <port> <sz|rz|bi> <file> <dsz.out|con> <protocol> <baud>
#
#   port      the modem's port number (only shown here)
#   sz|rz|bi  send <file>, receive <file>, or both at once
#   file      name of the packet, without directory; the script runs in the
#             exchange directory, where the packet is sent from / received into
#   dsz.out   where the transfer program's screen output goes ("con": the terminal)
#   protocol  the protocol letter agreed with the peer: Z ZMODEM, Y YMODEM, X XMODEM
#   baud      the connection speed (only written into the log line)
#
# The modem line is the descriptor named by TOLVARA_LINE_FD (inherited from
# tolvara, always below 10, so any POSIX shell can redirect it); without that
# variable it is standard input and output. On success the script
# creates "zmodem.ok" in the current directory. For every file it appends
# one line to the transfer log ($DSZLOG, default DSZ.LOG) in this layout:
#
#   R  12345  38400 bps  3086 cps    0 errors     0  1024 AC--HB--.ZIP -1
#
# word 1 the status letter (Z sent, R received, E failed), word 2 the bytes,
# word 11 the file name. lrzsz writes no such log of its own.
#
# Received files arrive in a private directory first: a leftover or a partial file
# from an aborted transfer can never pass for the received packet, and a peer can
# place nothing in the exchange directory but the one file that is expected.

port=$1 verb=$2 file=$3 out=$4 proto=$5 baud=$6

log=${DSZLOG:-DSZ.LOG}
errors=0

# The receiver runs in a directory of its own: names relative to here are made full.
here=$(pwd)
case "$log" in /*) ;; *) log=$here/$log ;; esac
case "$out" in con|/*) ;; *) out=$here/$out ;; esac

case "$baud" in ''|*[!0-9]*) baud=0 ;; esac

case "$file" in
  ''|*/*|.|..) echo "ZMODEM.BAT: bad file name '$file'" >&2; exit 2 ;;
esac

case "$proto" in
  Y|y) mode=--ymodem ;;
  X|x) mode=--xmodem ;;
  *)   mode=--zmodem ;;
esac

# One DSZ.LOG line: status letter, bytes, seconds, file name.
log_line() {
  cps=0
  if [ "$3" -gt 0 ]; then cps=$(( $2 / $3 )); fi
  printf '%s %6d %5d bps %5d cps %4d errors %5d %5d %s %d\r\n' \
    "$1" "$2" "$baud" "$cps" "$errors" 0 1024 "$4" -1 >>"$log"
}

file_size() {
  if [ -f "$1" ]; then wc -c <"$1" | tr -d ' '; else echo 0; fi
}

# Runs sz/rz with the line as standard input and output and the screen output
# where argument 4 asks for it.
run_lrzsz() {
  if [ -n "$TOLVARA_LINE_FD" ]; then
    case "$TOLVARA_LINE_FD" in *[!0-9]*) echo "ZMODEM.BAT: bad TOLVARA_LINE_FD" >&2; return 2 ;; esac
    if [ "$out" = con ]; then
      "$@" <&"$TOLVARA_LINE_FD" >&"$TOLVARA_LINE_FD"
    else
      "$@" <&"$TOLVARA_LINE_FD" >&"$TOLVARA_LINE_FD" 2>>"$out"
    fi
  else
    if [ "$out" = con ]; then "$@"; else "$@" 2>>"$out"; fi
  fi
}

rm -f zmodem.ok
start=$(date +%s)

case "$verb" in
  sz)
    if [ ! -f "$file" ]; then
      log_line E 0 0 "$file"
      exit 1
    fi
    bytes=$(file_size "$file")
    if run_lrzsz sz $mode -b -q "./$file"; then
      log_line Z "$bytes" $(( $(date +%s) - start )) "$file"
      : >zmodem.ok
      exit 0
    fi
    log_line E 0 $(( $(date +%s) - start )) "$file"
    exit 1
    ;;
  rz)
    # Nothing of an earlier attempt may stay behind under the expected name, nor
    # the partial file of a receive that was cut off (power cut, kill) before it
    # could clean up after itself.
    rm -f "$file"
    for d in ./.rz.*; do
      if [ -e "$d" ]; then rm -rf "$d"; fi
    done
    tmp=$(mktemp -d ./.rz.XXXXXX) || exit 1
    # rz's account of the transfer, beside the received files: what it says of
    # the length the sender announced.
    rzlog=$tmp.log
    trap 'rm -rf "$tmp" "$rzlog"' EXIT
    screen=$out
    out=$here/$rzlog
    if [ "$mode" = --xmodem ]; then
      (cd "$tmp" && run_lrzsz rz $mode -b -vv -R -y "$file")
    else
      (cd "$tmp" && run_lrzsz rz $mode -b -vv -R -u -y)
    fi
    rc=$?
    out=$screen
    seconds=$(( $(date +%s) - start ))
    # A line that drops after the sender had the packet confirmed (its end
    # acknowledged) but before the session's closing handshake makes rz fail
    # although the file is whole, while sz succeeds and the sender takes the
    # packet for sent. The file counts when it has the announced length.
    announced=$(tr '\r' '\n' <"$rzlog" |
      sed -n 's/^ *Bytes received: *[0-9]*\/ *\([0-9][0-9]*\).*/\1/p' | tail -n 1)
    got=
    for f in "$tmp"/* "$tmp"/.[!.]*; do
      [ -f "$f" ] || continue
      name=${f##*/}
      bytes=$(file_size "$f")
      whole=$rc
      if [ "$whole" -ne 0 ] && [ -n "$announced" ] && [ "$bytes" -eq "$announced" ]; then
        whole=0
      fi
      # The packet is matched without regard to case, as the peer may write
      # its name in other letters.
      same=$(printf '%s\n%s\n' "$name" "$file" | tr '[:lower:]' '[:upper:]' | uniq | wc -l)
      if [ "$whole" -eq 0 ] && [ "$same" -eq 1 ] && [ -z "$got" ]; then
        mv -f "$f" "./$file" && got=$file
        log_line R "$bytes" "$seconds" "$file"
      else
        log_line E "$bytes" "$seconds" "$name"
      fi
    done
    if [ -z "$got" ]; then
      # The last line names the expected packet: it failed.
      log_line E 0 "$seconds" "$file"
      exit 1
    fi
    : >zmodem.ok
    exit 0
    ;;
  bi)
    # lrzsz has no protocol that sends and receives at the same time: refuse, so
    # that the caller keeps its files (leave the letter out of Protokoll.Bidirect).
    log_line E 0 0 "$file"
    exit 1
    ;;
  *)
    echo "ZMODEM.BAT: unknown direction '$verb'" >&2
    exit 2
    ;;
esac
