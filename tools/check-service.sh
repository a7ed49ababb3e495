#!/usr/bin/env bash
# The receiver's package as a service, in a fresh Debian root made by debootstrap (the release
# this machine runs): dpkg -i makes the system user and /var/lib/zantcomm-host (0700, its own),
# marks the configuration a conffile and enables the unit; `systemd-analyze verify` passes on
# the installed units and `systemd-analyze security` rates the unit 2.0 or better; removing the
# package keeps the state, purging removes what the package made (a folder that holds a store
# is kept, and said). Then, in a second fresh root, the receiver run as its unit runs it (its user,
# folder, ExecStart and ExecReload): the operator's verbs with no option find the packaged store; a
# certificate renewed and reloaded during 100 calls cuts none and new handshakes see it; a
# configuration that does not parse, or that changes the store, is refused on reload while the
# receiver serves on; a stop drains 100 calls that need 20 s more, and cuts at the drain's end those
# that need longer; the logrotate file parses.
#   tools/check-service.sh PACKAGE.deb
# Needs root and debootstrap (CI has both). The base root is made once and kept as a tarball in
# build-package/ (ZANTCOMM_DEBOOTSTRAP_TARBALL), then unpacked afresh for each check.
set -euo pipefail
cd "$(dirname "$0")/.."
deb=$(realpath "$1")
fail() { echo "check-service: $*" >&2; exit 1; }
[ "$(id -u)" = 0 ] || fail "needs root (debootstrap, chroot)"
command -v debootstrap >/dev/null || fail "needs debootstrap (tools/install-packages.sh ci)"
. /etc/os-release
suite=${VERSION_CODENAME:?no release codename in /etc/os-release}
mirror=${ZANTCOMM_DEBIAN_MIRROR:-http://deb.debian.org/debian}
# What the package depends on, and what the checks run in the root; the tarball is named by it.
include=systemd,adduser,libsqlite3-0,libssl3,libpq5,man-db,logrotate
tarball=${ZANTCOMM_DEBOOTSTRAP_TARBALL:-build-package/debootstrap-$suite-$(md5sum <<<"$include" | cut -c1-8).tar}

if [ ! -s "$tarball" ]; then
  echo "check-service: making a $suite root with debootstrap (once; kept in $tarball)"
  scratch=$(mktemp -d)
  debootstrap --variant=minbase --include="$include" "$suite" "$scratch/root" "$mirror" >"$scratch/log" 2>&1 ||
    { tail -20 "$scratch/log" >&2; rm -rf "$scratch"; fail "debootstrap failed"; }
  tar -C "$scratch/root" -cf "$tarball.part" .
  mv "$tarball.part" "$tarball"
  rm -rf "$scratch"
fi
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
tar -C "$root" -xf "$tarball"
in_root() { chroot "$root" "$@"; }
cp "$deb" "$root/tmp/zantcomm-host.deb"

in_root dpkg -i /tmp/zantcomm-host.deb >"$root/tmp/dpkg.log" 2>&1 || fail "dpkg -i fails: $(cat "$root/tmp/dpkg.log")"
IFS=: read -r _ _ uid _ _ home shell < <(in_root getent passwd zantcomm-host) || fail "no user zantcomm-host"
[ "$uid" -lt 1000 ] || fail "zantcomm-host is not a system user (uid $uid)"
[ "$home" = /var/lib/zantcomm-host ] || fail "zantcomm-host's home is $home"
[ "$shell" = /usr/sbin/nologin ] || fail "zantcomm-host's shell is $shell, not nologin"
in_root getent group zantcomm-host >/dev/null || fail "no group zantcomm-host"
[ "$(in_root stat -c '%U %G %a' /var/lib/zantcomm-host)" = "zantcomm-host zantcomm-host 700" ] ||
  fail "/var/lib/zantcomm-host is $(in_root stat -c '%U %G %a' /var/lib/zantcomm-host), not zantcomm-host's alone"
in_root dpkg-query -W -f='${Conffiles}' zantcomm-host | grep -q '/etc/zantcomm-host/zantcomm-host.conf' ||
  fail "the configuration is not a conffile"
[ -L "$root/etc/systemd/system/multi-user.target.wants/zantcomm-host.service" ] || fail "the unit is not enabled"

for unit in zantcomm-host.service zantcomm-host@.service; do
  verified=$(in_root systemd-analyze verify "/lib/systemd/system/$unit" 2>&1) || fail "systemd-analyze verify $unit: $verified"
  [ -z "$verified" ] || fail "systemd-analyze verify $unit says: $verified"
done
security=$(systemd-analyze security --offline=yes --root="$root" zantcomm-host.service 2>&1) ||
  fail "systemd-analyze security: $security"
exposure=$(sed -n 's/.*Overall exposure level for zantcomm-host.service: \([0-9.]*\).*/\1/p' <<<"$security")
[ -n "$exposure" ] || fail "no exposure level in: $security"
awk -v e="$exposure" 'BEGIN { exit !(e <= 2.0) }' || fail "the unit's exposure is $exposure, above 2.0"
echo "check-service: systemd-analyze security --offline=yes: exposure $exposure"

# Removal keeps the state; purge removes what the package made.
in_root dpkg -r zantcomm-host >/dev/null 2>&1 || fail "dpkg -r fails"
[ -d "$root/var/lib/zantcomm-host" ] || fail "removing the package removed its state folder"
in_root getent passwd zantcomm-host >/dev/null || fail "removing the package removed its user"
[ -f "$root/etc/zantcomm-host/zantcomm-host.conf" ] || fail "removing the package removed its configuration"
in_root dpkg -P zantcomm-host >/dev/null 2>&1 || fail "dpkg -P fails"
[ ! -e "$root/var/lib/zantcomm-host" ] || fail "purging left /var/lib/zantcomm-host"
[ ! -e "$root/etc/zantcomm-host" ] || fail "purging left /etc/zantcomm-host"
! in_root getent passwd zantcomm-host >/dev/null || fail "purging left the user zantcomm-host"
! in_root getent group zantcomm-host >/dev/null || fail "purging left the group zantcomm-host"
[ ! -e "$root/etc/systemd/system/multi-user.target.wants/zantcomm-host.service" ] || fail "purging left the unit enabled"

# A store is a carrier's record: purge keeps the folder that holds one, and its owner.
in_root dpkg -i /tmp/zantcomm-host.deb >/dev/null 2>&1 || fail "dpkg -i again fails"
touch "$root/var/lib/zantcomm-host/claims.db"
in_root dpkg -P zantcomm-host >"$root/tmp/purge.log" 2>&1 || fail "dpkg -P with a store fails"
[ -f "$root/var/lib/zantcomm-host/claims.db" ] || fail "purging removed a store"
grep -q 'still holds claims; kept' "$root/tmp/purge.log" || fail "purging kept the store without a word"
in_root getent passwd zantcomm-host >/dev/null || fail "purging removed the owner of a kept store"
echo "check-service: the user, the folder, the units, removal and purge are right"

bash tools/check-service-run.sh "$deb" "$tarball"
