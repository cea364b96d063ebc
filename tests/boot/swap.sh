#!/bin/sh
# Run by Debian's busybox as the first program: swap areas on RAM disks made
# by Debian's mkswap, switched on and off with Debian's swapon and swapoff
# (/sbin), listed in /proc/swaps and counted in /proc/meminfo and by free,
# by priority; and headers damaged one field at a time, each refused with
# its reason (busybox's swapon, /bin, which hands any header to the kernel).
echo "swap: start"
mkdir -p /proc
mount -t proc proc /proc
for i in 1 2 3 4; do mknod -m 0660 /dev/ram$i b 1 $i; done
mknod -m 0660 /dev/a_swap_device_node_with_a_name_over_forty b 1 5
swaps() { while IFS= read -r l; do echo "swap: [$l]"; done < /proc/swaps; }
# busybox's free shows the sysinfo call's figures.
meminfo() {
	echo "swap: meminfo $(grep -E '^Swap(Total|Free)' /proc/meminfo | tr -s ' ' | tr '\n' ' ')"
	free | awk '$1 == "Swap:" { print "swap: free", $2, $4 }'
}

/sbin/mkswap /dev/ram1 > /dev/null && /sbin/swapon /dev/ram1 && echo "swap: on"
swaps
meminfo
/bin/swapon /dev/ram1 2>/dev/null || echo "swap: second swapon refused"
/sbin/mkswap /dev/ram2 > /dev/null && /sbin/swapon -p 5 /dev/ram2
/sbin/mkswap /dev/a_swap_device_node_with_a_name_over_forty > /dev/null
/sbin/swapon /dev/a_swap_device_node_with_a_name_over_forty
swaps
meminfo
/sbin/swapoff /dev/ram1 && /sbin/swapoff /dev/ram2 &&
	/sbin/swapoff /dev/a_swap_device_node_with_a_name_over_forty && echo "swap: off"
/bin/swapoff /dev/ram1 2>/dev/null || echo "swap: second swapoff refused"
swaps
meminfo

# Damaged fields: a name, then offset and bytes (octal escapes) pairs.
bad() {
	what=$1
	shift
	/sbin/mkswap /dev/ram3 > /dev/null
	while [ $# -ge 2 ]; do
		printf "$2" | dd of=/dev/ram3 bs=1 seek=$1 conv=notrunc 2>/dev/null
		shift 2
	done
	if /bin/swapon /dev/ram3 2>/dev/null; then
		echo "swap: $what accepted"
		/bin/swapoff /dev/ram3
	else
		echo "swap: $what refused"
	fi
}
bad signature 4086 'XXXXXXXXXX'
bad old-signature 4086 'SWAP-SPACE'
bad version 1024 '\002'
bad last-page-past-the-end 1028 '\001\020\000\000'
bad last-page-1 1028 '\001\000\000\000'
bad 638-bad-pages 1032 '\176\002\000\000'
bad bad-page-0 1032 '\001' 1536 '\000\000\000\000'
bad bad-page-negative 1032 '\001' 1536 '\377\377\377\377'
bad bad-page-past-the-end 1032 '\001' 1536 '\377\017\000\000'
bad bad-page-7 1032 '\001' 1536 '\007\000\000\000'
bad all-pages-bad 1028 '\003\000\000\000' 1032 '\002' 1536 '\001\000\000\000\002\000\000\000'
swaps
echo "swap: done"
