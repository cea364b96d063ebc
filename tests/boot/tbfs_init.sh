#!/bin/sh
# The root file system's first program: says which root it runs on and
# that files read back whole.
echo "tbroot: up"
mount -t proc proc /proc
grep ' / ' /proc/mounts | sed 's/^/tbroot: mount /'
echo "tbroot: hello $(cat /etc/hello)"
echo "tbroot: busybox $(md5sum /bin/busybox | cut -d' ' -f1)"
echo "tbroot: direct $(dd if=/bin/busybox iflag=direct bs=65536 2>/dev/null | md5sum | cut -d' ' -f1)"
echo "tbroot: holes $(md5sum /etc/holes | cut -d' ' -f1)"
echo "tbroot: holes direct $(dd if=/etc/holes iflag=direct bs=8192 2>/dev/null | md5sum | cut -d' ' -f1)"
# The mounted RAM disk cannot be flushed: its pages are the file system.
before=$(dd if=/dev/ram0 bs=4096 count=2 2>/dev/null | md5sum)
blockdev --flushbufs /dev/ram0 2>/dev/null || echo "tbroot: flush refused"
[ "$(dd if=/dev/ram0 bs=4096 count=2 2>/dev/null | md5sum)" = "$before" ] && echo "tbroot: disk kept"
echo "tbroot: done"
