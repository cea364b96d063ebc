# The flags the kernel's C++ is compiled with, shared by the image's units
# and by the modules, which must agree with the image on the calling
# convention (-mregparm=3) and on position-dependent code.
set(ORVANE_ARCH_FLAGS -m32 -march=i686 -ffreestanding -fno-pic -fno-pie -fno-stack-protector -fno-common)
set(ORVANE_KERNEL_CXX_FLAGS -fno-exceptions -fno-rtti -fno-threadsafe-statics -mgeneral-regs-only
  -mregparm=3 -fno-asynchronous-unwind-tables -fomit-frame-pointer -fno-strict-aliasing
  -fno-delete-null-pointer-checks -fno-use-cxa-atexit -Wall -Wextra -Wno-unused-parameter
  -Wno-missing-field-initializers -Wmissing-declarations -Wredundant-decls -Wshadow -Werror -g)
