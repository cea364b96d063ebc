#!/bin/sh
# Run by Debian's busybox as the first program: common commands whose
# output the boot test compares line by line.
echo "bb: start"
mkdir -p /tmp/d
echo hello > /tmp/d/a
cat /tmp/d/a
cp /tmp/d/a /tmp/d/b
mv /tmp/d/b /tmp/d/c
rm /tmp/d/a
test -f /tmp/d/c && echo "bb: test ok"
test -e /tmp/d/a || echo "bb: removed"
printf 'pear\napple\nfig\n' > /tmp/d/f
sort /tmp/d/f
wc -l < /tmp/d/f
echo "x=1 y=2" > /tmp/d/s
sed 's/1/one/' /tmp/d/s
grep pp /tmp/d/f
for w in a b; do echo "loop $w"; done
# sort grows its line table with realloc, which moves large blocks with mremap.
echo "bb: big sort"
seq 1 300000 | sort -n | tail -n 1
echo "bb: done"
