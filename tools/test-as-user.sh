#!/usr/bin/env bash
# Builds the suite with Debian's standard flags (dpkg-buildflags) from a copy of the tree and
# runs it as a user who is not root (default: nobody), as a packager's build and a user's
# `make test` would. Run as root: [JOBS=N] tools/test-as-user.sh [USER]
set -euo pipefail
cd "$(dirname "$0")/.."
user=${1:-nobody}
jobs=${JOBS:-$(nproc)}
[ "$(id -u)" -eq 0 ] || { echo "test-as-user: run as root (it switches to $user)" >&2; exit 1; }

# Every program of the suite writes to /dev/null; some sandboxes leave it to root alone.
if ! runuser -u "$user" -- test -w /dev/null; then
  echo "test-as-user: /dev/null is mode $(stat -c %a /dev/null) here; giving it its usual 0666" >&2
  chmod 0666 /dev/null
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/src"
tar --exclude='./build*' --exclude=./.git -cf - . | tar -C "$scratch/src" -xf -
chown -R "$user" "$scratch"
chmod 755 "$scratch"

flags() { dpkg-buildflags --get "$1"; }
# The end-to-end scripts' tmux runs its panes in SHELL, else the user's login shell, which for
# nobody is nologin.
# A server the user cannot start fails its tests, as in CI, rather than skip them.
runuser -u "$user" -- env HOME="$scratch" TMPDIR="$scratch" SHELL=/bin/bash ZANTCOMM_TESTS_NEED_SERVERS=1 \
  CXXFLAGS="$(flags CXXFLAGS) $(flags CPPFLAGS)" LDFLAGS="$(flags LDFLAGS)" \
  bash -c 'cmake -S "$1/src" -B "$1/build" -DCMAKE_BUILD_TYPE=None -DZANTCOMM_WERROR=ON >/dev/null &&
           cmake --build "$1/build" -j "$2" >/dev/null &&
           ctest --test-dir "$1/build" --output-on-failure -j "$2"' _ "$scratch" "$jobs"
