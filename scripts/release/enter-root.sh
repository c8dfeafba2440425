#!/usr/bin/env bash
# Runs a command in the build root, as docs/release.md says under "The build
# root" (scripts/release/root.py runs this in new mount, PID and network
# namespaces):
#
#   enter-root.sh ROOT [--rw DIR]... [--ro DIR]... [--env NAME=VALUE]... --cd DIR -- COMMAND...
#
# The --rw folders are bound in before the --ro ones, so a --ro folder inside
# a --rw one stays read-only.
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
