# CPython's own test suite (Debian's libpython3.11-testsuite) on the
# process, file, memory, terminal, signal and socket calls: the modules
# each boot's script names (python_regress.sh, python_regress2.sh, two
# boots to keep each run short), less the cases python_regress.ignore gives
# reasons for. A failing case is run again once before it counts.
function(python_regress_boot name timeout)
  debian_initrd(${name} PROGRAMS /usr/bin/python3.11 /bin/ip /lib/i386-linux-gnu/libgcc_s.so.1
    TREES /usr/lib/python3.11 /usr/lib/python3.11/test
    APPLETS sh mount mkdir sed setsid
    ENTRIES "dir /dev 0755 0 0" "nod /dev/console 0600 0 0 c 5 1" "nod /dev/null 0666 0 0 c 1 3"
    "nod /dev/zero 0666 0 0 c 1 5" "nod /dev/random 0644 0 0 c 1 8" "nod /dev/urandom 0444 0 0 c 1 9"
    "nod /dev/tty 0666 0 0 c 5 0" "nod /dev/ptmx 0666 0 0 c 5 2"
    # as a system's device manager links it, for a child that opens its input by name
    "slink /dev/stdin /proc/self/fd/0 0777 0 0"
    "dir /proc 0555 0 0" "dir /sys 0555 0 0" "dir /tmp 1777 0 0" "dir /lib 0755 0 0" "dir /etc 0755 0 0"
    "file /etc/hosts 0644 0 0 ${CMAKE_CURRENT_SOURCE_DIR}/python_regress.hosts"
    "file /etc/passwd 0644 0 0 ${CMAKE_CURRENT_SOURCE_DIR}/stress_passwd"
    "file /etc/group 0644 0 0 ${CMAKE_CURRENT_SOURCE_DIR}/stress_group"
    "file /lib/sockcompat.so 0755 0 0 ${PRELOAD}"
    "file /python_regress.ignore 0644 0 0 ${CMAKE_CURRENT_SOURCE_DIR}/python_regress.ignore"
    "file /python_regress_setup.sh 0644 0 0 ${CMAKE_CURRENT_SOURCE_DIR}/python_regress_setup.sh"
    "file /init 0755 0 0 ${CMAKE_CURRENT_SOURCE_DIR}/${name}.sh"
    DEPENDS ${PRELOAD})
  boot_test(${name} --append "${EARLY} console=ttyS0" --initrd ${IRD}/${name}.cpio.gz
    --memory 1024 --smp 2 --until-panic --timeout ${timeout}
    --expect "pyregress: rc=0\n" --reject "pyregress: no entropy"
    --reject "Oops" --reject "kernel BUG at" --reject "WARNING: at")
endfunction()
python_regress_boot(python_regress 900)
python_regress_boot(python_regress2 600)
