# What the guest-side python3 scripts of the IPv4 boot tests share: checks
# printed as "PREFIX: NAME ok" or "PREFIX: NAME FAILED" and counted, and
# the errno of a call that may fail.


class Checks:
    def __init__(self, prefix):
        self.prefix, self.fails = prefix, 0

    def say(self, *a):
        print(self.prefix + ':', *a, flush=True)

    def check(self, name, ok):
        if not ok:
            self.fails += 1
        self.say(name, 'ok' if ok else 'FAILED')


def err_of(fn):
    """0 when fn() returns, else the errno it raised."""
    try:
        fn()
        return 0
    except OSError as e:
        return e.errno
