#!/bin/sh
# The rule that builds nothing: it logs its run and exits.
echo "run $1" >> /tmp/fail.log
exit 1
