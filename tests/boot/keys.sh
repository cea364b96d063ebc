#!/bin/sh
# Run by Debian's busybox as the first program: Debian's keyctl adds,
# shows, reads, times out and revokes keys, and asks for missing ones
# through /sbin/request-key with the rules of /etc/request-key.conf.
mount -t proc proc /proc
echo "keys: start"
id=$(keyctl add user k1 secret @s)
echo "keys: added $id"
keyctl show @s
keyctl print $id
keyctl timeout $id 90
grep " k1: " /proc/keys
keyctl revoke $id
keyctl print $id || echo "keys: revoked"
echo "keys: request"
got=$(keyctl request2 user test:good hello @s)
keyctl print $got
keyctl rdescribe $got
echo "keys: failing helper"
keyctl request2 user test:fail hello @s || echo "keys: refused once"
keyctl request2 user test:fail hello @s || echo "keys: refused twice"
echo "keys: helper ran $(wc -l < /tmp/fail.log) times"
keyctl show @s
# The negative key lasts 60 seconds; then the helper runs again.
sleep 61
keyctl request2 user test:fail hello @s || echo "keys: refused after the timeout"
echo "keys: helper ran $(wc -l < /tmp/fail.log) times"
cat /proc/key-users
echo "keys: done"
