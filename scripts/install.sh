#!/usr/bin/env bash
# install.sh: installs what building needs, builds the release binary and its manual page, and
# installs them: PREFIX/bin/ostrand and PREFIX/share/man/man1/ostrand.1 (PREFIX: /usr/local unless
# set). Run it on both hosts of a copy over SSH: the far host starts the ostrand on its PATH.
set -euo pipefail
cd "$(dirname "$0")/.."
prefix=${PREFIX:-/usr/local}
./scripts/install-deps.sh
./scripts/build.sh release ostrand man_page >/dev/null
sudo=""
# A prefix this user cannot write to (the default, for a user who is not root) is written as root.
probe=$prefix
while [ ! -e "$probe" ]; do probe=$(dirname "$probe"); done
if [ ! -w "$probe" ] && [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
$sudo cmake --install build/release --prefix "$prefix"
echo "installed $prefix/bin/ostrand and its manual page (man ostrand)"
