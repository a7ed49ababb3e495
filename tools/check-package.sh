#!/usr/bin/env bash
# Builds the Debian packages (make package) and checks them: their control fields, their
# contents, dependencies that cover every library the programs load, an install into a scratch
# root and a clean removal from it, manual pages that render without a warning, lintian with
# no error or warning, and the receiver's service (tools/check-service.sh: its unit, user and
# folder in a fresh Debian root).
set -euo pipefail
cd "$(dirname "$0")/.."
make package >/dev/null
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
fail() { echo "check-package: $*" >&2; exit 1; }

for page in man/*.1; do
  lint=$(mandoc -T lint -W warning "$page" 2>&1 || true)
  [ -z "$lint" ] || fail "mandoc finds fault with $page: $lint"
  warnings=$(groff -ww -man -z "$page" 2>&1 || true)
  [ -z "$warnings" ] || fail "groff warns on $page: $warnings"
done

mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status"
for deb in build-package/*.deb; do
  package=$(dpkg-deb -f "$deb" Package)
  dpkg-deb --info "$deb" >/dev/null
  echo "== $package: $(dpkg-deb -f "$deb" Depends)"
  contents=$(dpkg-deb --contents "$deb")
  wanted=("usr/bin/$package" "usr/share/doc/$package/copyright")
  # zantcomm's OpenSSL, in its private folder (loaded when a run needs TLS or a SHA-256).
  module=$(grep -oE "usr/lib/[^ ]*/zantcomm/zantcomm-tls\.so\$" <<<"$contents" || true)
  [ "$package" != zantcomm ] || [ -n "$module" ] || fail "$deb holds no usr/lib/*/zantcomm/zantcomm-tls.so"
  [ "$package" != zantcomm ] || wanted+=("$module")
  # zantcomm's page always; another program's once its page is written.
  [ "$package" = zantcomm ] || [ -f "man/$package.1" ] && wanted+=("usr/share/man/man1/$package.1.gz")
  # The nightly units and crontab line the README tells to copy.
  [ "$package" = zantcomm ] && wanted+=(usr/share/doc/zantcomm/examples/zantcomm-nightly.{service,timer}
                                         usr/share/doc/zantcomm/examples/crontab)
  for file in "${wanted[@]}"; do
    grep -q " ./$file\$" <<<"$contents" || fail "$deb holds no $file"
  done
  # The packages that own the libraries the program loads must all be among its dependencies.
  depends=$(dpkg-deb -f "$deb" Depends)
  # Each dependency is a package of this Debian release (installed here, as the build needed it).
  for dependency in $(sed 's/([^)]*)//g; s/,/ /g' <<<"$depends"); do
    dpkg-query -W "$dependency" >/dev/null 2>&1 || fail "$package depends on $dependency, which this system does not know"
  done
  # The scratch root has no other packages: their absence is expected there. A package with
  # maintainer scripts needs a shell in its root: it is unpacked here, and installed by
  # tools/check-service.sh into a Debian root.
  if dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -E '(postinst|prerm|postrm|preinst)$' >/dev/null; then
    dpkg-deb -x "$deb" "$root"
  else
    dpkg --root="$root" --log=/dev/null --force-depends -i "$deb" >"$root/dpkg.log" 2>&1 ||
      fail "$package does not install: $(cat "$root/dpkg.log")"
  fi
  program="$root/usr/bin/$package"
  [ -x "$program" ] || fail "$package did not install into usr/bin"
  loaded=("$program")
  [ -z "${module:-}" ] || [ "$package" != zantcomm ] || loaded+=("$root/$module")
  # The libraries each one names itself (NEEDED); what those load in turn is their packages' own
  # dependency (libpq's Kerberos and LDAP libraries, say).
  needed_paths() {   # elf
    local names
    names=$(readelf -d "$1" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p')
    ldd "$1" | awk -v names="$names" 'BEGIN { n = split(names, a, "\n"); for (i = 1; i <= n; i++) want[a[i]] = 1 }
                                      /=>/ && ($1 in want) { print $3 }'
  }
  for library in $(for elf in "${loaded[@]}"; do needed_paths "$elf"; done | sort -u); do
    owner=$(dpkg -S "$(readlink -f "$library")" 2>/dev/null | head -1 | cut -d: -f1) ||
      owner=$(dpkg -S "$library" | head -1 | cut -d: -f1)
    grep -qwF -- "$owner" <<<"$depends" || fail "$package loads $library of $owner, not in Depends: $depends"
  done
  "$program" --version >/dev/null || fail "$package --version fails"
  # Found from the installed binary's place, and loaded only when a run needs it.
  if [ "$package" = zantcomm ]; then
    ! LD_DEBUG=libs "$program" --version 2>&1 | grep -q 'libssl\|zantcomm-tls' || fail "$package --version loads OpenSSL"
    # Opened by its own name without following a link, then loaded through that very descriptor.
    loads=$(cd "$root" && LD_DEBUG=libs strace -f -qq -e trace=openat "$program" --check --com1 tls://localhost:9 2>&1 || true)
    module_fd=$(sed -n 's/^openat([0-9]*, "zantcomm-tls\.so", [A-Z_|]*O_NOFOLLOW[A-Z_|]*) = \([0-9]*\)$/\1/p' <<<"$loads" | head -1)
    [ -n "$module_fd" ] && grep -q "init: /proc/self/fd/$module_fd\$" <<<"$loads" ||
        fail "$package does not load its TLS module for a tls:// port"
  fi
  # Every option the program's own help names is in its manual (man writes \- for each dash).
  if [ -f "man/$package.1" ]; then
    for option in $("$program" --help | grep -oE -- '--[a-z][a-z0-9-]*' | sort -u); do
      grep -qF -- "${option//-/\\-}" "man/$package.1" || fail "man/$package.1 does not mention $option"
    done
  fi
  page="$root/usr/share/man/man1/$package.1.gz"
  if [ -f "$page" ]; then
    lint=$(zcat "$page" | mandoc -T lint -W warning 2>&1 || true)
    [ -z "$lint" ] || fail "the installed page of $package does not render cleanly: $lint"
  fi
  if dpkg-query --root="$root" -W "$package" >/dev/null 2>&1; then
    dpkg --root="$root" --log=/dev/null -r "$package" >/dev/null
    [ ! -e "$program" ] || fail "removing $package left usr/bin/$package"
  fi
done
# Debian's own judge of a package: no error and no warning.
findings=$(lintian --fail-on error,warning build-package/*.deb 2>&1) ||
  fail "lintian finds fault with the packages: $(grep -v 'root privileges' <<<"$findings")"
bash tools/check-service.sh build-package/zantcomm-host_*.deb
echo "check-package: $(ls build-package/*.deb | wc -l) package(s) good"
