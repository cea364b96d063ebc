#!/bin/sh
# A firmware agent run as the uevent helper: it answers a firmware request's
# "add" with the image of that name from /lib/firmware, or aborts it.
test "$1" = firmware && test "$ACTION" = add || exit 0
dir=/sys$DEVPATH
echo 1 > $dir/loading
if cat /lib/firmware/$FIRMWARE > $dir/data; then
  echo 0 > $dir/loading
else
  echo -1 > $dir/loading
fi
