# Command-line words: the first program's arguments and environment, and the
# warning for a parameter of a module that is not built in.
boot_test(boot_words
  --append "earlyprintk=serial,ttyS0,115200 selftest=bootwords single foo=bar foo=baz quoted=\"a b\" debugfoo nosuch.debug=1 loglevel=7"
  --until-panic --timeout 60 --selftest bootwords
  --expect "Unknown boot option `nosuch.debug=1': ignoring")
