# Run by the thread-exec boot test: a program of several threads replaces
# itself, from a thread that is not the main one and from the main thread
# while another runs; the new program keeps the process's pid.
import os, sys, threading, time

mode = sys.argv[1]
if mode == "from-thread":
    def run():
        os.execv("/bin/sh", ["sh", "-c", "echo \"te: thread exec pid $$ of %d\"" % os.getpid()])
    threading.Thread(target=run).start()
    time.sleep(10)
    print("te: exec from thread did not happen", flush=True)
elif mode == "beside-thread":
    worker = threading.Thread(target=time.sleep, args=(10,), daemon=True)
    worker.start()
    os.execv("/bin/sh", ["sh", "-c", "echo \"te: main exec pid $$ of %d\"" % os.getpid()])
elif mode == "threads":
    def say(i):
        time.sleep(0.05 * i)
        os.write(1, b"te: thread %d\n" % i)
    ts = [threading.Thread(target=say, args=(i,)) for i in range(3)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    print("te: threads joined", flush=True)
