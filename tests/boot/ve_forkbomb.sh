#!/bin/sh
# Run by busybox as the first program: a fork bomb inside an environment
# whose numproc is 20, beside a host shell that keeps answering.
mount -t proc proc /proc
insmod /lib/qzdev.ko && insmod /lib/envctl.ko || echo "ve: no modules"
echo "ve: start"
envtest 103 numproc=20 -- /bin/envload bomb 4 &
sleep 1
echo "ve: host answers while the bomb runs"
awk '$1 == "numproc" { if ($6 > 0) print "ve: numproc failcnt counted"; print "ve: numproc maxheld", $3 }' /proc/bc/103/resources
wait $!
echo "ve: envtest $?"
# Everything the bomb held is back: the same environment starts again.
envtest 103 - -- /bin/echo "ve: room again"
echo "ve: done"
