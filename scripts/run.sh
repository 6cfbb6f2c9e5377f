#!/usr/bin/env bash
# Mounts a demo bucket of a local vesk-store: bash scripts/run.sh [--tls] [MOUNTPOINT]
#
# Installs what is missing of what building and running needs, builds veskfs and vesk-store
# only, starts vesk-store with its objects in .run/store, and mounts its bucket "demo" at
# MOUNTPOINT (default .run/mnt) in the foreground (-f). Ctrl-C
# unmounts the volume and stops the store. The store's account is made at the first run:
# its keys are drawn with openssl and kept only in .run/accounts.yaml and .run/veskfs.yaml,
# both readable by the owner only; they are never passed on a command line or printed.
# With --tls the store serves https with a certificate of a CA made at the first such run
# (.run/tls), and the volume trusts that CA through ca_file.
set -euo pipefail
tls=0
if [ "${1:-}" = "--tls" ]; then
  tls=1
  shift
fi
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
state="$root/.run"
bucket=demo
mountpoint="${1:-$state/mnt}"

"$root/scripts/setup.sh"
# Only the two programs: a build tree of its own is configured without tests and benchmarks;
# one that the test command made is used as it is.
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" \
    -DBUILD_TESTING=OFF -DVESKFS_BUILD_BENCH=OFF >/dev/null
fi
cmake --build "$build" -j"$(nproc)" --target veskfs vesk-store

umask 077
mkdir -p "$state/store" "$mountpoint"
mountpoint="$(cd "$mountpoint" && pwd)"
if grep -qs " $mountpoint fuse" /proc/self/mounts; then
  echo "run: $mountpoint is mounted already; unmount it first (fusermount3 -u $mountpoint)" >&2
  exit 1
fi

accounts="$state/accounts.yaml"
if [ ! -s "$accounts" ]; then
  access_key="AK$(openssl rand -hex 10)"
  secret_key="$(openssl rand -hex 20)"
  printf -- '- public_key: %s\n  private_key: %s\n  buckets: [%s]\n' \
    "$access_key" "$secret_key" "$bucket" >"$accounts.tmp"
  mv "$accounts.tmp" "$accounts"
fi
chmod 600 "$accounts"
access_key="$(sed -n 's/^- public_key: //p' "$accounts")"
secret_key="$(sed -n 's/^  private_key: //p' "$accounts")"

tls_args=()
if [ "$tls" = 1 ]; then
  certs="$state/tls"
  if [ ! -s "$certs/server.pem" ]; then
    mkdir -p "$certs"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 365 \
      -subj "/CN=veskfs run CA" -addext basicConstraints=critical,CA:TRUE \
      -keyout "$certs/ca.key" -out "$certs/ca.pem" 2>/dev/null
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=store.localhost \
      -keyout "$certs/server.key" -out "$certs/server.csr" 2>/dev/null
    printf 'subjectAltName=DNS:store.localhost,DNS:*.store.localhost,IP:127.0.0.1\n' \
      >"$certs/server.ext"
    openssl x509 -req -in "$certs/server.csr" -CA "$certs/ca.pem" -CAkey "$certs/ca.key" \
      -CAcreateserial -days 365 -extfile "$certs/server.ext" -out "$certs/server.pem" 2>/dev/null
  fi
  tls_args=(--tls-cert "$certs/server.pem" --tls-key "$certs/server.key")
fi

store_log="$state/store.log"
: >"$store_log"
# In a session of its own, so that Ctrl-C reaches only veskfs; stopped below once the volume
# is unmounted.
setsid "$build/tools/vesk-store/vesk-store" --data "$state/store" --accounts "$accounts" \
  --listen 127.0.0.1:0 "${tls_args[@]}" >>"$store_log" 2>&1 &
store_pid=$!
stop_store() {
  kill -TERM "$store_pid" 2>/dev/null || true
  wait "$store_pid" 2>/dev/null || true
}
trap stop_store EXIT

endpoint=""
for _ in $(seq 1 150); do
  endpoint="$(sed -n 's/^vesk-store ready listen=127\.0\.0\.1:\([0-9]*\).*/localhost:\1/p' "$store_log")"
  [ -n "$endpoint" ] && break
  if ! kill -0 "$store_pid" 2>/dev/null; then break; fi
  sleep 0.1
done
if [ -z "$endpoint" ]; then
  echo "run: vesk-store did not start; its log:" >&2
  cat "$store_log" >&2
  exit 1
fi

settings="$state/veskfs.yaml"
if [ "$tls" = 1 ]; then
  # The certificate names store.localhost: curl resolves every *.localhost name to loopback.
  endpoint="https://store.$endpoint"
fi
printf 'access_key: %s\nsecret_key: %s\nendpoint: %s\n' \
  "$access_key" "$secret_key" "$endpoint" >"$settings"
if [ "$tls" = 1 ]; then
  printf 'ca_file: %s\n' "$certs/ca.pem" >>"$settings"
fi
chmod 600 "$settings"

echo "run: bucket $bucket of vesk-store at $endpoint mounted at $mountpoint; Ctrl-C unmounts"
# Ctrl-C goes to veskfs, which unmounts and ends; the script then stops the store. (A trap
# that ignores SIGINT would pass the ignoring on to veskfs.)
trap ':' INT
status=0
"$build/src/app/veskfs" -f --passwd "$settings" "$bucket" "$mountpoint" || status=$?
exit "$status"
