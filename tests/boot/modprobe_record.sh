#!/bin/sh
# Stands in for modprobe: notes each module the kernel asks for.
echo "modprobe $*" >> /tmp/modprobe.log
