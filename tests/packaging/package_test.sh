#!/usr/bin/env bash
# Makes the Debian packages with scripts/package and checks them without installing them:
# their files, dependencies, maintainer scripts and lintian's verdict.
#   package_test.sh SOURCE_DIR VERSION
set -uo pipefail
src=${1:?source folder} version=${2:?version}
cd "$src"
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
# has TEXT PATTERN WHAT: the extended regular expression must match a line of TEXT.
has() { grep -Eq -- "$2" <<<"$1" || fail "$3"; }
hasnt() { ! grep -Eq -- "$2" <<<"$1" || fail "$3"; }

scripts/package >"$src/build/package-test.log" 2>&1 || {
  tail -40 "$src/build/package-test.log" >&2
  fail "scripts/package (lintian errors or a failed build; log: build/package-test.log)"
}

server=build/package/srvmovil_${version}_amd64.deb
desktop=build/package/srvmovil-desktop_${version}_amd64.deb
for deb in "$server" "$desktop"; do
  [ -f "$deb" ] || { fail "$deb was not made"; exit 1; }
done

# ---- the service ----
files=$(dpkg-deb -c "$server")
has "$files" '^-rwxr-xr-x root/root .* \./usr/lib/srvmovil/srvmovil$' "server program"
has "$files" ' \./usr/bin/srvmovil -> \.\./lib/srvmovil/srvmovil$' "/usr/bin/srvmovil link"
has "$files" '^-rwxr-xr-x .* \./usr/bin/zbdataset$' "zbdataset"
has "$files" '^-rw-r--r-- .* \./lib/systemd/system/srvmovil\.service$' "the unit"
has "$files" ' \./usr/lib/srvmovil/Videos -> /var/lib/srvmovil/Videos$' "Videos link"
has "$files" ' \./usr/lib/srvmovil/imgArticulo -> /var/lib/srvmovil/imgArticulo$' "imgArticulo link"
has "$files" ' \./usr/share/doc/srvmovil/copyright$' "copyright"
hasnt "$files" 'srvmovil-panel|cfgconsulta' "windowed programs in the server package"

info=$(dpkg-deb -I "$server")
has "$info" '^ Package: srvmovil$' "package name"
has "$info" "^ Version: ${version}\$" "version"
has "$info" '^ Depends: .*libfbclient2' "Firebird client dependency (computed)"
has "$info" '^ Depends: .*libsystemd0' "libsystemd dependency (computed)"
has "$info" '^ Depends: .*adduser' "adduser dependency"
hasnt "$info" '^ Depends: .*(libqt|libQt|libx11|libX|libgl)' "a Qt or X dependency in the server"

control=$(mktemp -d)
trap 'rm -rf "$control"' EXIT
dpkg-deb -e "$server" "$control/DEBIAN"
for s in postinst prerm postrm; do
  [ -x "$control/DEBIAN/$s" ] || fail "$s missing or not executable"
  sh -n "$control/DEBIAN/$s" || fail "$s is not valid sh"
done
postinst=$(cat "$control/DEBIAN/postinst")
has "$postinst" 'getent passwd srvmovil' "postinst looks for the user"
has "$postinst" 'adduser .*--system --group' "postinst creates the system user"
has "$postinst" '^ +--gecos .* srvmovil$' "postinst names the user srvmovil"
has "$postinst" 'install -d -o srvmovil -g srvmovil -m 0750 "\$state"' "postinst makes /var/lib/srvmovil"
has "$postinst" 'if \[ ! -e "\$state/config.xml" \]' "postinst keeps an existing config.xml"
has "$postinst" 'chown srvmovil:srvmovil "\$state/config.xml.new"' "config.xml owned by srvmovil"
has "$postinst" 'chmod 0600 "\$state/config.xml.new"' "config.xml mode 0600"
has "$postinst" 'deb-systemd-helper enable "\$unit"' "postinst enables the unit"
postrm=$(cat "$control/DEBIAN/postrm")
has "$postrm" 'if \[ "\$1" = purge \]; then' "postrm purges"
has "$postrm" 'rm -rf /var/lib/srvmovil /var/log/srvmovil' "purge removes the data"
has "$(cat "$control/DEBIAN/prerm")" 'deb-systemd-invoke stop' "prerm stops the unit"

# The packaged program runs, and refuses an empty folder as the unit's restart rule expects.
tree="$control/tree"
dpkg-deb -x "$server" "$tree"
unit=$(cat "$tree/lib/systemd/system/srvmovil.service")
has "$unit" '^Type=notify$' "unit type"
has "$unit" '^User=srvmovil$' "unit user"
has "$unit" '^ExecStart=/usr/bin/srvmovil --headless --log /var/log/srvmovil/srvmovil\.log$' "ExecStart"
has "$unit" '^RestartPreventExitStatus=78$' "no restart on a bad config.xml"
has "$unit" '^WatchdogSec=' "watchdog"
mkdir "$control/empty"
(cd "$control/empty" && "$tree/usr/lib/srvmovil/srvmovil" --headless 2>"$control/err")
status=$?
[ "$status" = 78 ] || fail "packaged srvmovil in an empty folder: status $status, not 78"
has "$(cat "$control/err")" 'config.xml does not exist' "packaged srvmovil names the missing config.xml"

# ---- the windowed programs ----
files=$(dpkg-deb -c "$desktop")
has "$files" '^-rwxr-xr-x .* \./usr/lib/srvmovil/srvmovil-panel$' "panel program"
has "$files" ' \./usr/bin/srvmovil-panel -> \.\./lib/srvmovil/srvmovil-panel$' "panel link"
has "$files" '^-rwxr-xr-x .* \./usr/lib/srvmovil/cfgconsulta$' "cfgconsulta"
has "$files" ' \./usr/bin/cfgconsulta -> \.\./lib/srvmovil/cfgconsulta$' "cfgconsulta link"
hasnt "$files" '\./usr/bin/srvmovil( |$)|srvmovil\.service|/Videos' "files of the server package"
info=$(dpkg-deb -I "$desktop")
has "$info" '^ Package: srvmovil-desktop$' "desktop package name"
has "$info" "^ Depends: .*srvmovil \\(= ${version}\\)" "desktop depends on the same server"
has "$info" '^ Depends: .*libqt6widgets6' "Qt dependency (computed)"

# ---- lintian: no errors ----
for deb in "$server" "$desktop"; do
  lintian --fail-on error "$deb" >"$control/lintian" 2>&1 ||
    fail "lintian errors in $deb: $(grep '^E:' "$control/lintian")"
done

[ "$failures" = 0 ] && echo "packages OK" || exit 1
