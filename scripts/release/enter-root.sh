#!/usr/bin/env bash
# Runs a command in the build root (scripts/release/root.py runs it in new
# mount, PID and network namespaces, so that nothing mounted here is seen
# outside and nothing inside reaches a network):
#
#   enter-root.sh ROOT [--rw DIR]... [--ro DIR]... [--env NAME=VALUE]... --cd DIR -- COMMAND...
#
# The root is read-only, with its own /proc, /dev and an empty /tmp; each DIR
# is bound in at its own path (--rw writable, --ro read-only, in that order,
# so a --ro folder inside a --rw one stays read-only). The command runs in the
# --cd folder with an environment of PATH, HOME=/tmp, LC_ALL=C.UTF-8, TZ=UTC
# and the --env pairs, nothing else of the caller's.
set -euo pipefail
root=$1
shift
rw=() ro=() env=() cd=/
while (($#)); do
  case $1 in
    --rw) rw+=("$2"); shift 2 ;;
    --ro) ro+=("$2"); shift 2 ;;
    --env) env+=("$2"); shift 2 ;;
    --cd) cd=$2; shift 2 ;;
    --) shift; break ;;
    *) echo "enter-root.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
/bin/mount --bind "$root" "$root"
for dir in "${rw[@]}" "${ro[@]}"; do
  case $dir in /tmp/*) ;; *) /bin/mkdir -p "$root$dir" ;; esac
done
/bin/mount -o remount,bind,ro "$root"
/bin/mount -t proc proc "$root/proc"
/bin/mount --rbind /dev "$root/dev"
/bin/mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
# (A folder under /tmp gets its mount point again, in the new /tmp.)
for dir in "${rw[@]}"; do
  /bin/mkdir -p "$root$dir"
  /bin/mount --bind "$dir" "$root$dir"
done
for dir in "${ro[@]}"; do
  /bin/mkdir -p "$root$dir"
  /bin/mount --bind "$dir" "$root$dir"
  /bin/mount -o remount,bind,ro "$root$dir"
done
# shellcheck disable=SC2016  # expanded by the shell in the root
exec /usr/sbin/chroot "$root" /usr/bin/env -i PATH=/usr/bin:/bin HOME=/tmp LC_ALL=C.UTF-8 TZ=UTC TERM=dumb \
  PARDALOX_BUILD_ROOT=1 "${env[@]}" /bin/bash -c 'cd "$1" && shift && exec "$@"' enter-root "$cd" "$@"
