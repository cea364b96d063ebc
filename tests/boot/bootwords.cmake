# Command-line words: the first program's arguments and environment, the
# spine's own options, the warnings for a parameter of a module that is not
# built in, malformed early options (a bare word where a value is needed) and an obsolete option, and the panics
# when the argument or environment list overflows.
boot_test(boot_words
  --append "earlyprintk=serial,ttyS0,115200 selftest=bootwords single foo=bar foo=baz quoted=\"a b\" debugfoo nosuch.debug=1 debug loglevel=7 mem idle bootwords_obsolete maxcpus quiet=1 reset_devices silencelevel=3 silencelevel=x"
  --until-panic --timeout 60 --selftest bootwords
  --expect "Malformed early option 'mem'"
  --expect "Malformed early option 'idle'"
  --expect "Unknown boot option `nosuch.debug=1': ignoring"
  --expect "Parameter bootwords_obsolete is obsolete, ignored")
# init= drops the words before it; 32 words after the program name fit.
boot_test(boot_words_init
  --append "earlyprintk=serial,ttyS0,115200 selftest=bootwords_init p1 p2 p3 init=/bin/sh w1 w2 w3 w4 w5 w6 w7 w8 w9 w10 w11 w12 w13 w14 w15 w16 w17 w18 w19 w20 w21 w22 w23 w24 w25 w26 w27 w28 w29 w30 w31 w32 quiet"
  --until-panic --timeout 60 --selftest bootwords_init)
# A 33rd plain word, or a 32nd environment word, condemns the start-up once
# the console works.
boot_test(boot_words_too_many_args
  --append "earlyprintk=serial,ttyS0,115200 w1 w2 w3 w4 w5 w6 w7 w8 w9 w10 w11 w12 w13 w14 w15 w16 w17 w18 w19 w20 w21 w22 w23 w24 w25 w26 w27 w28 w29 w30 w31 w32 w33"
  --until-panic --timeout 60
  --expect "Kernel panic - not syncing: Too many boot init vars at `w33'")
boot_test(boot_words_too_many_envs
  --append "earlyprintk=serial,ttyS0,115200 e1=1 e2=1 e3=1 e4=1 e5=1 e6=1 e7=1 e8=1 e9=1 e10=1 e11=1 e12=1 e13=1 e14=1 e15=1 e16=1 e17=1 e18=1 e19=1 e20=1 e21=1 e22=1 e23=1 e24=1 e25=1 e26=1 e27=1 e28=1 e29=1 e30=1 e31=1 e32=1"
  --until-panic --timeout 60
  --expect "Kernel panic - not syncing: Too many boot env vars at `e32=1'")

# Absurd values for options whose handling once hung the boot or printed a
# kernel warning: each row is the option, a line the boot must print for it,
# and the console's last line. A boot that stops in silence fails on its
# guard (the timeout), one that warns on "WARNING:".
set(absurd_options
  "dhash_entries=4294967295" "Dentry cache hash table entries: " "${STOP}"
  "ihash_entries=2147483649" "Inode-cache hash table entries: " "${STOP}"
  "kernelcore=99999999999999999999" "kernelcore: 1896064363147519 pages is more than memory can hold, taking all of it" "${STOP}"
  "movablecore=99999999999999999999" "movablecore: 1896064363147519 pages is more than memory can hold, taking all of it" "${STOP}"
  "disable_timer_pin_1" "...trying to set up timer as Virtual Wire IRQ... works." "${STOP}"
  "no387" "No coprocessor found and no math emulation present." "Giving up.")
list(LENGTH absurd_options n)
math(EXPR last "${n} - 1")
foreach(i RANGE 0 ${last} 3)
  math(EXPR j "${i} + 1")
  math(EXPR k "${i} + 2")
  list(GET absurd_options ${i} option)
  list(GET absurd_options ${j} line)
  list(GET absurd_options ${k} end)
  string(REGEX REPLACE "=.*" "" name "${option}")
  boot_test(boot_option_${name}
    --append "earlyprintk=serial,ttyS0,115200 ${option}"
    --until "${end}" --timeout 60 --expect "${line}" --last-line "${end}"
    --reject "WARNING:" --reject "Oops")
endforeach()
# Without FXSR the processor refuses SSE, which Debian's busybox still uses
# (it asks CPUID): its fault as init must end the boot, not run for ever.
boot_test(boot_option_nofxsr
  --append "earlyprintk=serial,ttyS0,115200 nofxsr" --initrd ${IRD}/busybox.cpio.gz
  --until-panic --timeout 60 --last-line "Kernel panic - not syncing: Attempted to kill init!")
