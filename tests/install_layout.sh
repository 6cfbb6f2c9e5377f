#!/usr/bin/env bash
# cmake --install of the build tree BUILD (as the package does it, prefix /usr) puts every
# file where Linux users look for it, with the modes the files need.
set -euo pipefail
build="$1"
dest="$(mktemp -d)"
trap 'rm -rf "$dest"' EXIT
DESTDIR="$dest" cmake --install "$build" --prefix /usr >/dev/null
fail() { echo "install layout: $*" >&2; exit 1; }
[ -x "$dest/usr/bin/veskfs" ] || fail "no /usr/bin/veskfs"
[ -x "$dest/usr/bin/vesk-store" ] || fail "no /usr/bin/vesk-store"
[ "$(readlink "$dest/usr/sbin/mount.fuse.veskfs")" = ../bin/veskfs ] ||
  fail "/usr/sbin/mount.fuse.veskfs is not a link to ../bin/veskfs"
grep -q '^Type=notify$' "$dest/usr/lib/systemd/system/veskfs@.service" || fail "unit"
# /etc for the package's prefix /usr; under PREFIX/etc for other prefixes set at configure.
example="$(find "$dest" -path '*/etc/veskfs/veskfs.yaml.example')"
[ -n "$example" ] || fail "no etc/veskfs/veskfs.yaml.example"
[ "$(stat -c %a "$example")" = 600 ] || fail "example not 0600"
[ -s "$dest/usr/share/man/man1/veskfs.1" ] || fail "no manual page"
echo "install layout: ok"
