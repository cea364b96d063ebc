#!/bin/sh
# Run by busybox as the first program: System V IPC and shared memory in
# an environment, through util-linux's tools and envload. The environment
# has IPC tables of its own: it neither lists nor reaches the host's
# objects, numbers its own from 0, and its objects go with it; segments,
# shared anonymous mappings and tmpfs work inside.
mount -t proc proc /proc
insmod /lib/qzdev.ko && insmod /lib/envctl.ko || echo "ve: no modules"
echo "ipc: start"
ipcmk -Q >/dev/null && ipcmk -S 2 >/dev/null
hostq=$(awk 'NR > 1 { print $1 }' /proc/sysvipc/msg)
envtest 205 - -- /bin/sh -c '
	mount -t proc proc /proc
	echo "in: $(ipcs -q -s | grep -c "^0x") objects listed, $(grep -c "^ *-*[0-9]" /proc/sysvipc/msg) queues"
	ipcmk -Q -p 0600; ipcmk -S 3
	echo "in: $(ipcs -q -s | grep -c "^0x") objects listed"
	grep -q "^ *'"$hostq"' " /proc/sysvipc/msg || echo "in: host key not found"
	[ "$(awk "NR > 1 { print \$1 }" /proc/sysvipc/msg)" != "'"$hostq"'" ] && echo "in: own key"
	ipcrm -q 0 && echo "in: removed its queue"
	ipcmk -Q -p 0600 >/dev/null
	ipcmk -M 8192
	echo "in: shmpages $(awk "\$1 == \"shmpages\" { print \$2 }" /proc/user_beancounters)"
	envload shared 64
	mount -t tmpfs -o size=64k tmpfs /tmp && echo x > /tmp/f && df /tmp | awk "NR == 2 { print \"in: tmpfs\", \$2, \$6 }"
	umount /tmp'
echo "ipc: envtest $?"
echo "ipc: host $(ipcs -q -s | grep -c "^0x") objects, $(grep -c "^ *-*[0-9]" /proc/sysvipc/msg) queue, $(ipcs -m | grep -c "^0x") segments"
[ "$(awk 'NR > 1 { print $1 " " $3 }' /proc/sysvipc/msg)" = "$hostq 644" ] && echo "ipc: host queue kept"
i=0
while [ -e /proc/bc/205 ] && [ $i -lt 50 ]; do sleep 0.1; i=$((i + 1)); done
[ -e /proc/bc/205 ] || echo "ipc: beancounter released"
echo "ipc: done"
