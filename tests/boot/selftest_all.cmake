# Every self-test suite, in image order, on machines of the sizes and kinds
# the kernel supports: 16 MB to 4 GB, with and without a TSC, one and several
# processors. A suite that cannot apply to a machine says so and is skipped;
# none may fail. Guest time comes from the instructions run (-icount) and the
# CMOS clock follows it, so time-bounded checks do not depend on the host.
# Each shape: name | memory MB | further runner options (split by ^).
set(selftest_shapes
  "16m|16|"
  "64m_no_tsc|64|--cpu^qemu32,-tsc"
  "512m_smp4|512|--smp^4"
  "1200m|1200|"
  "4g_smp2|4096|--smp^2")
foreach(shape ${selftest_shapes})
  string(REPLACE "|" ";" f "${shape}")
  list(GET f 0 name)
  list(GET f 1 mem)
  list(LENGTH f n)
  set(extra)
  if(n GREATER 2)
    list(GET f 2 extra)
    string(REPLACE "^" ";" extra "${extra}")
  endif()
  # A loaded two-core host takes minutes over the larger shapes. Guest time
  # does not depend on that, so only the hang guard needs the room.
  boot_test(selftest_all_${name}
    --append "${EARLY} selftest=all" --memory ${mem} ${extra} ${ICOUNT}
    --until-panic --timeout 420 --all-selftests)
endforeach()
