#!/usr/bin/env bash
# Builds the Debian package with CPack from the build tree and checks it with
# dpkg-deb: its control fields and conffiles, the files it installs, a binary
# that runs, and systemd units that systemd-analyze reads without a complaint.
# Usage: package_test.sh BUILD_DIR
set -euo pipefail
build=$1
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

(cd "$build" && cpack -G DEB -B "$out" >"$out/cpack.log" 2>&1) || { cat "$out/cpack.log"; fail "cpack"; }
deb=$(ls "$out"/halvorin_*.deb)
version=$("$build/halvorin" --version | awk '{print $2}')

[ "$(dpkg-deb -f "$deb" Package)" = halvorin ] || fail "Package field"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "Version is not $version"
dpkg-deb -f "$deb" Depends | grep -q 'libsqlite3-0' || fail "Depends lacks the SQLite library"

contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
for path in ./usr/bin/halvorin ./usr/lib/systemd/system/halvorin.service \
    ./usr/lib/systemd/system/halvorin-backup.service ./usr/lib/systemd/system/halvorin-backup.timer \
    ./etc/default/halvorin ./usr/share/doc/halvorin/README.md; do
  grep -qx "$path" <<<"$contents" || fail "$path not in the package"
done

dpkg-deb -e "$deb" "$out/control"
grep -qx /etc/default/halvorin "$out/control/conffiles" || fail "the environment file is not a conffile"
for script in postinst prerm postrm; do
  [ -x "$out/control/$script" ] || fail "$script missing"
  sh -n "$out/control/$script" || fail "$script does not parse"
done

dpkg-deb -x "$deb" "$out/root"
[ "$("$out/root/usr/bin/halvorin" --version)" = "halvorin $version" ] || fail "packaged binary"
unit="$out/root/usr/lib/systemd/system/halvorin.service"
for line in DynamicUser=yes StateDirectory=halvorin Restart=on-failure KillSignal=SIGTERM \
    EnvironmentFile=-/etc/default/halvorin ExecStart=/usr/bin/halvorin; do
  grep -qx "$line" "$unit" || fail "halvorin.service lacks $line"
done
grep -q '^DATABASE_PATH=/var/lib/halvorin/' "$out/root/etc/default/halvorin" ||
  fail "the environment file does not put the database in the state directory"

# systemd reads the units without a warning (its own binary path swapped in,
# since verify wants ExecStart to exist).
if command -v systemd-analyze >/dev/null; then
  units=()
  for u in halvorin.service halvorin-backup.service halvorin-backup.timer; do
    sed "s|/usr/bin/halvorin|$out/root/usr/bin/halvorin|" "$out/root/usr/lib/systemd/system/$u" >"$out/$u"
    units+=("$out/$u")
  done
  complaints=$(systemd-analyze verify "${units[@]}" 2>&1 || true)
  [ -z "$complaints" ] || fail "systemd-analyze verify: $complaints"
fi
echo "ok: $(basename "$deb")"
