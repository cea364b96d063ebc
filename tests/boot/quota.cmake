# Disk quotas on a tbfs image in /dev/ram0 mounted for writing in place:
# empty format-2 quota files (make_quota_file.py), files with room for
# their owners' writes, a directory and spare inodes for new files, and
# tests/user/helper_quota.cpp driving quotactl.
set(QUOTA_FILES ${IRD}/quota_files)
add_custom_command(OUTPUT ${QUOTA_FILES}/aquota.user ${QUOTA_FILES}/aquota.group
  COMMAND ${CMAKE_COMMAND} -E make_directory ${QUOTA_FILES}
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/make_quota_file.py ${QUOTA_FILES}/aquota.user user
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/make_quota_file.py ${QUOTA_FILES}/aquota.group group
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/make_quota_file.py)
tbfs_image(quota GZIP ENTRIES "dir /bin 0755 0 0" "dir /dir 0755 0 0" "dir /new 0777 0 0" "spare 4"
  "file /aquota.user 0600 0 0 ${QUOTA_FILES}/aquota.user" "file /aquota.group 0600 0 0 ${QUOTA_FILES}/aquota.group"
  "room /u1000 0644 1000 1000 65536" "room /u1001 0644 1001 1001 16384"
  DEPENDS ${QUOTA_FILES}/aquota.user ${QUOTA_FILES}/aquota.group)
debian_initrd(quota APPLETS sh echo mkdir mount mknod gunzip
  ENTRIES "dir /bin 0755 0 0" "dir /dev 0755 0 0" "nod /dev/console 0600 0 0 c 5 1"
  "file /bin/helper_quota 0755 0 0 ${ORVANE_KBUILD}/user/helper_quota"
  "file /quota.tbfs.gz 0644 0 0 ${IRD}/quota.tbfs.gz"
  "file /init 0755 0 0 ${CMAKE_CURRENT_SOURCE_DIR}/quota.sh"
  DEPENDS ${ORVANE_KBUILD}/user/helper_quota ${IRD}/quota.tbfs.gz)
# In guest time: its idle waits pass at once.
boot_test(quota
  --append "${EARLY}" --initrd ${IRD}/quota.cpio.gz --smp 2 --until-panic --timeout 180 ${ICOUNT}
  --expect "VFS: Disk quotas orvane-1\n"
  --expect "quota: mounted\n"
  --expect-re "helper_quota: [0-9]+ passed, 0 failed"
  --expect "quota: done\n"
  --reject "Oops" --reject "kernel BUG at" --reject "WARNING: at" --reject "possible circular locking")

# In guest instructions: the charge quotas add to a 4 KB append.
tbfs_image(quotabench ENTRIES "dir /bin 0755 0 0"
  "file /aquota.user 0600 0 0 ${QUOTA_FILES}/aquota.user" "room /u1000 0644 1000 1000 4096"
  DEPENDS ${QUOTA_FILES}/aquota.user)
busybox_initrd(quotabench ENTRIES "dir /dev 0755 0 0" "nod /dev/console 0600 0 0 c 5 1"
  "file /quota.tbfs 0644 0 0 ${IRD}/quotabench.tbfs" DEPENDS ${IRD}/quotabench.tbfs)
boot_test(bench_quota
  --append "${EARLY} bench=quota" --initrd ${IRD}/quotabench.cpio.gz
  --log ${BENCH_LOGS}/quota.log --memory 256 --until-panic --timeout 300
  ${BENCH_QEMU}
  --expect "bench quota: start\n"
  --expect-re "bench quota charge of a 4 KB append: [0-9]+ ops, [0-9.]+ ns/op, [0-9]+ ops/s"
  --expect "bench quota: done\n" --reject "bench quota: no")
set_tests_properties(boot.bench_quota PROPERTIES LABELS bench)
