# Loadable modules: the test modules (tests/modules) built like the
# delivered ones, module directories with the host depmod's modules.dep,
# images corrupted from qzdev.ko, and the boots that load them: the
# loader's self-test, busybox's tools and Debian's kmod.
include(${KROOT}/cmake/orvane_module.cmake)
set(KRELEASE 2.6.24-qsr006.2)
set(TMOD ${CMAKE_BINARY_DIR}/modules)
set(TMSRC ${KROOT}/tests/modules)
set(QZDEV_KO ${ORVANE_KBUILD}/modules/qzdev.ko)

foreach(m modsyms modsymsuser initfail noexit dupexport unknownsym oopsmod qzhandler)
  orvane_module(${m} SOURCES ${TMSRC}/${m}.cpp OUT ${TMOD})
endforeach()
orvane_module(commonsym SOURCES ${TMSRC}/commonsym.S OUT ${TMOD})
orvane_module(nomagic SOURCES ${TMSRC}/plain.cpp OUT ${TMOD} MODPOST_ARGS --no-vermagic)
orvane_module(badmagic SOURCES ${TMSRC}/plain.cpp OUT ${TMOD}
  MODPOST_ARGS "--vermagic=${KRELEASE} SMP mod_unload 686 4KSTACKS")

# module_tree(NAME KO...): ${CMAKE_BINARY_DIR}/modtrees/NAME/lib/modules,
# for a "tree /lib/modules ..." entry; MODTREE_NAME names its modules.dep.
function(module_tree name)
  set(out ${CMAKE_BINARY_DIR}/modtrees/${name})
  add_custom_command(OUTPUT ${out}/lib/modules/${KRELEASE}/modules.dep
    COMMAND ${Python3_EXECUTABLE} ${KROOT}/scripts/modules_tree.py ${out} ${KRELEASE} ${ARGN}
    DEPENDS ${ARGN} ${KROOT}/scripts/modules_tree.py)
  set(MODTREE_${name} ${out}/lib/modules/${KRELEASE}/modules.dep PARENT_SCOPE)
endfunction()

set(TEST_KOS)
foreach(m modsyms modsymsuser initfail noexit dupexport unknownsym oopsmod qzhandler commonsym nomagic badmagic)
  list(APPEND TEST_KOS ${TMOD}/${m}.ko)
endforeach()
module_tree(all ${QZDEV_KO} ${TEST_KOS})

set(CORRUPT ${CMAKE_BINARY_DIR}/corrupt)
add_custom_command(OUTPUT ${CORRUPT}/index
  COMMAND ${Python3_EXECUTABLE} ${TMSRC}/corrupt.py ${QZDEV_KO} ${CORRUPT}
  DEPENDS ${QZDEV_KO} ${TMSRC}/corrupt.py)

set(MOD_ENTRIES "dir /dev 0755 0 0" "nod /dev/console 0600 0 0 c 5 1" "nod /dev/qzctl 0600 0 0 c 126 0"
  "dir /proc 0755 0 0" "dir /sys 0755 0 0" "dir /lib 0755 0 0"
  "tree /lib/modules ${CMAKE_BINARY_DIR}/modtrees/all/lib/modules")

# The loader from the kernel's side, with every test module and corrupted
# image (see tests/selftest/module.cpp).
busybox_initrd(module_selftest
  ENTRIES ${MOD_ENTRIES} "tree /corrupt ${CORRUPT}"
  DEPENDS ${MODTREE_all} ${CORRUPT}/index)
boot_test(module_selftest
  --append "${EARLY} selftest=module" --initrd ${IRD}/module_selftest.cpio.gz
  --until-panic --timeout 120 --selftest module
  --reject "Oops" --reject "kernel BUG at" --reject "WARNING: at" --reject "Unable to handle")
