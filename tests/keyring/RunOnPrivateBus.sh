#!/bin/sh
# Runs a command on a session bus of its own, in a home directory of its own, so that the
# user's keyring and bus are never touched. The first argument picks what the bus offers:
#   keyring        an unlocked GNOME Keyring (Secret Service) whose password prompts never get
#                  an answer, as if nobody sat at the screen
#   no-service     no Secret Service, and none that the bus could start
#   stuck-service  a Secret Service that the bus starts but that never answers
# The command learns the setup from VELTRANE_KEYRING_SETUP.
set -eu
setup=$1
shift
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
mkdir -m 700 "$home/run" "$home/services"
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" \
  XDG_CACHE_HOME="$home/cache" XDG_RUNTIME_DIR="$home/run" VELTRANE_KEYRING_SETUP="$setup"
unset DISPLAY WAYLAND_DISPLAY

# A D-Bus service that the bus starts and that never takes its name.
stuck_service() {
  cat >"$home/services/$1.service" <<SERVICE
[D-BUS Service]
Name=$1
Exec=/bin/sh -c "exec /bin/sleep 10 </dev/null >/dev/null 2>&1"
SERVICE
}

# A bus that starts the services in $home/services, which come before the system's ones.
write_bus_config() {
  cat >"$home/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$home/run</listen>
  <auth>EXTERNAL</auth>
  <servicedir>$home/services</servicedir>
  $1
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
}

case $setup in
keyring)
  stuck_service org.gnome.keyring.SystemPrompter
  stuck_service org.gnome.keyring.PrivatePrompter
  write_bus_config "<standard_session_servicedirs/>"
  # The command's status goes through a file: a test that stops the bus makes dbus-run-session
  # return early with a status of its own while the command runs on.
  # The keyring daemon runs in the foreground so that it can be stopped by its id: one that is
  # still starting when its bus goes away stays behind otherwise.
  dbus-run-session --config-file="$home/bus.conf" -- sh -c \
    'printf %s pw | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null &
     keyring=$!
     gdbus wait --session --timeout 10 org.freedesktop.secrets
     "$@"
     echo $? >"$HOME/status"
     kill $keyring 2>/dev/null' sh "$@" || true
  while [ ! -e "$home/status" ]; do sleep 0.1; done
  exit "$(cat "$home/status")"
  ;;
no-service)
  write_bus_config ""
  dbus-run-session --config-file="$home/bus.conf" -- "$@"
  ;;
stuck-service)
  stuck_service org.freedesktop.secrets
  write_bus_config ""
  dbus-run-session --config-file="$home/bus.conf" -- "$@"
  ;;
*)
  echo "unknown setup: $setup" >&2
  exit 2
  ;;
esac
