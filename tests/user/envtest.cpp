// envtest: runs a command inside a test environment, the way the container
// tools would, for boot tests of anything containers change.
//
//   envtest ID LIMITS -- CMD [ARGS...]
//       binds itself to beancounter ID (call 511), sets its limits (512)
//       and the device permissions asked for, becomes the first task of
//       environment ID (envctl's ENVCTL_CREATE on /dev/qzctl, which makes
//       its fair-share node when a weight is asked for) and starts CMD
//       there; with pidns a child of envtest makes the environment
//       instead and runs CMD itself as its init, pid 1 of a pid namespace
//       of its own, and envtest stays on the host. envtest waits for CMD
//       and exits with its status (128 + the signal when it was killed);
//       the environment stops once its last task is gone.
//   envtest ID LIMITS
//       only sets the limits of the existing beancounter ID.
//
// LIMITS is "-" or a comma-separated list of
//   RESOURCE=BARRIER[:LIMIT]   a resource by its name in user_beancounters
//                              (numproc=20, kmemsize=2000000:2500000)
//   weight=W                   fair-share node ID with weight W (the CPU
//                              share is 512000 / W; the host's is 1024)
//   dev=KIND:MAJOR:MINOR:MODE  a device-permission record: KIND c or b,
//                              MAJOR and MINOR numbers or *, MODE from the
//                              letters r, w, q (quota control) or - for none
//   pidns                      a pid namespace of the environment's own
//   nodef                      no default device permissions (they are on
//                              otherwise: null, zero, full, tty, ptmx,
//                              random, urandom and the pseudo-terminals)
//
// The modules qzdev and envctl must be loaded; a setup step that fails
// prints "envtest: STEP: ERROR" and exits with 2.
#include "runtime/ulib.h"
#include "../modules/envctl.h"
#include <kavix/ubstat.h>

#define VE_FEATURE_DEF_PERMS 4ULL

static const char *const res_names[UB_RESOURCES] = {
	"kmemsize",  "lockedpages", "privvmpages", "shmpages",	 "dummy",	 "numproc",	 "physpages",  "vmguarpages",
	"oomguarpages", "numtcpsock", "numflock",    "numpty",	 "numsiginfo",	 "tcpsndbuf",	 "tcprcvbuf",  "othersockbuf",
	"dgramrcvbuf", "numothersock", "dcachesize", "numfile",	 "dummy",	 "dummy",	 "dummy",      "numiptent",
};

struct limit {
	int res;
	unsigned long pair[2];
};

struct setup {
	u32 id;
	struct limit limits[UB_RESOURCES];
	int nlimits;
	unsigned int weight;
	struct envctl_devperms devs[16];
	int ndevs;
	bool nodef;
	bool pidns;
	char **cmd;
};

[[noreturn]] static void fail(const char *step, long err)
{
	uprintf("envtest: %s: %ld\n", step, err);
	uexit(2);
}

static bool streq(const char *a, const char *b, unsigned long n)
{
	return ustrlen(b) == n && !umemcmp(a, b, n);
}

// A decimal number up to the end or to stop; null when malformed.
static const char *number(const char *s, unsigned long *v, char stop)
{
	unsigned long n = 0;
	const char *p = s;
	for (; *p >= '0' && *p <= '9'; p++)
		n = n * 10 + (unsigned long)(*p - '0');
	if (p == s || (*p && *p != stop && *p != ','))
		return nullptr;
	*v = n;
	return p;
}

static bool parse_dev(const char *s, unsigned long len, struct envctl_devperms *d)
{
	// KIND:MAJOR:MINOR:MODE
	if (len < 7 || (s[0] != 'c' && s[0] != 'b') || s[1] != ':')
		return false;
	d->type = s[0] == 'c' ? 0x2000 : 0x6000;
	const char *p = s + 2;
	unsigned long major = 0, minor = 0;
	if (*p == '*') {
		p++;
	} else {
		if (!(p = number(p, &major, ':')))
			return false;
		d->type |= 0x8;
	}
	if (*p++ != ':')
		return false;
	if (*p == '*') {
		p++;
	} else {
		if (!(d->type & 0x8) || !(p = number(p, &minor, ':')))
			return false;
		d->type |= 0x10;
	}
	if (*p++ != ':')
		return false;
	d->dev = (u32)(major << 20 | minor);
	d->mask = 0;
	for (; p < s + len; p++) {
		if (*p == 'r')
			d->mask |= 04;
		else if (*p == 'w')
			d->mask |= 02;
		else if (*p == 'q')
			d->mask |= 010;
		else if (*p != '-')
			return false;
	}
	return true;
}

static bool parse_item(struct setup *st, const char *s, unsigned long len)
{
	if (streq(s, "nodef", len)) {
		st->nodef = true;
		return true;
	}
	if (streq(s, "pidns", len)) {
		st->pidns = true;
		return true;
	}
	unsigned long eq = 0;
	while (eq < len && s[eq] != '=')
		eq++;
	if (eq == len)
		return false;
	const char *v = s + eq + 1;
	if (streq(s, "dev", eq)) {
		if (st->ndevs == 16 || !parse_dev(v, len - eq - 1, &st->devs[st->ndevs]))
			return false;
		st->devs[st->ndevs++].veid = st->id;
		return true;
	}
	unsigned long a, b;
	const char *p = number(v, &a, ':');
	if (!p)
		return false;
	b = a;
	if (*p == ':' && !number(p + 1, &b, ','))
		return false;
	if (streq(s, "weight", eq)) {
		st->weight = (unsigned int)a;
		return true;
	}
	for (int r = 0; r < UB_RESOURCES; r++) {
		if (streq(s, res_names[r], eq)) {
			st->limits[st->nlimits++] = {r, {a, b}};
			return true;
		}
	}
	return false;
}

static bool parse_limits(struct setup *st, const char *s)
{
	if (s[0] == '-' && !s[1])
		return true;
	while (*s) {
		unsigned long n = 0;
		while (s[n] && s[n] != ',')
			n++;
		if (st->nlimits == UB_RESOURCES || !parse_item(st, s, n))
			return false;
		s += n;
		if (*s == ',')
			s++;
	}
	return true;
}

static void set_limits(const struct setup *st)
{
	for (int i = 0; i < st->nlimits; i++) {
		long err = sc(__NR_setublimit, st->id, st->limits[i].res, (long)st->limits[i].pair);
		if (err)
			fail("setublimit", err);
	}
}

static struct setup st;

[[noreturn]] static void run_cmd(void)
{
	long err = sc(__NR_execve, (long)st.cmd[0], (long)st.cmd, (long)uenviron);
	fail("execve", err);
}

static void create_env(void)
{
	long fd = sc(__NR_open, (long)"/dev/qzctl", 2);
	if (fd < 0)
		fail("open /dev/qzctl", fd);
	struct envctl_create req = {st.id, st.weight, st.nodef ? 0 : VE_FEATURE_DEF_PERMS,
				    st.pidns ? (u32)ENVCTL_NEWPID : 0, 0};
	long err = sc(__NR_ioctl, fd, ENVCTL_CREATE, (long)&req);
	if (err)
		fail("create", err);
	sc(__NR_close, fd);
}

int test_main(int argc, char **argv)
{
	unsigned long id;
	if (argc < 3 || !number(argv[1], &id, 0) || (argc > 3 && (argc < 5 || !streq(argv[3], "--", 2)))) {
		uprintf("usage: envtest ID LIMITS [-- CMD [ARGS...]]\n");
		uexit(2);
	}
	st.id = (u32)id;
	if (!parse_limits(&st, argv[2])) {
		uprintf("envtest: bad limits: %s\n", argv[2]);
		uexit(2);
	}
	if (argc == 3) {
		set_limits(&st);
		uexit(0);
	}
	st.cmd = argv + 4;

	long err = sc(__NR_setluid, st.id);
	if (err)
		fail("setluid", err);
	set_limits(&st);
	if (st.ndevs) {
		long fd = sc(__NR_open, (long)"/dev/qzctl", 2);
		if (fd < 0)
			fail("open /dev/qzctl", fd);
		for (int i = 0; i < st.ndevs; i++)
			if ((err = sc(__NR_ioctl, fd, ENVCTL_DEVPERMS, (long)&st.devs[i])))
				fail("devperms", err);
		sc(__NR_close, fd);
	}
	// With a pid namespace the creator is the environment's init: a child
	// creates it and becomes CMD, and envtest waits on the host.
	long pid = st.pidns ? ufork() : 0;
	if (pid == 0) {
		create_env();
		if (!st.pidns)
			pid = ufork();
	}
	if (pid == 0)
		run_cmd();
	if (pid < 0)
		fail("fork", pid);
	int status = 0;
	uwait(pid, &status);
	uexit((status & 0x7f) ? 128 + (status & 0x7f) : (status >> 8) & 0xff);
}
