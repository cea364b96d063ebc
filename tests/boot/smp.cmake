# Many processors. Guest time comes from the instructions run (-icount), so
# the throughput and timing checks do not depend on the host's load; every
# spinning wait in the self-tests pauses, so the processors, run in turn,
# all make progress. The MP table of the firmware lists one processor per
# package: the acpi=off shapes give each processor its own socket; they have
# no HPET or PM timer either, so no clock is trusted for tickless idle and
# the nohz suite skips there.
set(SMP_ICOUNT --qemu-arg=-icount --qemu-arg=shift=4,sleep=off --qemu-arg=-rtc --qemu-arg=clock=vm)
set(SMP_SUITES "smp,sched,rcu,workqueue,softirq,nohz,msleep,nanosleep")

# name | -smp value | processors | further options
set(smp_shapes
  "smp2|2|2|"
  "smp4|4|4|"
  "smp8|8|8|"
  "smp2_mptable|2,sockets=2|2|acpi=off"
  "smp4_mptable|4,sockets=4|4|acpi=off"
  "smp8_mptable|8,sockets=8|8|acpi=off")
foreach(shape ${smp_shapes})
  string(REPLACE "|" ";" f "${shape}")
  list(GET f 0 name)
  list(GET f 1 smp)
  list(GET f 2 n)
  list(GET f 3 opts)
  set(nohz_check --selftest nohz)
  if(opts MATCHES "acpi=off")
    set(nohz_check)
  endif()
  boot_test(${name}
    --append "${EARLY} selftest=${SMP_SUITES} ${opts}" --smp ${smp} --memory 256 ${SMP_ICOUNT}
    --until-panic --timeout 220 ${nohz_check}
    --expect "Total of ${n} processors activated" --expect "Brought up ${n} CPUs"
    --selftest smp --selftest sched --selftest rcu --selftest workqueue --selftest softirq
    --selftest msleep --selftest nanosleep
    --reject "BUG" --reject "Oops" --reject "NOHZ: local_softirq_pending")
endforeach()

# The scheduler's calls from user mode on several CPUs: the program pins
# itself to each in turn.
boot_test(smp4_user_sched
  --append "${EARLY} selftest=user user_programs=sched" --smp 4 ${SMP_ICOUNT} --until-panic --timeout 120
  --expect "Total of 4 processors activated" --selftest user
  --expect-re "sched: [0-9]+ passed, 0 failed" --reject "Oops" --reject "BUG")

# The largest machine: 32 processors through the physical-mode driver, and
# one short test (the per-CPU softirq threads).
boot_test(smp32
  --append "${EARLY} selftest=softirq" --smp 32 --memory 256 ${SMP_ICOUNT}
  --until-panic --timeout 180
  --expect "Overriding APIC driver with bigsmp"
  --expect "Total of 32 processors activated" --expect "Brought up 32 CPUs"
  --selftest softirq --reject "BUG" --reject "Oops")

# The Q35 chipset: its own ACPI tables and interrupt wiring.
boot_test(smp4_q35
  --append "${EARLY} selftest=smp,irq,rcu" --smp 4 --memory 256 ${SMP_ICOUNT}
  --qemu-arg=-M --qemu-arg=q35
  --until-panic --timeout 180
  --expect "Total of 4 processors activated"
  --selftest smp --selftest irq --selftest rcu --reject "BUG" --reject "Oops")

# The local timers replaced by the broadcast of the global one: the idle
# CPUs keep their ticks through IPIs.
boot_test(smp4_nolapic_timer
  --append "${EARLY} nolapic_timer selftest=smp,rcu,msleep,nanosleep,nohz" --smp 4 --memory 256 ${SMP_ICOUNT}
  --until-panic --timeout 180
  --expect "Total of 4 processors activated"
  --selftest smp --selftest rcu --selftest msleep --selftest nanosleep
  --reject "BUG" --reject "Oops")

# Tickless idle off, and low-resolution tickless idle.
boot_test(smp2_nohz_off
  --append "${EARLY} nohz=off selftest=nohz,msleep" --smp 2 ${SMP_ICOUNT}
  --until-panic --timeout 120 --selftest nohz --selftest msleep)
boot_test(smp2_highres_off
  --append "${EARLY} highres=off selftest=nohz,msleep,nanosleep" --smp 2 ${SMP_ICOUNT}
  --until-panic --timeout 120 --selftest nohz --selftest msleep --selftest nanosleep
  --expect "Switched to NOHz mode on CPU #1")

# Fewer processors than the machine has.
boot_test(smp4_maxcpus2
  --append "${EARLY} maxcpus=2" --smp 4 --until-panic --timeout 90
  --expect "WARNING: maxcpus limit of 2 reached. Processor ignored."
  --expect "Total of 2 processors activated" --expect "Brought up 2 CPUs")
boot_test(smp4_nosmp
  --append "${EARLY} nosmp selftest=rcu" --smp 4 --until-panic --timeout 90
  --expect "Brought up 1 CPUs" --selftest rcu --reject "processors activated")
boot_test(smp4_nolapic
  --append "${EARLY} nolapic selftest=rcu,irq" --smp 4 --until-panic --timeout 90
  --expect "BIOS bug, local APIC #0 not detected!..." --expect "Brought up 1 CPUs"
  --selftest rcu --selftest irq --reject "ENABLING IO-APIC IRQs")
# No IO-APIC: every CPU comes up, device interrupts go through the 8259A.
boot_test(smp4_noapic
  --append "${EARLY} noapic selftest=smp,rcu,irq" --smp 4 ${SMP_ICOUNT} --until-panic --timeout 150
  --expect "Total of 4 processors activated" --selftest smp --selftest rcu --selftest irq
  --reject "ENABLING IO-APIC IRQs")

# The NMI watchdog: through the IO-APIC (the PIT's ticks reach every CPU's
# LINT0 as NMIs) it works and catches a CPU spinning with interrupts off;
# the performance counters of the emulated processor raise no NMIs, which
# the check reports without stopping the boot. Another CPU may print while
# the check waits, between its text and its verdict.
boot_test(smp2_nmi_watchdog_ioapic
  --append "${EARLY} nmi_watchdog=1 selftest=nmi" --smp 2 ${SMP_ICOUNT} --until-panic --timeout 150
  --expect "APIC timer registered as dummy, due to nmi_watchdog=1!"
  --expect "Testing NMI watchdog ... " --expect "OK." --reject "NMI appears to be stuck" --selftest nmi)
boot_test(smp2_nmi_watchdog_lapic
  --append "${EARLY} nmi_watchdog=2" --smp 2 --until-panic --timeout 90
  --expect-re "WARNING: CPU#[01]: NMI appears to be stuck")

# Costs between processors in guest time (-icount shift=0: one instruction
# is one nanosecond); labelled "bench" only, so `make test` leaves it out.
# The delay rate is given, so no figure moves with eight processors'
# measurements of it: at one instruction per nanosecond a 1 ms tick is
# 1000000 counter cycles, which is what each of them measures.
boot_test(bench_smp
  --append "${EARLY} bench=smp lpj=1000000" --log ${BENCH_LOGS}/smp.log --smp 8 --memory 256 --until-panic --timeout 240
  ${BENCH_QEMU}
  --expect "bench smp: start\n"
  --expect-re "bench smp call function round trip: [0-9]+ ops, [0-9.]+ ns/op, [0-9]+ ops/s"
  --expect-re "bench smp tlb shootdown to 1 CPU: [0-9]+ ops, [0-9.]+ ns/op, [0-9]+ ops/s"
  --expect-re "bench smp tlb shootdown to 7 CPUs: [0-9]+ ops, [0-9.]+ ns/op, [0-9]+ ops/s"
  --expect-re "bench smp remote wake-up round trip: [0-9]+ ops, [0-9.]+ ns/op, [0-9]+ ops/s"
  --expect "bench smp: done\n")
set_tests_properties(boot.bench_smp PROPERTIES LABELS bench)

# The CPU that keeps jiffies spins in the serial console's transmitter wait
# with interrupts off, on a line that never drains, while the others compare
# jiffies with the monotonic clock: the job moves to a CPU that ticks. In
# the high-resolution tick and in low-resolution tickless mode.
boot_test(smp2_tickkeeper
  --append "${EARLY} selftest=tickkeeper" --smp 2 --stuck-line ${SMP_ICOUNT}
  --until-panic --timeout 120 --selftest tickkeeper --reject "selftest tickkeeper: skipped")
boot_test(smp4_tickkeeper_lowres
  --append "${EARLY} selftest=tickkeeper highres=off" --smp 4 --stuck-line ${SMP_ICOUNT}
  --until-panic --timeout 120 --selftest tickkeeper --reject "selftest tickkeeper: skipped")
