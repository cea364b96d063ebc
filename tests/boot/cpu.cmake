# Processor identification on QEMU's models: vendor, family, model, stepping,
# name and caches as those models report them through CPUID (pentium3: leaf 2
# descriptors of 32K/32K L1, 2 MB L2, 16 MB L3; core2duo: leaf 4 with a 4 MB
# L2; phenom: AMD leaves 0x80000005/6 with 64K/64K L1 and 512K L2), and the
# per-CPU, GDT and patching checks of the "cpu" self-test.
set(CPUINFO "cpuinfo: ")

boot_test(cpu_pentium3
  --append "${EARLY} selftest=cpu" --cpu pentium3 --until-panic --timeout 60 --selftest cpu
  --expect "Checking if this processor honours the WP bit even in supervisor mode... Ok.\n"
  --expect "CPU: L1 I cache: 32K, L1 D cache: 32K\n"
  --expect "CPU: L2 cache: 2048K\n"
  --expect "CPU: L3 cache: 16384K\n"
  --expect "CPU: Intel Pentium III (Katmai) stepping 03\n"
  --expect "${CPUINFO}vendor_id\t: GenuineIntel\n"
  --expect "${CPUINFO}cpu family\t: 6\n"
  --expect "${CPUINFO}model\t\t: 7\n"
  --expect "${CPUINFO}model name\t: Pentium III (Katmai)\n"
  --expect "${CPUINFO}stepping\t: 3\n"
  --expect "${CPUINFO}cache size\t: 16384 KB\n"
  --expect "${CPUINFO}cpuid level\t: 3\n"
  --expect "${CPUINFO}wp\t\t: yes\n"
  --expect-re "cpuinfo: flags\t\t: fpu .* sse up$"
  --expect "${STOP}")

boot_test(cpu_core2duo
  --append "${EARLY} selftest=cpu" --cpu core2duo --until-panic --timeout 60 --selftest cpu
  --expect "CPU: L1 I cache: 32K, L1 D cache: 32K\n"
  --expect "CPU: L2 cache: 4096K\n"
  --expect "CPU: Intel(R) Core(TM)2 Duo CPU     T7700  @ 2.40GHz stepping 0b\n"
  --expect "${CPUINFO}vendor_id\t: GenuineIntel\n"
  --expect "${CPUINFO}cpu family\t: 6\n"
  --expect "${CPUINFO}model\t\t: 15\n"
  --expect "${CPUINFO}stepping\t: 11\n"
  --expect "${CPUINFO}cpuid level\t: 10\n"
  --expect-re "cpuinfo: flags\t\t: fpu .* sse2 .* constant_tsc up pni .* ssse3 .*"
  --expect "${STOP}")

boot_test(cpu_phenom
  --append "${EARLY} selftest=cpu" --cpu phenom --until-panic --timeout 60 --selftest cpu
  --expect "CPU: L1 I Cache: 64K (64 bytes/line), D cache 64K (64 bytes/line)\n"
  --expect "CPU: L2 Cache: 512K (64 bytes/line)\n"
  --expect "CPU: AMD Phenom(tm) 9550 Quad-Core Processor stepping 03\n"
  --expect "${CPUINFO}vendor_id\t: AuthenticAMD\n"
  --expect "${CPUINFO}cpu family\t: 16\n"
  --expect "${CPUINFO}model\t\t: 2\n"
  --expect "${CPUINFO}stepping\t: 3\n"
  --expect "${CPUINFO}cache size\t: 512 KB\n"
  --expect-re "cpuinfo: flags\t\t: fpu .* 3dnowext 3dnow up .* svm .*"
  --expect "${STOP}")

# "cachesize=0" keeps the L1-derived size and drops the L2 line; "no-hlt"
# reports the HLT check disabled.
boot_test(cpu_options
  --append "${EARLY} selftest=cpu cachesize=0 no-hlt" --cpu phenom --until-panic --timeout 60 --selftest cpu
  --expect "CPU: L1 I Cache: 64K (64 bytes/line), D cache 64K (64 bytes/line)\n"
  --reject "CPU: L2 Cache:"
  --expect "Checking 'hlt' instruction... disabled\n"
  --expect "${CPUINFO}cache size\t: 128 KB\n"
  --expect "${CPUINFO}hlt_bug\t\t: yes\n"
  --expect "${STOP}")

# Processors older than the 686 class (no CMOV) are turned away by the
# hand-over with a plain message before any kernel code runs.
foreach(model 486 pentium)
  boot_test(cpu_not_686_${model}
    --append "${EARLY}" --cpu ${model} --until "halting." --timeout 30
    --expect "This kernel needs a 686-class processor (one with CMOV). This one is not: halting.\n"
    --reject "Kavix version")
endforeach()
