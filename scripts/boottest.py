#!/usr/bin/env python3
"""Boot the orvane image in qemu-system-i386 and check its serial console.

  boottest.py --kernel build/orvane --append "..." [--initrd F] [--memory MB]
              [--smp N] [--cpu MODEL] [--serial-port N] [--serial-mux] [--stuck-line]
              [--qemu-arg ARG ...]
              [--expect TEXT ...] [--expect-re REGEX ...] [--reject TEXT ...]
              [--selftest SUITE ...] [--until TEXT] [--until-panic] [--still-running]
              [--last-line TEXT] [--timeout SECONDS] [--show] [--log FILE] [--grub]
              [--send-after TEXT KEYS ...] [--monitor-after TEXT COMMAND ...]

The guest runs until the --until text (or, with --until-panic, the panic line)
appears on the console, until QEMU exits (the kernel rebooted with -no-reboot)
or until the timeout, which fails the run. After the stop text the run goes
on for a one-second grace, or less: once the stop text's line is complete,
the console has been quiet for a moment and every check already holds (not
with --still-running or --last-line, nor with --until and --reject, where
what the guest prints later counts). Then every --expect must have
appeared (in order), every --expect-re must match a line, no --reject may
appear, and each --selftest suite must have reported "N passed, 0 failed"
with N > 0. With --last-line the console's last non-empty line must be TEXT
(a boot that goes on printing, or stops short of it, fails). With
--still-running the guest must not have left QEMU (by a
reboot or a power-off) before the stop text and its one-second grace. Exit
status 0 means all held; the reasons are printed otherwise.

With --grub the image is not handed to QEMU's own loader: a GRUB rescue CD
(grub-mkrescue, from Debian's grub-pc-bin with xorriso and mtools) is built
whose only entry loads it with "multiboot" and the command line, and the
initrd with "module", and the guest boots from that CD. Without those tools
the run fails, naming the packages that bring them.

Each --send-after pair types on the serial line: once TEXT has appeared
(after the text the previous pair waited for), KEYS are sent after a short
pause, with Python escapes (\\r, \\x03) decoded. A --monitor-after pair
gives COMMAND to QEMU's human monitor instead (e.g. "mce 0 1 ...", several
separated by \\n), reached through a socket of the run's own. The pairs of
both kinds run in the order given; one whose text never comes fails the run
at the timeout. With --serial-mux the line goes through QEMU's multiplexer,
where Ctrl-A b (\\x01b) in the keys sends a break (with a pause before the
keys after it).

With --stuck-line the guest gets one more COM port after the console's,
whose line never drains: QEMU writes it into a pipe that is full from the
start and never read, so its transmitter stays busy (as behind a stalled
host or a modem that holds the line).
"""
import argparse, codecs, fcntl, os, re, resource, selectors, shutil, signal, socket, subprocess, sys, tempfile, time

PANIC = "Kernel panic - not syncing"
GRACE = 1.0  # seconds the run goes on after the stop text, at most
SETTLE = 0.15  # of silence after the stop text's line that ends a run early
BREAK = b"\x01b"  # QEMU's multiplexer: send a break on the line
GRUB_TOOLS = {"grub-mkrescue": "grub-common", "xorriso": "xorriso", "mformat": "mtools"}
GRUB_PC_MODULES = "/usr/lib/grub/i386-pc"


class Step(argparse.Action):
    """--send-after and --monitor-after, kept in one list in the order given."""
    def __call__(self, parser, ns, values, option_string=None):
        kind = "monitor" if option_string == "--monitor-after" else "serial"
        getattr(ns, self.dest).append((kind, values[0], values[1]))


def parse():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--kernel", required=True)
    p.add_argument("--append", default="earlyprintk=serial,ttyS0,115200")
    p.add_argument("--initrd")
    p.add_argument("--memory", type=int, default=256, help="MB of RAM")
    p.add_argument("--smp", default="1", help="processors, or a full -smp value such as 4,sockets=4")
    p.add_argument("--cpu")
    p.add_argument("--serial-port", type=int, default=0, help="read this COM port (0 = ttyS0)")
    p.add_argument("--serial-mux", action="store_true",
                   help="put the line through QEMU's multiplexer: \\x01b in the keys sends a break")
    p.add_argument("--stuck-line", action="store_true",
                   help="one more COM port, after the console's, whose line never drains")
    p.add_argument("--qemu-arg", action="append", default=[])
    p.add_argument("--expect", action="append", default=[])
    p.add_argument("--expect-re", action="append", default=[])
    p.add_argument("--reject", action="append", default=[])
    p.add_argument("--selftest", action="append", default=[])
    p.add_argument("--all-selftests", action="store_true",
                   help="every suite that started must report with 0 failed (a skipped one counts)")
    p.add_argument("--until")
    p.add_argument("--until-panic", action="store_true")
    p.add_argument("--still-running", action="store_true",
                   help="fail if QEMU exits (the guest rebooted) before the stop text's grace ends")
    p.add_argument("--last-line", help="the console's last non-empty line must be this")
    p.add_argument("--timeout", type=float, default=60)
    p.add_argument("--show", action="store_true", help="copy the console to stdout as it comes")
    p.add_argument("--log", help="write the console to this file")
    p.add_argument("--grub", action="store_true", help="boot through GRUB from a rescue CD")
    p.add_argument("--send-after", nargs=2, action=Step, dest="steps", default=[], metavar=("TEXT", "KEYS"),
                   help="once TEXT has appeared, type KEYS on the serial line")
    p.add_argument("--monitor-after", nargs=2, action=Step, dest="steps", metavar=("TEXT", "COMMAND"),
                   help="once TEXT has appeared, give COMMAND to QEMU's monitor")
    p.add_argument("--send-delay", type=float, default=0.5,
                   help="seconds between seeing a --send-after text and typing")
    return p.parse_args()


def grub_missing():
    """What a GRUB rescue CD needs and this machine lacks (Debian package names)."""
    missing = [pkg for tool, pkg in GRUB_TOOLS.items() if not shutil.which(tool)]
    if not os.path.isdir(GRUB_PC_MODULES):
        missing.append("grub-pc-bin")
    return missing


def grub_cd(a, workdir):
    """Build the rescue CD that boots the image with the command line and initrd."""
    root = os.path.join(workdir, "cd")
    os.makedirs(os.path.join(root, "boot", "grub"))
    shutil.copy(a.kernel, os.path.join(root, "boot", "orvane"))
    entry = [f"multiboot /boot/orvane {a.append}"]
    if a.initrd:
        shutil.copy(a.initrd, os.path.join(root, "boot", "initrd"))
        entry.append("module /boot/initrd")
    with open(os.path.join(root, "boot", "grub", "grub.cfg"), "w") as f:
        f.write("set timeout=0\nset default=0\nmenuentry orvane {\n")
        f.write("".join(f"  {line}\n" for line in entry) + "}\n")
    iso = os.path.join(workdir, "orvane.iso")
    r = subprocess.run(["grub-mkrescue", "-o", iso, root], stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
    if r.returncode != 0:
        raise RuntimeError("grub-mkrescue failed:\n" + r.stdout.decode("latin-1"))
    return iso


def stuck_line(workdir):
    """A pipe for QEMU's pipe backend (PATH.in, PATH.out) whose out side is
    full: shrunk to one page and filled. The descriptor returned keeps that
    pipe alive, full, for the run."""
    path = os.path.join(workdir, "stuck")
    for end in (".in", ".out"):
        os.mkfifo(path + end)
    fd = os.open(path + ".out", os.O_RDWR | os.O_NONBLOCK)
    fcntl.fcntl(fd, getattr(fcntl, "F_SETPIPE_SZ", 1031), 4096)
    try:
        while os.write(fd, b"." * 4096):
            pass
    except BlockingIOError:
        pass
    return path, fd


def qemu_command(a, iso=None, monitor=None, stuck=None):
    boot = ["-cdrom", iso, "-boot", "d"] if iso else ["-kernel", a.kernel, "-append", a.append]
    cmd = ["qemu-system-i386"] + boot + [
           "-m", str(a.memory), "-smp", str(a.smp),
           "-display", "none", "-monitor", f"unix:{monitor},server=on,wait=off" if monitor else "none",
           "-no-reboot", "-nodefaults", "-vga", "std"]
    for port in range(a.serial_port + 1):
        line = "mon:stdio" if a.serial_mux else "stdio"
        cmd += ["-serial", line if port == a.serial_port else "null"]
    if stuck:
        cmd += ["-serial", f"pipe:{stuck}"]
    if a.cpu:
        cmd += ["-cpu", a.cpu]
    if a.initrd and not iso:
        cmd += ["-initrd", a.initrd]
    return cmd + a.qemu_arg


class Monitor:
    """QEMU's human monitor on a socket of this run's: commands go in as
    typed lines, and what it answers is read and dropped."""
    def __init__(self, workdir):
        self.path = os.path.join(workdir, "monitor")
        self.sock = None

    def send(self, command):
        if self.sock is None:
            for _ in range(50):
                try:
                    self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                    self.sock.connect(self.path)
                    break
                except OSError:
                    self.sock.close()
                    self.sock = None
                    time.sleep(0.1)
            if self.sock is None:
                raise RuntimeError("QEMU's monitor socket never came up")
            self.sock.setblocking(False)
        self.sock.sendall(command + b"\n")

    def drain(self):
        if self.sock is not None:
            try:
                while self.sock.recv(65536):
                    pass
            except (BlockingIOError, OSError):
                pass


def latin1(text):
    """The console's bytes of text, or None for text it can never show (the
    console is read as Latin-1)."""
    try:
        return text.encode("latin-1")
    except UnicodeEncodeError:
        return None


def run(a, iso=None, workdir=None):
    """Run the guest; return (console text, how it ended)."""
    dialog = [(kind, text, codecs.decode(keys, "unicode_escape").encode("latin-1")) for kind, text, keys in a.steps]
    monitor = Monitor(workdir) if any(kind == "monitor" for kind, _, _ in dialog) else None
    serial_in = any(kind == "serial" for kind, _, _ in dialog)
    stuck, stuck_fd = stuck_line(workdir) if a.stuck_line else (None, None)
    proc = subprocess.Popen(qemu_command(a, iso, monitor.path if monitor else None, stuck),
                            stdin=subprocess.PIPE if serial_in else subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
    seen = 0  # console position after the last dialog text found
    send_at = None  # when to type the next dialog keys
    sel = selectors.DefaultSelector()
    sel.register(proc.stdout, selectors.EVENT_READ)
    buf = bytearray()
    # The --until text first: it stops the run even where a panic follows.
    stops = [t for t in (latin1(a.until) if a.until else None, latin1(PANIC) if a.until_panic else None) if t]
    started = time.monotonic()
    r0 = resource.getrusage(resource.RUSAGE_CHILDREN)
    deadline = time.monotonic() + a.timeout
    grace = None  # after the stop text: let the line finish and QEMU settle
    stop_at = None  # where the stop text ends in the console
    quiet_from = None  # when the console last printed, once the stop text is in
    # A guest that goes on running after the stop text may still print a
    # --reject text, and --still-running and --last-line judge what follows
    # it: those wait the whole grace. A panicked kernel prints nothing after
    # its panic line but what the panic path adds at once.
    may_settle = not (a.still_running or a.last_line is not None or (a.until and a.reject and not a.until_panic))
    ended = "timeout"

    judged = None  # the quiet_from of the last console that failed its checks

    def settled(now):
        nonlocal judged
        if not may_settle or quiet_from is None or quiet_from == judged or now < quiet_from + SETTLE:
            return False
        judged = quiet_from
        if dialog or buf.find(b"\n", stop_at) < 0:
            return False
        # Text still to come might complete the checks: wait for it.
        return not check(a, buf.decode("latin-1").replace("\r\n", "\n"), "stopped")

    def next_send(new_from):
        """The time to type the next keys once their text has come; only
        the console from new_from on (less the text's own length) is new."""
        nonlocal seen
        if not dialog:
            return None
        want = latin1(dialog[0][1])
        if want is None:
            return None
        i = buf.find(want, max(seen, new_from - len(want) + 1))
        if i < 0:
            return None
        seen = i + len(want)
        return time.monotonic() + a.send_delay

    try:
        while True:
            now = time.monotonic()
            if send_at is not None and now >= send_at:
                kind, _, keys = dialog.pop(0)
                try:
                    if kind == "monitor":
                        monitor.send(keys)
                    else:
                        # A break lands in the UART's status, not its FIFO:
                        # keys typed at once would arrive as part of it.
                        for i, part in enumerate(keys.split(BREAK)):
                            if i:
                                proc.stdin.write(BREAK)
                                proc.stdin.flush()
                                time.sleep(0.3)
                            proc.stdin.write(part)
                            proc.stdin.flush()
                except (BrokenPipeError, OSError):
                    pass
                send_at = next_send(0)
            if monitor:
                monitor.drain()
            limit = grace if grace is not None else deadline
            if now >= limit or (grace is not None and settled(now)):
                if grace is not None:
                    ended = "stopped"
                break
            wait = min(0.2, limit - now)
            if quiet_from is not None and may_settle and quiet_from != judged:
                wait = max(0.0, min(wait, quiet_from + SETTLE - now))
            if send_at is not None:
                wait = max(0.0, min(wait, send_at - now))
            if not sel.select(timeout=wait):
                if proc.poll() is not None:
                    # QEMU may have written its last output between the
                    # select and the poll: read the pipe to its end first.
                    while True:
                        chunk = os.read(proc.stdout.fileno(), 65536)
                        if not chunk:
                            break
                        buf += chunk
                        if a.show:
                            sys.stdout.write(chunk.decode("latin-1"))
                            sys.stdout.flush()
                    ended = "exited"
                    break
                continue
            chunk = os.read(proc.stdout.fileno(), 65536)
            if not chunk:
                ended = "exited"
                break
            # A chatty guest's console comes a few bytes a read: each read
            # searches only what it added, or the run costs the square of
            # the console's length.
            new_from = len(buf)
            buf += chunk
            if a.show:
                sys.stdout.write(chunk.decode("latin-1"))
                sys.stdout.flush()
            if send_at is None:
                send_at = next_send(new_from)
            if grace is None:
                for stop in stops:
                    i = buf.find(stop, max(0, new_from - len(stop) + 1))
                    if i >= 0:
                        grace = time.monotonic() + GRACE
                        stop_at = i + len(stop)
                        break
            if grace is not None:
                quiet_from = time.monotonic()
            # A short read found the pipe drained: a moment's pause lets
            # the next bytes gather, instead of a wake-up for every few.
            if len(chunk) < 1024:
                time.sleep(0.005)
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
        if os.environ.get("ORVANE_BOOT_USAGE"):
            r1 = resource.getrusage(resource.RUSAGE_CHILDREN)
            cpu = r1.ru_utime + r1.ru_stime - r0.ru_utime - r0.ru_stime
            sys.stderr.write("boottest-usage: cpu %.2f wall %.2f\n" % (cpu, time.monotonic() - started))
        if stuck_fd is not None:
            os.close(stuck_fd)
    a.unsent = [text for _, text, _ in dialog]
    return buf.decode("latin-1").replace("\r\n", "\n"), ended


def check(a, text, ended):
    errors = []
    if ended == "timeout":
        errors.append(f"timed out after {a.timeout:.0f}s")
    if getattr(a, "unsent", None):
        errors.append(f"never saw {a.unsent[0]!r}, after which keys were to be typed")
    if a.still_running and ended == "exited":
        errors.append("the guest left QEMU (rebooted or powered off) instead of staying up")
    lines = text.split("\n")
    pos = 0
    for e in a.expect:
        i = text.find(e, pos)
        if i < 0:
            errors.append(f"missing (in order): {e!r}")
        else:
            pos = i + len(e)
    for r in a.expect_re:
        if not any(re.search(r, l) for l in lines):
            errors.append(f"no line matches: {r!r}")
    if a.last_line is not None:
        last = next((l.rstrip() for l in reversed(lines) if l.strip()), "")
        if last != a.last_line:
            errors.append(f"last line is {last!r}, not {a.last_line!r}")
    for r in a.reject:
        if r in text:
            errors.append(f"unexpected: {r!r}" + context(lines, lambda l: r in l))
    if a.all_selftests:
        started = re.findall(r"selftest (\S+): start\n", text)
        if not started:
            errors.append("no self-test suite ran")
        for suite in started:
            m = re.search(r"selftest %s: done\n(\d+) passed, (\d+) failed(, 1 skipped)?\n" % re.escape(suite), text)
            if not m:
                errors.append(f"self-test suite {suite} did not report")
            elif int(m.group(2)) != 0 or (int(m.group(1)) == 0 and not m.group(3)):
                errors.append(f"self-test suite {suite}: {m.group(1)} passed, {m.group(2)} failed" +
                              failed_checks(lines, suite))
    for suite in a.selftest:
        m = re.search(r"selftest %s: done\n(\d+) passed, (\d+) failed" % re.escape(suite), text)
        if not m:
            errors.append(f"self-test suite {suite} did not report")
        elif int(m.group(2)) != 0 or int(m.group(1)) == 0:
            errors.append(f"self-test suite {suite}: {m.group(1)} passed, {m.group(2)} failed" +
                          failed_checks(lines, suite))
    return errors


def context(lines, hit, around=3, most=4):
    """The console lines around the first few hits, so a rare failure's message reaches the report even when
    the console's tail does not hold it."""
    shown, out = 0, ""
    for i, l in enumerate(lines):
        if hit(l):
            out += "\n    ---- console line %d:\n" % (i + 1)
            out += "\n".join("    | " + x for x in lines[max(0, i - around):i + around + 1])
            shown += 1
            if shown == most:
                break
    return out


def failed_checks(lines, suite):
    return context(lines, lambda l: l.startswith(f"selftest {suite}: FAILED"), around=2, most=8)


def keep_failed_console(text):
    """Write a failed boot's whole console where it outlives the run; ctest keeps only the report."""
    d = os.environ.get("ORVANE_BOOT_FAILURES") or os.path.join(tempfile.gettempdir(), "orvane-boot-failures")
    try:
        os.makedirs(d, exist_ok=True)
        fd, path = tempfile.mkstemp(prefix=time.strftime("%Y%m%d-%H%M%S-"), suffix=".log", dir=d)
        with os.fdopen(fd, "w") as f:
            f.write(text)
        return path
    except OSError:
        return None


def main():
    a = parse()
    if not os.path.exists(a.kernel):
        print(f"no kernel image at {a.kernel}: run make first", file=sys.stderr)
        return 2
    if a.grub:
        missing = grub_missing()
        if missing:
            print("booting through GRUB needs the Debian packages " + " ".join(missing) +
                  " (make prereqs installs them)", file=sys.stderr)
            return 1
        with tempfile.TemporaryDirectory(prefix="orvane-grub-") as workdir:
            text, ended = run(a, grub_cd(a, workdir), workdir)
    else:
        with tempfile.TemporaryDirectory(prefix="orvane-boot-") as workdir:
            text, ended = run(a, workdir=workdir)
    if a.log:
        with open(a.log, "w") as f:
            f.write(text)
    errors = check(a, text, ended)
    if errors:
        if not a.show:
            sys.stdout.write(text[-6000:])
        print("\nboot test FAILED:", file=sys.stderr)
        for e in errors:
            print("  " + e, file=sys.stderr)
        kept = keep_failed_console(text)
        if kept:
            print(f"  whole console: {kept}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
