#!/bin/sh
# The first program after the ipc_stress self-test: nothing left to do.
echo "ipcs: init"
