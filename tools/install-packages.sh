#!/usr/bin/env bash
# Installs, with apt-get, what the build and the tests need on a fresh Debian machine (as root).
set -euo pipefail
packages=(build-essential cmake pkg-config libgtest-dev libgmock-dev libncurses-dev libssl-dev openssl
          tmux socat python3 python3-serial fuse3 python3-fuse)
if ! command -v apt-get >/dev/null 2>&1; then
  echo "install-packages: no apt-get here; install these by hand: ${packages[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends "${packages[@]}"
