#!/bin/sh
# A private session bus with an unlocked Secret Service (gnome-keyring) for tests.
#
#   keyring.sh start <dir>   starts both in <dir> (its own HOME and XDG folders) and prints
#                            DBUS_SESSION_BUS_ADDRESS=…, BUS_PID=…, KEYRING_PID=… once the
#                            default collection is there and unlocked
#   keyring.sh lock <addr>   locks the default collection (a store that would need a prompt)
#   keyring.sh stop <dir>    ends both
#
# Each daemon leads a session of its own, so the caller's process group can end without
# them; `stop` ends them by the pids recorded in <dir>.
set -eu
cmd=$1
case "$cmd" in
start)
  dir=$2
  for p in dbus-daemon gnome-keyring-daemon dbus-send setsid; do
    command -v "$p" >/dev/null 2>&1 || { echo "keyring.sh: $p is missing" >&2; exit 77; }
  done
  mkdir -p "$dir/home" "$dir/data" "$dir/config" "$dir/run"
  chmod 700 "$dir/run"
  addr="unix:path=$dir/bus"
  # A session bus without service activation: asking for the Secret Service before ours
  # has its name must not start another keyring (one without our password).
  cat >"$dir/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>$addr</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
  setsid dbus-daemon --config-file="$dir/bus.conf" --nofork --nopidfile >"$dir/bus.log" 2>&1 &
  echo $! >"$dir/bus.pid"
  i=0
  while [ ! -S "$dir/bus" ]; do
    i=$((i + 1)); [ $i -gt 100 ] && { echo "keyring.sh: the bus did not start" >&2; exit 1; }
    sleep 0.05
  done
  # The password unlocks (and first creates) the login collection, the default one.
  printf 'mossdeck-test' | env DBUS_SESSION_BUS_ADDRESS="$addr" HOME="$dir/home" XDG_DATA_HOME="$dir/data" \
    XDG_CONFIG_HOME="$dir/config" XDG_RUNTIME_DIR="$dir/run" \
    setsid gnome-keyring-daemon --foreground --unlock --components=secrets >"$dir/keyring.log" 2>&1 &
  echo $! >"$dir/keyring.pid"
  i=0
  while :; do
    alias=$(DBUS_SESSION_BUS_ADDRESS="$addr" dbus-send --session --print-reply --dest=org.freedesktop.secrets \
      /org/freedesktop/secrets org.freedesktop.Secret.Service.ReadAlias string:default 2>/dev/null || true)
    case "$alias" in *collection/*) break ;; esac
    i=$((i + 1)); [ $i -gt 200 ] && { echo "keyring.sh: the keyring did not start" >&2; exit 1; }
    sleep 0.05
  done
  echo "DBUS_SESSION_BUS_ADDRESS=$addr"
  echo "BUS_PID=$(cat "$dir/bus.pid")"
  echo "KEYRING_PID=$(cat "$dir/keyring.pid")"
  ;;
lock)
  DBUS_SESSION_BUS_ADDRESS=$2 dbus-send --session --print-reply --dest=org.freedesktop.secrets \
    /org/freedesktop/secrets org.freedesktop.Secret.Service.Lock \
    array:objpath:/org/freedesktop/secrets/collection/login >/dev/null
  ;;
stop)
  dir=$2
  for f in "$dir/keyring.pid" "$dir/bus.pid"; do
    [ -f "$f" ] && kill "$(cat "$f")" 2>/dev/null || true
  done
  ;;
*)
  echo "usage: keyring.sh start|lock|stop …" >&2; exit 2 ;;
esac
