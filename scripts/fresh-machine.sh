#!/usr/bin/env bash
# Runs a command on a fresh machine: a new, minimal Debian 12 root
# (debootstrap --variant=minbase bookworm, from the package sources this
# machine's apt uses, with git added), into which the committed HEAD of this
# checkout is cloned as /work/main and the ../shared folder, if there is one,
# copied as /work/shared. The command runs there as root, in private mount and
# PID namespaces, with /proc, /dev (with /dev/pts) and /sys mounted and the
# root's own /tmp; the root is thrown away afterwards, whatever the outcome, and
# every process left in it ends with the command. The exit status is the
# command's.
#
#   bash scripts/fresh-machine.sh                  # the README's two commands
#   bash scripts/fresh-machine.sh COMMAND [ARG...] # any command, run in /work/main
#
# By default it runs the README's two commands: scripts/run-tool.sh, which must
# get as far as running the tool (on a machine without a route to the service
# that is a failing run, exit status 1), then scripts/test.sh, whose exit
# status is the result. Uncommitted changes are not in the clone. In the root,
# FRESH_MACHINE=1 is set (.ci/run tells by it that it runs there).
# FRESH_MACHINE_DIR names the folder the root is made in (default /var/tmp:
# a full CI run needs about 15 GB there). Non-interactive; run as root.
set -euo pipefail

if [[ ${1:-} == --inside ]]; then
  # In the new mount and PID namespaces (see below): mount what a booted
  # machine has, then run the command in the root. The root is a mount point
  # of its own, so that `unshare --mount` works inside it.
  root=$2
  shift 2
  mount --bind "$root" "$root"
  mount -t proc proc "$root/proc"
  mount --rbind /dev "$root/dev"
  mount --rbind /sys "$root/sys"
  # A bare Debian 12 with git, as a newcomer has it.
  chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive \
    bash -c 'apt-get update -qq && apt-get install -y -qq --no-install-recommends git >/dev/null' ||
    { echo "fresh machine: could not install git in the root" >&2; exit 1; }
  echo "== fresh machine: running: $*"
  exec chroot "$root" /usr/bin/env -i HOME=/root TERM="${TERM:-dumb}" FRESH_MACHINE=1 ${CI:+CI="$CI"} \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    /bin/bash -c 'cd /work/main && exec "$@"' fresh-machine "$@"
fi

here=$(cd "$(dirname "$0")/.." && pwd)
start=$SECONDS
say() { printf '== fresh machine: %s (%d s)\n' "$*" "$((SECONDS - start))"; }
die() {
  printf 'fresh machine: %s\n' "$*" >&2
  exit 1
}
[[ $(id -u) == 0 ]] || die "needs root (debootstrap, chroot, namespaces)"
# unshare and mount come from util-linux (Essential) and mount (required),
# which every Debian 12 has.
bash "$here/scripts/setup.sh" fresh

if (($# == 0)); then
  set -- bash -c 'bash scripts/run-tool.sh | tee /tmp/run-tool.out || true
grep -q "^Exit status: " /tmp/run-tool.out || { echo "scripts/run-tool.sh did not run the tool"; exit 1; }
exec bash scripts/test.sh'
fi

# The package sources of this machine's apt: the archive that serves bookworm
# is debootstrap's mirror; the sources and apt's settings go into the root.
# shellcheck disable=SC2016  # apt's own placeholders, not the shell's
mirror=$(apt-get indextargets --format '$(RELEASE) $(REPO_URI)' | awk '$1 == "bookworm" { print $2; exit }')
[[ -n $mirror ]] || die "this machine's apt has no source for bookworm"

root=$(mktemp -d "${FRESH_MACHINE_DIR:-/var/tmp}/fresh-machine.XXXXXX")
chmod 755 "$root"  # a root folder as any machine has it, open to apt's own user
# shellcheck disable=SC2317  # run by the EXIT trap
cleanup() {
  local status=$?
  # The namespaces are gone, so nothing is mounted below the root any more;
  # --one-file-system keeps rm off any mount all the same.
  rm -rf --one-file-system "$root"
  say "root removed"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

say "debootstrap --variant=minbase bookworm from $mirror into $root"
debootstrap --variant=minbase bookworm "$root" "$mirror" >"$root.debootstrap.log" 2>&1 ||
  die "debootstrap failed: $(tail -n 5 "$root.debootstrap.log")"
rm -f "$root.debootstrap.log"

# What every installed Debian has and debootstrap leaves out, and how this
# machine reaches the archive.
printf '127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\nff02::1\t\tip6-allnodes\nff02::2\t\tip6-allrouters\n' \
  >"$root/etc/hosts"
cp -L /etc/resolv.conf "$root/etc/resolv.conf"
rm -f "$root/etc/apt/sources.list"
sources=()
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  if [[ -s $f ]]; then sources+=("$f"); fi
done
((${#sources[@]})) || die "this machine's apt has no sources"
for f in "${sources[@]}" /etc/apt/apt.conf.d/*; do
  if [[ -f $f ]]; then cp "$f" "$root$f"; fi
done
# Keyrings the sources name and the root does not have.
while read -r key; do
  if [[ -f $key && ! -e $root$key ]]; then mkdir -p "$root$(dirname "$key")" && cp "$key" "$root$key"; fi
done < <(sed -n -E 's/.*signed-by[=:] *([^] ]+).*/\1/Ip' "${sources[@]}" | sort -u)

commit=$(git -C "$here" rev-parse HEAD)
say "clone of $commit as /work/main"
mkdir -p "$root/work"
git clone --quiet --no-hardlinks "$here" "$root/work/main"
git -C "$root/work/main" checkout --quiet --detach "$commit"
# ../shared of this checkout, or of the main checkout when this is a worktree of it.
shared=$here/../shared
if [[ ! -d $shared ]]; then shared=$(git -C "$here" rev-parse --path-format=absolute --git-common-dir)/../../shared; fi
if [[ -d $shared ]]; then cp -a "$shared" "$root/work/shared"; fi

say "git, then the command, in the root"
status=0
unshare --mount --pid --fork --propagation private -- bash "$here/scripts/fresh-machine.sh" --inside "$root" "$@" ||
  status=$?
say "exit status $status"
exit "$status"
