#!/bin/sh
# Run by busybox as the first program: Debian's coreutils mv (a glibc
# program, which renames through renameat once the newer call is refused)
# moving a file and a directory on rootfs.
echo "cu: start"
mkdir -p /tmp/d/inner
echo payload > /tmp/a
/bin/mv /tmp/a /tmp/b && echo "cu: file moved"
cat /tmp/b
test -e /tmp/a || echo "cu: old name gone"
/bin/mv /tmp/d /tmp/e && test -d /tmp/e/inner && echo "cu: directory moved"
/bin/mv /tmp/b /tmp/e/ && cat /tmp/e/b
/bin/mv /tmp/nothing /tmp/x 2>&1
echo "cu: done"
exec sleep 3600
