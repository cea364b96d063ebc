#!/bin/sh
# A uevent helper that never ends.
exec sleep 100000
