# Debian's static busybox (i386) as the first program, running a shell
# script of common commands from the initramfs. The binary is fetched by the
# prerequisites step into a cache outside the tree; without it the test is
# skipped.
set(IRD ${CMAKE_CURRENT_BINARY_DIR}/initrds)
set(BUSYBOX "/var/cache/orvane/busybox" CACHE FILEPATH "Debian's busybox-static for i386")
if(EXISTS ${BUSYBOX})
  set(BB_APPLETS sh cat cp mv ls rm mkdir test sort wc sed grep printf echo)
  set(BB_ENTRIES "dir /bin 0755 0 0" "dir /tmp 1777 0 0" "dir /dev 0755 0 0"
    "nod /dev/console 0600 0 0 c 5 1" "file /bin/busybox 0755 0 0 ${BUSYBOX}"
    "file /init 0755 0 0 ${CMAKE_CURRENT_SOURCE_DIR}/busybox.sh")
  foreach(a ${BB_APPLETS})
    list(APPEND BB_ENTRIES "slink /bin/${a} busybox 0777 0 0")
  endforeach()
  add_custom_command(OUTPUT ${IRD}/busybox.cpio.gz
    COMMAND ${Python3_EXECUTABLE} ${KROOT}/scripts/gen_initramfs.py ${IRD}/busybox.cpio.gz --gzip ${BB_ENTRIES}
    DEPENDS ${KROOT}/scripts/gen_initramfs.py ${CMAKE_CURRENT_SOURCE_DIR}/busybox.sh ${BUSYBOX})
  add_custom_target(busybox_initrd ALL DEPENDS ${IRD}/busybox.cpio.gz)
  boot_test(busybox_script
    --append "${EARLY}" --initrd ${IRD}/busybox.cpio.gz --until-panic --timeout 120
    --expect "bb: start\n" --expect "hello\n" --expect "bb: test ok\n" --expect "bb: removed\n"
    --expect "apple\nfig\npear\n" --expect "3\n" --expect "x=one y=2\n" --expect "apple\n"
    --expect "loop a\nloop b\n" --expect "bb: done\n"
    --reject "Oops" --reject "kernel BUG at" --reject "segfault")
else()
  add_test(NAME boot.busybox_script COMMAND sh -c "echo 'busybox not fetched (${BUSYBOX})'; exit 77")
  set_tests_properties(boot.busybox_script PROPERTIES SKIP_RETURN_CODE 77)
endif()
