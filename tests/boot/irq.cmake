# Hardware interrupts: software-raised interrupts through the 8259A and a
# software-only line, nesting, tasklets at interrupt exit, unassigned lines.
boot_test(irq_selftest
  --append "${EARLY} selftest=irq"
  --until-panic --timeout 60 --selftest irq
  --expect "CPU 0 irqstacks, hard="
  --expect "Trying to free already-free IRQ 100"
  --expect "unexpected IRQ trap at vector 65"
  --expect "unexpected IRQ trap at vector 66"
  --reject "cannot handle IRQ"
  --reject "Oops")
# Without ACPI the MP table routes through the IO-APIC and line 2 is the
# 8259A's cascade.
boot_test(irq_selftest_mptable
  --append "${EARLY} selftest=irq acpi=off"
  --until-panic --timeout 60 --selftest irq
  --expect "unexpected IRQ trap at vector 65"
  --reject "cannot handle IRQ"
  --reject "Oops")
