#!/bin/sh
# Run by the machine-check boot tests as the first program: the system is
# up and idle when the harness injects errors through QEMU's monitor.
echo "mce: ready"
exec sleep 3600
