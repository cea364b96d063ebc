#!/bin/sh
# The initrd's program: writes the real root onto the test disk, which the
# kernel mounts once this exits.
echo "initrd: up"
dd if=/root.tbfs of=/dev/tda bs=4096 2>/dev/null && echo "initrd: root written"
