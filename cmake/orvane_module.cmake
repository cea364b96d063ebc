# Loadable modules: orvane_module(NAME SOURCES src... [OUT dir] [MODPOST_ARGS arg...])
# builds OUT/NAME.ko (OUT defaults to ${CMAKE_BINARY_DIR}/modules) from C++
# or assembly sources compiled with the kernel's flags and MODULE and
# KBUILD_MODNAME defined (modules/ is on the include path, for the headers
# the delivered modules give their users): the objects are linked relocatable, then
# scripts/modpost.py writes the module record (.gnu.linkonce.this_module,
# naming init_module and cleanup_module where the objects define them) and
# the .modinfo version magic and name, which a second relocatable link adds;
# the module's local C++ symbols then take their plain names, as in the
# image's own symbol table.
# The target NAME_module builds it. Usable from any project: it runs the
# compiler and linker itself.
include(${CMAKE_CURRENT_LIST_DIR}/kernel_flags.cmake)
get_filename_component(ORVANE_MODULE_ROOT ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
find_program(ORVANE_MODULE_CXX g++ REQUIRED)
find_program(ORVANE_MODULE_LD ld REQUIRED)
find_program(ORVANE_MODULE_OBJCOPY objcopy REQUIRED)
find_package(Python3 REQUIRED COMPONENTS Interpreter)

function(orvane_module name)
  cmake_parse_arguments(M "" "OUT" "SOURCES;MODPOST_ARGS" ${ARGN})
  if(NOT M_OUT)
    set(M_OUT ${CMAKE_BINARY_DIR}/modules)
  endif()
  set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}.module.dir)
  set(flags ${ORVANE_ARCH_FLAGS} ${ORVANE_KERNEL_CXX_FLAGS} -O2 -std=gnu++20 -DMODULE
    -DKBUILD_MODNAME="${name}" -I${ORVANE_MODULE_ROOT}/include -I${ORVANE_MODULE_ROOT}/modules -fmacro-prefix-map=${ORVANE_MODULE_ROOT}/=)
  set(objs)
  foreach(src ${M_SOURCES})
    get_filename_component(abs ${src} ABSOLUTE)
    get_filename_component(base ${src} NAME)
    set(obj ${work}/${base}.o)
    if(base MATCHES "\\.S$")
      set(cflags ${ORVANE_ARCH_FLAGS} -D__ASSEMBLY__ -DMODULE -I${ORVANE_MODULE_ROOT}/include)
    else()
      set(cflags ${flags})
    endif()
    add_custom_command(OUTPUT ${obj}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${work}
      COMMAND ${ORVANE_MODULE_CXX} ${cflags} -MD -MF ${obj}.d -c ${abs} -o ${obj}
      DEPENDS ${abs} DEPFILE ${obj}.d
      COMMENT "module ${name}: ${base}" VERBATIM)
    list(APPEND objs ${obj})
  endforeach()
  set(gen ${ORVANE_MODULE_ROOT}/scripts/modpost.py)
  add_custom_command(OUTPUT ${M_OUT}/${name}.ko
    COMMAND ${CMAKE_COMMAND} -E make_directory ${M_OUT}
    COMMAND ${ORVANE_MODULE_LD} -m elf_i386 -r -o ${work}/${name}.o ${objs}
    COMMAND ${Python3_EXECUTABLE} ${gen} ${work}/${name}.o ${work}/${name}.mod.cpp ${work}/${name}.renames
      --name ${name} ${M_MODPOST_ARGS}
    COMMAND ${ORVANE_MODULE_CXX} ${flags} -c ${work}/${name}.mod.cpp -o ${work}/${name}.mod.o
    COMMAND ${ORVANE_MODULE_LD} -m elf_i386 -r -o ${M_OUT}/${name}.ko ${work}/${name}.o ${work}/${name}.mod.o
    COMMAND ${ORVANE_MODULE_OBJCOPY} --redefine-syms=${work}/${name}.renames ${M_OUT}/${name}.ko
    DEPENDS ${objs} ${gen} ${ORVANE_MODULE_ROOT}/scripts/kallsyms.py ${ORVANE_MODULE_ROOT}/include/kavix/module.h ${ORVANE_MODULE_ROOT}/include/kavix/vermagic.h
    COMMENT "module ${name}.ko" VERBATIM)
  add_custom_target(${name}_module ALL DEPENDS ${M_OUT}/${name}.ko)
endfunction()
