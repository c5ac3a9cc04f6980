# Sourced by the chroot scripts: the pristine base they start from, and what a build or
# test in a chroot needs of the kernel's file systems (/proc, a pty instance of its own,
# /dev/shm, a read-only /sys) and the apt downloads shared between chroots, mounted and
# let go again in reverse order. The sourcing script defines fail.
mounted=()

# make_minbase SUITE MIRROR WORKDIR TARBALL: debootstrap --variant=minbase into
# WORKDIR/base, packed into TARBALL, which appears whole or not at all.
make_minbase() {
  local suite=$1 mirror=$2 work=$3 tarball=$4
  rm -rf "$work/base"
  debootstrap --variant=minbase "$suite" "$work/base" "$mirror" >"$work/debootstrap.log" 2>&1 ||
    fail "debootstrap failed, see $work/debootstrap.log"
  tar -C "$work/base" -czf "$tarball.new" .
  rm -rf "$work/base"
  mv "$tarball.new" "$tarball"
}

# mount_chroot ROOT ARCHIVES
mount_chroot() {
  local root=$1 archives=$2
  # The root a mount point of its own, as on a machine: what unshares its mounts (the
  # screen-reader tests' session, with a /proc of its own) makes it private first.
  mount --bind "$root" "$root" && mounted+=("$root")
  mount -t proc proc "$root/proc" && mounted+=("$root/proc")
  mount -t sysfs -o ro sysfs "$root/sys" && mounted+=("$root/sys")
  mount -t devpts -o newinstance,ptmxmode=0666,mode=0620,gid=5 devpts "$root/dev/pts" &&
    mounted+=("$root/dev/pts")
  mount --bind "$root/dev/pts/ptmx" "$root/dev/ptmx" && mounted+=("$root/dev/ptmx")
  mount -t tmpfs -o mode=1777 shm "$root/dev/shm" && mounted+=("$root/dev/shm")
  # Downloads are shared between the chroots; what is installed is not.
  mount --bind "$archives" "$root/var/cache/apt/archives" &&
    mounted+=("$root/var/cache/apt/archives")
}

unmount_all() {
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    umount -l "${mounted[i]}" 2>/dev/null || true
  done
  mounted=()
}
