# The kernel as a quelvo guest, inside the project's test host (tests/quelvo):
# a multiboot program that loads the image and its initrd as modules, runs
# the kernel at privilege level 1 and serves its hypercalls, with the
# guest's console on the serial port.
set(QUELVO_SRC ${KROOT}/tests/quelvo)
set(QUELVO_HOST ${CMAKE_CURRENT_BINARY_DIR}/quelvo/host.bin)
add_custom_command(OUTPUT ${QUELVO_HOST}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/quelvo
  COMMAND ${CMAKE_CXX_COMPILER} -m32 -march=i686 -O2 -ffreestanding -fno-pic -fno-pie -fno-stack-protector
    -fno-exceptions -fno-rtti -fno-delete-null-pointer-checks -fno-asynchronous-unwind-tables -mgeneral-regs-only -std=gnu++20 -Wall -Wextra -Werror
    -nostdlib -static -Wl,--build-id=none -Wl,-T,${QUELVO_SRC}/host.lds
    ${QUELVO_SRC}/host.S ${QUELVO_SRC}/host.cpp -lgcc -o ${CMAKE_CURRENT_BINARY_DIR}/quelvo/host.elf
  COMMAND ${CMAKE_OBJCOPY} -O binary ${CMAKE_CURRENT_BINARY_DIR}/quelvo/host.elf ${QUELVO_HOST}
  DEPENDS ${QUELVO_SRC}/host.S ${QUELVO_SRC}/host.cpp ${QUELVO_SRC}/host.lds)
add_custom_target(quelvo_host ALL DEPENDS ${QUELVO_HOST})
set(QUELVO_BOOT --kernel ${QUELVO_HOST} --memory 256)

boot_test(quelvo_boot
  ${QUELVO_BOOT} --initrd ${ORVANE_IMAGE} --append "console=hvc0" --until-panic --timeout 150
  --expect "quelvo host: guest of 127 MB"
  --expect "Booting paravirtualized kernel on quelvo\n"
  --reject "Oops")
