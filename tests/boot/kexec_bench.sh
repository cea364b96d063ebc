#!/bin/sh
# kexec -l then kexec -e with time-stamped consoles on both sides, for the
# span from the jump to the second kernel's memory report. Without -i the
# loader's own code hashes every segment before it enters the image, some
# 400 million instructions for this one: its cost, not the kernel's. The
# preset lpj= has the second kernel say "(skipped)" right after its memory
# report, where the run stops: its boot after that is no part of the span.
mount -t proc proc /proc
kexec -l -i /boot/orvane --type=multiboot-x86 \
	--command-line="earlyprintk=serial,ttyS0,115200 console=ttyS0 printk.time=1 lpj=1000000"
kexec -e
echo "kx: still here"
