#!/bin/sh
# The uevent helper: a line per event it was run for, led by its sequence
# number, then mdev to make or remove the node.
echo "$SEQNUM $1 $ACTION $DEVPATH${MAJOR:+ $MAJOR:$MINOR}${DEVNAME:+ $DEVNAME}" >> /tmp/uevents
exec /bin/mdev
