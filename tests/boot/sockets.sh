#!/bin/sh
# Local sockets between Debian's programs: busybox's syslogd takes the lines
# that python3's syslog module sends to /dev/log, netstat lists the sockets,
# and python3 passes descriptors and accepts connections, and speaks raw
# netlink. The glibc programs
# run with the preload library that retries their socket calls the way a C
# library of the kernel's time would.
export PATH=/bin:/usr/bin
mount -t proc proc /proc
mkdir -p /var/log /tmp
echo "sk: start"
syslogd -n -O /var/log/messages &
n=0
while [ ! -S /dev/log ] && [ $n -lt 50 ]; do sleep 0.1; n=$((n + 1)); done
echo "sk: syslogd up"
export LD_PRELOAD=/lib/sockcompat.so
python3.11 -S -c 'import syslog; syslog.openlog("pylog"); syslog.syslog("logged through /dev/log")'
echo "sk: logged"
n=0
while ! grep -q "logged through" /var/log/messages 2>/dev/null && [ $n -lt 50 ]; do sleep 0.1; n=$((n + 1)); done
cat /var/log/messages
echo "sk: netstat"
netstat -x
netstat -xa | grep LISTENING
python3.11 -S /passfd.py
python3.11 -S /rawnetlink.py
echo "sk: done"
