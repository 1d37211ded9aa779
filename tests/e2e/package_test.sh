#!/usr/bin/env bash
# Builds the Debian packages from an existing build, checks them with lintian
# and the desktop/AppStream/systemd validators, unpacks them into a temporary
# folder (nothing is installed on the machine) and runs what they hold.
#   tests/e2e/package_test.sh BUILD_DIR VERSION
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:?usage: package_test.sh BUILD_DIR VERSION}"
version="${2:?usage: package_test.sh BUILD_DIR VERSION}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

"$root/scripts/package" --from "$build" "$work/debs" >/dev/null
remote_deb="$work/debs/morvanta-remote_${version}_amd64.deb"
server_deb="$work/debs/morvanta-server_${version}_amd64.deb"
[ -f "$remote_deb" ] || fail "no $remote_deb"
[ -f "$server_deb" ] || fail "no $server_deb"

for deb in "$remote_deb" "$server_deb"; do
  name="$(basename "$deb" | cut -d_ -f1)"
  [ "$(dpkg-deb -f "$deb" Package)" = "$name" ] || fail "$deb: wrong package name"
  [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "$deb: version is not $version"
  [ "$(dpkg-deb -f "$deb" Architecture)" = amd64 ] || fail "$deb: not amd64"
  # Dependencies come from dpkg-shlibdeps: the C++ runtime is always among them.
  dpkg-deb -f "$deb" Depends | grep -q 'libstdc++6' || fail "$deb: no library dependencies"
  # Run as root, lintian says so; that is no finding about the package.
  lintian --fail-on error --tag-display-limit 0 "$deb" 2>&1 | tee "$work/lintian-$name.txt" >&2 \
    || fail "lintian reports errors for $name"
done
dpkg-deb -f "$remote_deb" Depends | grep -q 'libqt6widgets6' || fail "morvanta-remote does not depend on Qt"
dpkg-deb -f "$remote_deb" Depends | grep -q 'fonts-dejavu-core' || fail "morvanta-remote does not depend on its font"
dpkg-deb -f "$server_deb" Depends | grep -q 'libsqlite3' || fail "morvanta-server does not depend on SQLite"

dest="$work/root"
dpkg-deb -x "$remote_deb" "$dest"
dpkg-deb -x "$server_deb" "$dest"

expected=(
  usr/bin/morvanta-remote
  usr/share/applications/morvanta-remote.desktop
  usr/share/metainfo/io.morvanta.Remote.metainfo.xml
  usr/share/man/man1/morvanta-remote.1.gz
  usr/share/doc/morvanta-remote/copyright
  usr/share/doc/morvanta-remote/changelog.gz
  usr/bin/morvanta-server
  lib/systemd/system/morvanta-server.service
  etc/default/morvanta-server
  usr/share/man/man8/morvanta-server.8.gz
  usr/share/doc/morvanta-server/copyright
  usr/share/doc/morvanta-server/changelog.gz
  usr/share/doc/morvanta-server/examples/coturn-morvanta.conf
)
for size in 16 24 32 48 64 128 256; do
  expected+=("usr/share/icons/hicolor/${size}x${size}/apps/morvanta-remote.png")
done
for f in "${expected[@]}"; do
  [ -f "$dest/$f" ] || fail "missing /$f"
done
[ -x "$dest/usr/bin/morvanta-remote" ] && [ -x "$dest/usr/bin/morvanta-server" ] || fail "executables not executable"
# Each icon is a PNG of its size.
for size in 16 48 256; do
  png="$dest/usr/share/icons/hicolor/${size}x${size}/apps/morvanta-remote.png"
  [ "$(identify -format '%wx%h' "$png")" = "${size}x${size}" ] || fail "icon $png is not ${size}x${size}"
done
# The server's man page is its --help text.
zcat "$dest/usr/share/man/man8/morvanta-server.8.gz" | grep -q 'turn\\-secret\\-file' || fail "server man page lacks the options"
dpkg-deb -I "$server_deb" conffiles | grep -qx /etc/default/morvanta-server || fail "options file is not a conffile"

desktop-file-validate "$dest/usr/share/applications/morvanta-remote.desktop"
appstreamcli validate --no-net "$dest/usr/share/metainfo/io.morvanta.Remote.metainfo.xml"

unit="$dest/lib/systemd/system/morvanta-server.service"
for setting in 'DynamicUser=yes' 'StateDirectory=morvanta-server' 'ConfigurationDirectory=morvanta-server' \
    'ProtectSystem=strict' 'ProtectHome=yes' 'NoNewPrivileges=yes' 'PrivateTmp=yes' \
    'RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX' 'CapabilityBoundingSet=CAP_NET_BIND_SERVICE' \
    'EnvironmentFile=-/etc/default/morvanta-server'; do
  grep -qx "$setting" "$unit" || fail "unit lacks $setting"
done
# LimitNOFILE above the default connection cap.
nofile="$(sed -n 's/^LimitNOFILE=//p' "$unit")"
[ "${nofile:-0}" -gt 120000 ] || fail "LimitNOFILE=$nofile is below the connection cap"
# systemd-analyze verify needs the system's units (sysinit.target and the
# like), so it checks the unit in place of the system's, with ExecStart
# pointing at the unpacked executable (which it requires to exist). It exits
# 0 on ignored settings, so its warnings count as failures too.
mkdir -p "$work/unit"
sed "s#/usr/bin/morvanta-server#$dest/usr/bin/morvanta-server#" "$unit" >"$work/unit/morvanta-server.service"
systemd-analyze verify --man=no "$work/unit/morvanta-server.service" >"$work/verify.txt" 2>&1 \
  || { cat "$work/verify.txt" >&2; fail "systemd-analyze verify rejects the unit"; }
if [ -s "$work/verify.txt" ]; then
  cat "$work/verify.txt" >&2
  fail "systemd-analyze warns about the unit"
fi

# The unpacked programs run.
"$dest/usr/bin/morvanta-server" --help >"$work/help.txt" || fail "morvanta-server --help failed"
grep -q -- '--turn-secret-file' "$work/help.txt" || fail "morvanta-server --help lacks its options"
set +e
env -u DISPLAY -u WAYLAND_DISPLAY HOME="$work/home" "$dest/usr/bin/morvanta-remote" >"$work/remote.txt" 2>&1
status=$?
set -e
cat "$work/remote.txt" >&2
[ "$status" -eq 1 ] || fail "morvanta-remote without a display exited $status, not 1"
grep -qi 'display' "$work/remote.txt" || fail "morvanta-remote without a display gave no clear message"
echo "packages ok: $(basename "$remote_deb") $(basename "$server_deb")"
