# Loadable modules: the test modules (tests/modules) built like the
# delivered ones, module directories with the host depmod's modules.dep,
# images corrupted from qzdev.ko, and the boots that load them: the
# loader's self-test, busybox's tools and Debian's kmod.
include(${KROOT}/cmake/orvane_module.cmake)
set(KRELEASE 2.6.24-qsr006.2)
set(TMOD ${CMAKE_BINARY_DIR}/modules)
set(TMSRC ${KROOT}/tests/modules)
set(QZDEV_KO ${ORVANE_KBUILD}/modules/qzdev.ko)
set(DUMMY_KO ${ORVANE_KBUILD}/modules/dummy.ko)
set(EKON_KO ${ORVANE_KBUILD}/modules/ekon.ko)

foreach(m modsyms modsymsuser initfail noexit dupexport unknownsym oopsmod qzhandler charmod drvmod ne2k ne2kframe
    npsend)
  orvane_module(${m} SOURCES ${TMSRC}/${m}.cpp OUT ${TMOD})
endforeach()
orvane_module(commonsym SOURCES ${TMSRC}/commonsym.S OUT ${TMOD})
orvane_module(nomagic SOURCES ${TMSRC}/plain.cpp OUT ${TMOD} MODPOST_ARGS --no-vermagic)
orvane_module(badmagic SOURCES ${TMSRC}/plain.cpp OUT ${TMOD}
  MODPOST_ARGS "--vermagic=${KRELEASE} SMP mod_unload 686 4KSTACKS")

# The module directory of the archives: the delivered qzdev, dummy and ekon and the test
# modules a modules.dep can describe, at ${MODTREE}/lib/modules for a
# "tree /lib/modules ..." entry.
set(MODTREE ${CMAKE_BINARY_DIR}/modtree)
set(MODDIR /lib/modules/${KRELEASE}/kernel)
set(TREE_KOS ${QZDEV_KO} ${DUMMY_KO} ${EKON_KO})
foreach(m modsyms modsymsuser initfail noexit oopsmod qzhandler nomagic charmod drvmod ne2k ne2kframe npsend)
  list(APPEND TREE_KOS ${TMOD}/${m}.ko)
endforeach()
add_custom_command(OUTPUT ${MODTREE}/lib/modules/${KRELEASE}/modules.dep
  COMMAND ${Python3_EXECUTABLE} ${KROOT}/scripts/modules_tree.py ${MODTREE} ${KRELEASE}
    ${ORVANE_KBUILD}/Module.symvers ${TREE_KOS}
  DEPENDS ${TREE_KOS} ${KROOT}/scripts/modules_tree.py ${ORVANE_KBUILD}/Module.symvers)
set(MODTREE_DEP ${MODTREE}/lib/modules/${KRELEASE}/modules.dep)
# The self-test's modules that must be refused; kept out of modules.dep, to
# which a module exporting a kernel name would look like a dependency of
# every module using that name.
set(REFUSED_ENTRIES)
foreach(m dupexport unknownsym commonsym badmagic)
  list(APPEND REFUSED_ENTRIES "file ${MODDIR}/${m}.ko 0644 0 0 ${TMOD}/${m}.ko")
endforeach()

set(CORRUPT ${CMAKE_BINARY_DIR}/corrupt)
add_custom_command(OUTPUT ${CORRUPT}/index
  COMMAND ${Python3_EXECUTABLE} ${TMSRC}/corrupt.py ${QZDEV_KO} ${CORRUPT}
  DEPENDS ${QZDEV_KO} ${TMSRC}/corrupt.py)

set(MOD_ENTRIES "dir /dev 0755 0 0" "nod /dev/console 0600 0 0 c 5 1" "nod /dev/qzctl 0600 0 0 c 126 0"
  "dir /proc 0755 0 0" "dir /sys 0755 0 0" "dir /lib 0755 0 0" "tree /lib/modules ${MODTREE}/lib/modules")

# The loader from the kernel's side, with every test module and corrupted
# image (see tests/selftest/module.cpp).
busybox_initrd(module_selftest
  ENTRIES ${MOD_ENTRIES} ${REFUSED_ENTRIES} "tree /corrupt ${CORRUPT}"
  DEPENDS ${MODTREE_DEP} ${CORRUPT}/index)
boot_test(module_selftest
  --append "${EARLY} selftest=module" --initrd ${IRD}/module_selftest.cpio.gz
  --until-panic --timeout 120 --selftest module
  --expect "Symbol modsyms_old is marked as UNUSED, however this module is using it.\n"
  --reject "Oops" --reject "kernel BUG at" --reject "WARNING: at" --reject "Unable to handle")

# insmod+rmmod of dummy in guest instructions (make bench), from the same
# archive's module tree.
boot_test(bench_modload
  --append "${EARLY} bench=modload" --initrd ${IRD}/module_selftest.cpio.gz --log ${BENCH_LOGS}/modload.log
  --memory 256 --until-panic --timeout 180 ${BENCH_QEMU}
  --expect-re "bench modload insmod\\+rmmod dummy: 20 ops, [0-9.]+ ns/op, [0-9]+ ops/s")
set_tests_properties(boot.bench_modload PROPERTIES LABELS bench)

# busybox's insmod, lsmod and rmmod, and an oops inside a module, which the
# report names in its module list.
busybox_initrd(modules_busybox
  APPLETS sh mount echo cat insmod rmmod lsmod
  ENTRIES "dir /bin 0755 0 0" ${MOD_ENTRIES} "file /init 0755 0 0 ${CMAKE_CURRENT_SOURCE_DIR}/modules_busybox.sh"
  DEPENDS ${MODTREE_DEP})
boot_test(modules_busybox
  --append "${EARLY} console=ttyS0" --initrd ${IRD}/modules_busybox.cpio.gz
  --until-panic --timeout 60
  --expect "bbm: insmod qzdev ok\n" --expect "bbm: insmod qzhandler ok\n"
  --expect-re "^qzdev +[0-9]+ +1 qzhandler$" --expect-re "^qzhandler +[0-9]+ +0 *$"
  --expect "bbm: qzdev in use\n" --expect "bbm: rmmod ok\n" --expect "bbm: left []\n"
  --expect "bbm: insmod oopsmod ok\n"
  --expect "BUG: unable to handle kernel NULL pointer dereference"
  --expect "Modules linked in: oopsmod\n"
  --expect-re "^EIP is at crash_set\\+0x[0-9a-f]+/0x[0-9a-f]+ \\[oopsmod\\]$"
  --expect "bbm: after the oops\n" --expect "bbm: done\n")

# Debian's kmod: modinfo, modprobe with a dependency from modules.dep and
# its removal, insmod with a parameter, rmmod, a failing init that leaves
# its dependency unused, and a module the kernel requests (through
# /sbin/modprobe and modules.alias) when a node of its major is opened.
debian_initrd(modules_kmod
  PROGRAMS /bin/kmod
  APPLETS sh mount echo cat cut
  ENTRIES ${MOD_ENTRIES} "dir /sbin 0755 0 0" "slink /sbin/insmod /bin/kmod 0777 0 0"
    "slink /sbin/rmmod /bin/kmod 0777 0 0" "slink /sbin/lsmod /bin/kmod 0777 0 0"
    "slink /sbin/modinfo /bin/kmod 0777 0 0" "slink /sbin/modprobe /bin/kmod 0777 0 0"
    "nod /dev/charmod 0600 0 0 c 125 0" "file /init 0755 0 0 ${CMAKE_CURRENT_SOURCE_DIR}/modules_kmod.sh"
  DEPENDS ${MODTREE_DEP})
boot_test(modules_kmod
  --append "${EARLY} console=ttyS0" --initrd ${IRD}/modules_kmod.cpio.gz
  --until-panic --timeout 90
  --expect "km: description Marquelle Interface\n"
  --expect "km: vermagic [2.6.24-qsr006.2 SMP mod_unload 686 4KSTACKS ]\n"
  --expect "km: modprobe ok\n"
  --expect-re "^Module +Size +Used by$" --expect-re "^qzhandler +[0-9]+ +0$" --expect-re "^qzdev +[0-9]+ +1 qzhandler$"
  --expect "rmmod: ERROR: Module qzdev is in use by: qzhandler\n" --expect "km: qzdev stays\n"
  --expect "km: modprobe -r ok\n" --expect "km: left []\n"
  --expect "km: insmod ok\n" --expect "km: count 7\n" --expect "km: rmmod ok\n"
  --expect "modprobe: ERROR: could not insert 'initfail': No such device\n"
  --expect "km: initfail refused\n" --expect "km: left [modsyms 0 - Live]\n" --expect "km: left []\n"
  --expect "charmod: hello\n" --expect "km: requested [charmod 0 - Live]\n"
  --expect "km: done\n" --reject "Oops")
