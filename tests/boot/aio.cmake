# Asynchronous I/O's kernel side: a completion from an hrtimer callback
# keeps interrupts off and defers the file's final release to the "aio"
# workqueue; a kicked retry runs in that workqueue, in the owner's address
# space, without the owner calling in.
boot_test(aio_selftest
  --append "${EARLY} selftest=aio"
  --until-panic --timeout 90 --selftest aio
  --reject "kernel BUG at" --reject "WARNING: at" --reject "Oops" --reject "exit_aio:ioctx still alive")
