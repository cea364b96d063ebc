# Toolchain for the kernel image: the host's GCC in 32-bit freestanding mode.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_ASM_COMPILER gcc)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(ORVANE_ARCH_FLAGS "-m32 -march=i686 -ffreestanding -fno-pic -fno-pie -fno-stack-protector -fno-common")
set(CMAKE_C_FLAGS_INIT "${ORVANE_ARCH_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${ORVANE_ARCH_FLAGS}")
set(CMAKE_ASM_FLAGS_INIT "-m32 -march=i686 -D__ASSEMBLY__")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32 -nostdlib -static -no-pie")
