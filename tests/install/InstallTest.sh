#!/usr/bin/env bash
# Installs the built program into a temporary DESTDIR the way a packager would and checks what
# lands there: the desktop entry, the AppStream description, the icons, the program's
# --version without a display, and where an installed program keeps its settings.
#   InstallTest.sh BUILD_DIR APP_ID VERSION
set -euo pipefail
build=$1 id=$2 version=$3

fail() { echo "FAIL: $*" >&2; exit 1; }

dest=$(mktemp -d /tmp/veltrane-install-XXXXXX)
trap 'chmod -R u+w "$dest"; rm -rf "$dest"' EXIT
DESTDIR="$dest" cmake --install "$build" --prefix /usr/local >"$dest/install.log" ||
  { cat "$dest/install.log" >&2; fail "cmake --install failed"; }
prefix="$dest/usr/local"
bin="$prefix/bin/veltrane"
[ -x "$bin" ] || fail "no executable at bin/veltrane"

desktop="$prefix/share/applications/$id.desktop"
[ -f "$desktop" ] || fail "no desktop entry $id.desktop"
out=$(desktop-file-validate "$desktop" 2>&1) || fail "desktop-file-validate: $out"
[ -z "$out" ] || fail "desktop-file-validate complains: $out"
grep -qx 'Name=QZ Veltrane' "$desktop" || fail "the entry's name is not QZ Veltrane"
grep -qx 'Categories=Network;Email;' "$desktop" || fail "the entry's categories are not Network;Email;"
grep -qx 'Exec=veltrane' "$desktop" || fail "the entry does not start veltrane"
grep -qx "Icon=$id" "$desktop" || fail "the entry's icon is not $id"

metainfo="$prefix/share/metainfo/$id.metainfo.xml"
[ -f "$metainfo" ] || fail "no metainfo $id.metainfo.xml"
appstreamcli validate --no-net "$metainfo" >"$dest/appstream.log" 2>&1 ||
  { cat "$dest/appstream.log" >&2; fail "appstreamcli validate failed"; }
if grep -qE '^(E|W):' "$dest/appstream.log"; then
  cat "$dest/appstream.log" >&2
  fail "appstreamcli reports errors or warnings"
fi

for size in 16 24 32 48 64 128 256; do
  png="$prefix/share/icons/hicolor/${size}x${size}/apps/$id.png"
  [ -f "$png" ] || fail "no ${size}x${size} icon"
  # A PNG's signature, then the IHDR chunk with width and height as big-endian numbers.
  header=$(od -An -tx1 -N24 "$png" | tr -d ' \n')
  [ "${header:0:16}" = 89504e470d0a1a0a ] || fail "${size}x${size} icon is not a PNG"
  [ $((16#${header:32:8})) -eq "$size" ] && [ $((16#${header:40:8})) -eq "$size" ] ||
    fail "${size}x${size} icon has another size"
done

# The command line needs no display.
got=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$bin" --version) ||
  fail "--version exits with $?"
[ "$got" = "QZ Veltrane $version" ] || fail "--version printed '$got'"

# Installed, the program's directory is not the user's to write: the settings go to the
# user's configuration directory, and the command line names that place.
chmod 0755 "$dest"
chmod a-w "$prefix/bin"
config="$dest/config"
mkdir -p "$config"
as_user=()
if [ "$(id -u)" -eq 0 ]; then
  chown 65534:65534 "$config"
  as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
fi
# The other account may not read the source tree, where the leak suppressions live.
export ASAN_OPTIONS=detect_leaks=0
unset LSAN_OPTIONS
status=0
err=$(env -u DISPLAY XDG_CONFIG_HOME="$config" "${as_user[@]}" "$bin" --clean 2>&1 >/dev/null) ||
  status=$?
[ "$status" -eq 2 ] || fail "--clean without settings exits with $status: $err"
case "$err" in
  *"$config/veltrane/login.inf"*) ;;
  *) fail "--clean did not look for $config/veltrane/login.inf: $err" ;;
esac
[ -d "$config/veltrane" ] || fail "the settings directory was not made"
echo "installed and checked: $(cd "$prefix" && find . -type f | sort | tr '\n' ' ')"
