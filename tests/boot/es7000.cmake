# An ES7000 as QEMU can pose it: an ACPI "OEM1" table of the vendor points
# at a Unisys OEM table loaded into reserved memory with a host command area
# and a MIP register area whose reply the image chooses (answering or
# silent). With the vendor's OEM id on the DSDT the OEM table is parsed and
# the MIP asked for APIC mode; under another vendor's DSDT the platform is
# declared without a MIP. model=2 makes the older model, which renumbers
# legacy interrupts. Each boot must bring up both CPUs and keep its timers.
set(ES7K ${CMAKE_CURRENT_BINARY_DIR}/es7000)
add_custom_command(OUTPUT ${ES7K}/oem1.dat ${ES7K}/answers.bin ${ES7K}/silent.bin
  COMMAND ${CMAKE_COMMAND} -E make_directory ${ES7K}
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/es7000_tables.py ${ES7K}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/es7000_tables.py)
add_custom_target(es7000_tables ALL DEPENDS ${ES7K}/oem1.dat ${ES7K}/answers.bin ${ES7K}/silent.bin)
set(ES7K_OEM1 --qemu-arg=-acpitable --qemu-arg=sig=OEM1,oem_id=UNISYS,data=${ES7K}/oem1.dat)
set(ES7K_DSDT --qemu-arg=-machine --qemu-arg=pc,x-oem-id=UNISYS)
set(ES7K_MEM "memmap=4K#0x4000000")
set(ES7K_COMMON --smp 2 --until-panic --timeout 120 --selftest msleep --reject "Oops"
  --expect "Switched to APIC driver `es7000'.")
set(ES7K_UP --expect "Brought up 2 CPUs")
foreach(model new old)
  if(model STREQUAL old)
    set(cpu --cpu qemu32,model=2)
  else()
    set(cpu --cpu qemu32)
  endif()
  boot_test(es7000_${model}_model
    --append "${EARLY} ${ES7K_MEM} selftest=msleep" ${cpu} ${ES7K_OEM1} ${ES7K_DSDT}
    --qemu-arg=-device --qemu-arg=loader,file=${ES7K}/answers.bin,addr=0x4000000,force-raw=on
    ${ES7K_COMMON} --expect "ES7000: Enabling APIC mode.\n" --reject "es7000_sw_apic: command failed" ${ES7K_UP})
endforeach()
boot_test(es7000_silent_mip
  --append "${EARLY} ${ES7K_MEM} selftest=msleep" ${ES7K_OEM1} ${ES7K_DSDT}
  --qemu-arg=-device --qemu-arg=loader,file=${ES7K}/silent.bin,addr=0x4000000,force-raw=on
  ${ES7K_COMMON} --expect "es7000_mip_write: Timeout waiting for MIP Valid Flag"
  --expect "ES7000: the MIP did not confirm APIC mode, booting on" ${ES7K_UP})
boot_test(es7000_foreign_dsdt
  --append "${EARLY} selftest=msleep" ${ES7K_OEM1}
  ${ES7K_COMMON} --expect "ES7000: no MIP known, APIC mode left as the firmware set it"
  --reject "ES7000: Enabling APIC mode." ${ES7K_UP})
