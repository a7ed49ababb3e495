#!/usr/bin/env bash
# Installs, with apt-get, the Debian packages that a set of targets needs, and only those missing.
#   tools/install-packages.sh [demo|test|package|ci]    (default: test)
# demo: building the programs; test: their tests too; package: the Debian packages' tools; ci:
# all of these, a second compiler and the manual's checks. Run as root it installs what is
# missing; as another user it says the one command to run, and fails. Without dpkg (not Debian)
# it lists the packages and goes on.
set -euo pipefail

demo=(build-essential cmake pkg-config libncurses-dev libssl-dev libsqlite3-dev libpq-dev)
# postgresql and pgbouncer: the shared store's tests start a server and a pooler in front of it;
# haproxy, python3-prometheus-client and prometheus (its promtool): the receiver's balancer and
# metrics tests; util-linux: prlimit; ser2net: --check against a network serial server;
# ninja-build: make mutants' rebuilds; strace: the record of files sent seen synced
test=("${demo[@]}" libgtest-dev tmux python3 python3-serial openssl sqlite3 postgresql pgbouncer haproxy
      python3-prometheus-client prometheus util-linux ser2net ninja-build strace)
package=("${demo[@]}" dpkg-dev file)   # CPack's Debian generator runs dpkg-shlibdeps and file
# libclang-rt-dev: the fuzz targets' libFuzzer runtime; lintian, debootstrap and systemd
# (systemd-analyze): the packages' checks and the nightly units'
ci=("${test[@]}" dpkg-dev file clang libclang-rt-dev mandoc groff-base lintian debootstrap systemd)

case "${1:-test}" in
  demo) packages=("${demo[@]}") ;;
  test) packages=("${test[@]}") ;;
  package) packages=("${package[@]}") ;;
  ci) packages=("${ci[@]}") ;;
  *) echo "usage: $0 [demo|test|package|ci]" >&2; exit 64 ;;
esac

if ! command -v dpkg-query >/dev/null 2>&1; then
  echo "install-packages: not a Debian system; this build needs (by their Debian names): ${packages[*]}" >&2
  exit 0
fi

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true)
  [ "$status" = installed ] || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "install-packages: missing ${missing[*]}; run, as root: su -c 'bash $(realpath "$0") ${1:-test}'" >&2
  exit 1
fi
echo "install-packages: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends "${missing[@]}"
