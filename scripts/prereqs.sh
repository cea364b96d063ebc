#!/bin/sh
# Installs the Debian packages the build and the tests need; as root it runs
# apt-get, otherwise it stops with the list of what is missing.
set -e
need=""
have() { command -v "$1" >/dev/null 2>&1; }
have cmake || need="$need cmake"
have ninja || need="$need ninja-build"
have g++ || need="$need g++"
# The lock-rule pass runs clang's thread-safety analysis.
have clang++ || need="$need clang"
have python3 || need="$need python3"
have qemu-system-i386 || need="$need qemu-system-x86"
have qemu-i386 || need="$need qemu-user"
[ -d /usr/src/googletest ] || need="$need googletest"
# The unit tests link 32-bit static programs: the multilib C++ library.
[ -n "$(ls /usr/lib/gcc/x86_64-linux-gnu/*/32/libstdc++.a 2>/dev/null)" ] || need="$need g++-multilib"
# The GRUB boot test builds a rescue CD with grub-mkrescue.
[ -d /usr/lib/grub/i386-pc ] || need="$need grub-pc-bin"
have xorriso || need="$need xorriso"
# zlib's source package is unpacked with dpkg-source (its archive is bzip2).
have dpkg-source || need="$need dpkg-dev"
have bzip2 || need="$need bzip2"
have mformat || need="$need mtools"
# The module tests' archives carry a modules.dep written by the host's depmod.
have depmod || [ -x /sbin/depmod ] || [ -x /usr/sbin/depmod ] || need="$need kmod"
# Debian's static busybox for i386, run as the first program by boot tests:
# fetched once into a cache outside the tree, never committed. Without it
# those tests cannot run, so its absence stops here as a missing package
# does.
BUSYBOX_CACHE=${BUSYBOX_CACHE:-/var/cache/orvane}
if [ ! -x "$BUSYBOX_CACHE/busybox" ]; then
	if [ "$(id -u)" != 0 ]; then
		echo "busybox-static:i386 is not cached in $BUSYBOX_CACHE" >&2
		echo "run as root:  make prereqs" >&2
		exit 1
	fi
	mkdir -p "$BUSYBOX_CACHE"
	if ! dpkg --print-foreign-architectures | grep -qx i386; then
		dpkg --add-architecture i386 && apt-get update -qq >/dev/null 2>&1 || true
	fi
	tmp=$(mktemp -d)
	if (cd "$tmp" && apt-get download -qq busybox-static:i386 >/dev/null 2>&1); then
		dpkg-deb -x "$tmp"/busybox-static_*.deb "$tmp/x" && cp "$tmp/x/bin/busybox" "$BUSYBOX_CACHE/busybox"
	fi
	rm -rf "$tmp"
	if [ ! -x "$BUSYBOX_CACHE/busybox" ]; then
		echo "busybox-static:i386 could not be fetched into $BUSYBOX_CACHE: the boot tests need it" >&2
		exit 1
	fi
fi
if [ -n "$need" ]; then
	if [ "$(id -u)" != 0 ]; then
		echo "orvane needs these Debian packages:$need" >&2
		echo "run as root:  apt-get install$need   (or run make as root to install them)" >&2
		exit 1
	fi
	echo "installing:$need"
	export DEBIAN_FRONTEND=noninteractive
	apt-get update -qq || { echo "apt-get update failed: cannot install$need" >&2; exit 1; }
	apt-get install -y -qq $need >/dev/null || { echo "apt-get install failed for:$need" >&2; exit 1; }
fi
# Debian's i386 programs the boot tests run, with their libraries, in a cache
# outside the tree (tests/debian-packages.txt); as root they are fetched,
# otherwise a missing one stops the build with the command that fetches it.
python3 "$(dirname "$0")/debian.py" fetch --list "$(dirname "$0")/../tests/debian-packages.txt"
# zlib's inflate, compiled into the image unmodified from Debian's source
# package (its binary archive is position-independent code for user space):
# fetched once into the cache with a private deb-src list, never committed.
ZLIB_VERSION=1:1.2.13.dfsg-1
ZLIB_DIR=${ZLIB_DIR:-/var/cache/orvane/zlib-1.2.13}
if [ ! -f "$ZLIB_DIR/inflate.c" ]; then
	if [ "$(id -u)" != 0 ]; then
		echo "zlib's source ($ZLIB_VERSION) is not cached in $ZLIB_DIR" >&2
		echo "run as root:  make prereqs" >&2
		exit 1
	fi
	tmp=$(mktemp -d)
	mkdir -p "$tmp/lists/partial" "$tmp/src"
	echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm main" \
		> "$tmp/sources.list"
	apt="-o Dir::Etc::SourceList=$tmp/sources.list -o Dir::Etc::SourceParts=/dev/null -o Dir::State::Lists=$tmp/lists"
	if apt-get $apt update -qq >/dev/null 2>&1 &&
		(cd "$tmp/src" && apt-get $apt source --download-only -qq "zlib=$ZLIB_VERSION" >/dev/null 2>&1) &&
		dpkg-source -x --skip-patches "$tmp"/src/zlib_*.dsc "$tmp/zlib" >/dev/null 2>&1; then
		mkdir -p "$(dirname "$ZLIB_DIR")"
		rm -rf "$ZLIB_DIR"
		mv "$tmp/zlib" "$ZLIB_DIR"
	fi
	rm -rf "$tmp"
	if [ ! -f "$ZLIB_DIR/inflate.c" ]; then
		echo "zlib's source ($ZLIB_VERSION) could not be fetched into $ZLIB_DIR: the image needs it" >&2
		exit 1
	fi
fi
