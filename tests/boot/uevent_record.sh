#!/bin/sh
# The uevent helper: one line per event it was run for.
echo "event $1 $ACTION $DEVPATH" >> /tmp/uevents
