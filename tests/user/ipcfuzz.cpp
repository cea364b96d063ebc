// A seeded fuzzer of System V IPC, POSIX message queues and the key calls,
// each checked against a model kept in the program: message queues give
// every message once, by the type selection asked for; semaphore arrays
// apply all or nothing and keep their undo adjustments; shared memory is one
// set of pages for all who attach; POSIX queues order by priority then
// arrival; keyrings refuse cycles. Blocking calls run under an alarm or
// with IPC_NOWAIT, so a missed wake fails the run instead of hanging it.
// Afterwards every object the run made is gone and the caches hold what
// they held before.
#include "runtime/ulib.h"
#include "runtime/fuzz.h"
#include <kavix/msg.h>
#include <kavix/sem.h>
#include <kavix/shm.h>
#include <kavix/time.h>
#include <kavix/mman.h>
#include <kavix/mqueue.h>
#include <kavix/posix-timers.h>
#include <kavix/key.h>
#include <asm/siginfo.h>

namespace {

constexpr long V1 = 1L << 16;
constexpr long PAGE = 4096;
constexpr int O_RDONLY = 0, O_RDWR = 2, O_CREAT = 0100, O_EXCL = 0200, O_NONBLOCK = 04000;
constexpr int NOBODY = 65534;
constexpr int SIGALRM_ = 14, SIGSEGV_ = 11, SIGUSR1_ = 10;
#define PROC "/ipcfuzz_proc"

using rng = urng;

unsigned long calls, faults;
void fault(const char *what, long a = 0, long b = 0, long c = 0, long d = 0)
{
	if (faults++ < 40)
		uprintf("ipcfuzz: %s (%ld %ld %ld %ld)\n", what, a, b, c, d);
}
// A call's result against the model's; counted, and a difference is a fault.
void expect(const char *what, long got, long want, long a = 0, long b = 0)
{
	calls++;
	if (got != want)
		fault(what, got, want, a, b);
}

long ipc(long call, long first, long second = 0, long third = 0, const void *ptr = nullptr, long fifth = 0)
{
	return sc(__NR_ipc, call, first, second, third, (long)ptr, fifth);
}
long msgget(key_t key, int flg) { return ipc(MSGGET, key, flg); }
long msgsnd(long id, const void *buf, long size, int flg) { return ipc(MSGSND, id, size, flg, buf); }
long msgrcv(long id, void *buf, long size, long type, int flg) { return ipc(MSGRCV | V1, id, size, flg, buf, type); }
long msgctl(long id, int cmd, void *buf) { return ipc(MSGCTL, id, cmd | IPC_64, 0, buf); }
long semget(key_t key, int n, int flg) { return ipc(SEMGET, key, n, flg); }
long semop(long id, const struct sembuf *sops, long n) { return ipc(SEMOP, id, n, 0, sops); }
long semtimedop(long id, const struct sembuf *sops, long n, const struct timespec *ts)
{
	return ipc(SEMTIMEDOP, id, n, 0, sops, (long)ts);
}
long semctl(long id, int num, int cmd, long arg = 0) { return ipc(SEMCTL, id, num, cmd | IPC_64, &arg); }
long shmget(key_t key, long size, int flg) { return ipc(SHMGET, key, size, flg); }
long shmat(long id, long addr, int flg)
{
	unsigned long raddr = 0;
	long err = ipc(SHMAT, id, flg, (long)&raddr, (const void *)addr);
	return err ? err : (long)raddr;
}
long shmdt(long addr) { return ipc(SHMDT, 0, 0, 0, (const void *)addr); }
long shmctl(long id, int cmd, void *buf) { return ipc(SHMCTL, id, cmd | IPC_64, 0, buf); }

long mq_open(const char *name, int oflag, int mode = 0600, const struct mq_attr *attr = nullptr)
{
	return sc(__NR_mq_open, (long)name, oflag, mode, (long)attr);
}
long mq_unlink(const char *name) { return sc(__NR_mq_unlink, (long)name); }
long mq_send(long fd, const void *msg, long len, unsigned prio, const struct timespec *ts = nullptr)
{
	return sc(__NR_mq_timedsend, fd, (long)msg, len, prio, (long)ts);
}
long mq_receive(long fd, void *buf, long len, unsigned *prio = nullptr, const struct timespec *ts = nullptr)
{
	return sc(__NR_mq_timedreceive, fd, (long)buf, len, (long)prio, (long)ts);
}
long mq_notify(long fd, const struct sigevent *ev) { return sc(__NR_mq_notify, fd, (long)ev); }

long add_key(const char *type, const char *desc, const void *data, long len, long ring)
{
	return sc(__NR_add_key, (long)type, (long)desc, (long)data, len, ring);
}
long request_key(const char *type, const char *desc, const char *info, long ring)
{
	return sc(__NR_request_key, (long)type, (long)desc, (long)info, ring);
}
long keyctl(long cmd, long a = 0, long b = 0, long c = 0, long d = 0) { return sc(__NR_keyctl, cmd, a, b, c, d); }

long set_ids(long uid)
{
	if (sc(__NR_setresgid32, uid, uid, uid))
		return -1;
	return sc(__NR_setresuid32, uid, uid, uid);
}
void alarm(long sec) { sc(__NR_alarm, sec); }

// The absolute real time ms from now.
struct timespec in_ms(long ms)
{
	struct timespec now;
	sc(__NR_clock_gettime, 0, (long)&now);
	long long ns = (long long)now.tv_sec * 1000000000LL + now.tv_nsec + ms * 1000000LL;
	return {(time_t)(ns / 1000000000LL), (long)(ns % 1000000000LL)};
}

// The byte at offset k of a message with the given seed.
u8 fill_byte(u32 seed, u32 k) { return (u8)(seed * 131 + k * 7 + 3); }

// ---- message queues against the model ------------------------------------------------------

constexpr int MSG_QUEUES = 3, MSG_SLOTS = 300;
constexpr long QBYTES = 512;
struct mmsg {
	long type;
	u32 len, seed;
};
struct mqueue_model {
	long id;
	mmsg m[MSG_SLOTS];
	int n;
	long bytes;
};
mqueue_model mq[MSG_QUEUES];

struct bigmsg {
	long mtype;
	u8 text[MSGMAX + 64];
};
bigmsg mbuf;

// Which message a receive of type t with flags takes: its index or -1.
int msg_select(const mqueue_model &q, long t, int flg)
{
	int best = -1;
	for (int k = 0; k < q.n; k++) {
		long mt = q.m[k].type;
		if (t == 0)
			return k;
		if (t < 0) {
			if (mt <= -t && (best < 0 || mt < q.m[best].type))
				best = k;
		} else if (flg & MSG_EXCEPT) {
			if (mt != t)
				return k;
		} else if (mt == t) {
			return k;
		}
	}
	return best;
}

void msg_fuzz(rng &r, int steps)
{
	for (auto &q : mq) {
		q.id = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
		q.n = 0;
		q.bytes = 0;
		struct msqid64_ds ds;
		umemset(&ds, 0, sizeof(ds));
		msgctl(q.id, IPC_STAT, &ds);
		ds.msg_qbytes = QBYTES;
		expect("msgctl IPC_SET qbytes", msgctl(q.id, IPC_SET, &ds), 0);
	}
	for (int step = 0; step < steps; step++) {
		mqueue_model &q = mq[r.below(MSG_QUEUES)];
		if (r.below(2)) {
			long type = r.one_in(20) ? -(long)r.below(3) : 1 + r.below(5);
			long len = r.one_in(25) ? MSGMAX + 1 + r.below(40) : r.one_in(8) ? 0 : r.below(100);
			if (r.one_in(30))
				len = MSGMAX;
			u32 seed = r.next();
			mbuf.mtype = type;
			for (long k = 0; k < len && k < MSGMAX + 64; k++)
				mbuf.text[k] = fill_byte(seed, (u32)k);
			long want;
			if (len > MSGMAX || type < 1)
				want = -EINVAL;
			else if (q.bytes + len > QBYTES || q.n + 1 > QBYTES || q.n == MSG_SLOTS)
				want = -EAGAIN;
			else
				want = 0;
			if (q.n == MSG_SLOTS && want == 0)
				continue; // past what the model keeps
			expect("msgsnd", msgsnd(q.id, &mbuf, len, IPC_NOWAIT), want, type, len);
			if (want == 0) {
				q.m[q.n++] = {type, (u32)len, seed};
				q.bytes += len;
			}
		} else {
			long t;
			switch (r.below(4)) {
			case 0:
				t = 0;
				break;
			case 1:
				t = 1 + r.below(6);
				break;
			case 2:
				t = -(long)(1 + r.below(6));
				break;
			default:
				t = r.one_in(10) ? (long)0x80000000UL : 1 + r.below(6);
			}
			int flg = IPC_NOWAIT | (r.one_in(3) ? MSG_EXCEPT : 0) | (r.one_in(3) ? MSG_NOERROR : 0);
			long size = r.one_in(10) ? -1 : r.below(120);
			int k = msg_select(q, t == (long)0x80000000UL ? 0 : t, flg);
			long want;
			if (t == (long)0x80000000UL)
				k = msg_select(q, -0x7fffffffL, flg); // every type is at most this
			if (size < 0)
				want = -EINVAL;
			else if (k < 0)
				want = -ENOMSG;
			else if (q.m[k].len > (u32)size && !(flg & MSG_NOERROR))
				want = -E2BIG;
			else
				want = q.m[k].len < (u32)size ? q.m[k].len : size;
			umemset(&mbuf, 0xee, sizeof(long) + 200);
			long got = msgrcv(q.id, &mbuf, size, t, flg);
			expect("msgrcv", got, want, t, flg);
			if (want >= 0 && got == want) {
				if (mbuf.mtype != q.m[k].type)
					fault("msgrcv: the wrong type", mbuf.mtype, q.m[k].type, t, flg);
				for (long b = 0; b < got; b++)
					if (mbuf.text[b] != fill_byte(q.m[k].seed, (u32)b)) {
						fault("msgrcv: the wrong text", b, got, t);
						break;
					}
				if (mbuf.text[got] != 0xee)
					fault("msgrcv wrote past the text", got, size);
				q.bytes -= q.m[k].len;
				for (int j = k; j + 1 < q.n; j++)
					q.m[j] = q.m[j + 1];
				q.n--;
			}
		}
		if (r.one_in(50)) {
			struct msqid64_ds ds;
			umemset(&ds, 0, sizeof(ds));
			expect("msgctl IPC_STAT", msgctl(q.id, IPC_STAT, &ds), 0);
			expect("queue's count", ds.msg_qnum, q.n);
			expect("queue's bytes", ds.msg_cbytes, q.bytes);
		}
	}
	// The rest comes out in order, then the queues go.
	for (auto &q : mq) {
		for (int k = 0; k < q.n; k++) {
			long got = msgrcv(q.id, &mbuf, MSGMAX, 0, IPC_NOWAIT);
			expect("msgrcv of the rest", got, q.m[k].len);
			expect("the rest's type", mbuf.mtype, q.m[k].type);
		}
		expect("msgrcv of an empty queue", msgrcv(q.id, &mbuf, 8, 0, IPC_NOWAIT), -ENOMSG);
		expect("msgctl IPC_RMID", msgctl(q.id, IPC_RMID, nullptr), 0);
		expect("msgsnd to a removed queue", msgsnd(q.id, &mbuf, 1, IPC_NOWAIT), -EINVAL);
	}
}

// A sender blocked on a full queue and woken by a receive; a receiver
// blocked on an empty one; removal under both.
int blocked_send_child(void *arg)
{
	long id = *(long *)arg;
	alarm(5);
	mbuf.mtype = 7;
	long r = msgsnd(id, &mbuf, 64, 0);
	return r == 0 ? 0 : r == -EIDRM ? 100 : r == -EINTR ? 101 : 102;
}
int blocked_recv_child(void *arg)
{
	long id = *(long *)arg;
	alarm(5);
	bigmsg m;
	long r = msgrcv(id, &m, 64, 0, 0);
	return r == 64 ? 0 : r == -EIDRM ? 100 : r == -EINTR ? 101 : 102;
}

bool wait_sleeping_(long pid) { return wait_sleeping(PROC, pid); }

void test_msg_blocking()
{
	group("message queues: blocked senders and receivers");
	long id = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
	struct msqid64_ds ds;
	umemset(&ds, 0, sizeof(ds));
	CHECK_EQ(msgctl(id, IPC_STAT, &ds), 0);
	ds.msg_qbytes = 64;
	CHECK_EQ(msgctl(id, IPC_SET, &ds), 0);
	mbuf.mtype = 1;
	CHECK_EQ(msgsnd(id, &mbuf, 64, IPC_NOWAIT), 0);
	CHECK_EQ(msgsnd(id, &mbuf, 1, IPC_NOWAIT), -EAGAIN);
	// Full: the sender sleeps until a receive makes room.
	long pid = spawn_child(blocked_send_child, &id);
	CHECK(wait_sleeping_(pid));
	CHECK_EQ(msgrcv(id, &mbuf, 64, 0, IPC_NOWAIT), 64);
	CHECK_EQ(child_exit_code(pid), 0);
	CHECK_EQ(msgrcv(id, &mbuf, 64, 7, IPC_NOWAIT), 64);
	// Empty: the receiver sleeps until a send.
	pid = spawn_child(blocked_recv_child, &id);
	CHECK(wait_sleeping_(pid));
	mbuf.mtype = 3;
	CHECK_EQ(msgsnd(id, &mbuf, 64, IPC_NOWAIT), 0);
	CHECK_EQ(child_exit_code(pid), 0);
	CHECK_EQ(msgrcv(id, &mbuf, 64, 0, IPC_NOWAIT), -ENOMSG);
	// Removal wakes a sleeping receiver and a sleeping sender with EIDRM.
	long rpid = spawn_child(blocked_recv_child, &id);
	CHECK(wait_sleeping_(rpid));
	long id2 = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
	CHECK_EQ(msgctl(id2, IPC_SET, &ds), 0);
	CHECK_EQ(msgsnd(id2, &mbuf, 64, IPC_NOWAIT), 0);
	long spid = spawn_child(blocked_send_child, &id2);
	CHECK(wait_sleeping_(spid));
	CHECK_EQ(msgctl(id, IPC_RMID, nullptr), 0);
	CHECK_EQ(msgctl(id2, IPC_RMID, nullptr), 0);
	CHECK_EQ(child_exit_code(rpid), 100);
	CHECK_EQ(child_exit_code(spid), 100);
	// The slot comes back with a new identifier: the old ones stay dead,
	// removed where the slot is taken again, invalid where it is free.
	long id3 = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
	CHECK(id3 >= 0 && id3 != id && id3 != id2);
	CHECK(id3 % IPCMNI == id % IPCMNI || id3 % IPCMNI == id2 % IPCMNI);
	long reused = id3 % IPCMNI == id % IPCMNI ? id : id2, freed = reused == id ? id2 : id;
	CHECK_EQ(msgsnd(reused, &mbuf, 1, IPC_NOWAIT), -EIDRM);
	CHECK_EQ(msgrcv(reused, &mbuf, 1, 0, IPC_NOWAIT), -EIDRM);
	CHECK_EQ(msgctl(reused, IPC_STAT, &ds), -EIDRM);
	CHECK_EQ(msgsnd(freed, &mbuf, 1, IPC_NOWAIT), -EINVAL);
	CHECK_EQ(msgctl(id3, IPC_STAT, &ds), 0);
	CHECK_EQ(ds.msg_qnum, 0);
	CHECK_EQ(msgctl(id3, IPC_RMID, nullptr), 0);
}

// A queue of nobody's may have its capacity lowered by nobody, not raised
// past the default limit.
int qbytes_child(void *)
{
	if (set_ids(NOBODY))
		return 1;
	long id = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
	if (id < 0)
		return 2;
	struct msqid64_ds ds;
	umemset(&ds, 0, sizeof(ds));
	int bad = 0;
	if (msgctl(id, IPC_STAT, &ds))
		bad |= 4;
	ds.msg_qbytes = MSGMNB + 1;
	if (msgctl(id, IPC_SET, &ds) != -EPERM)
		bad |= 8;
	ds.msg_qbytes = MSGMNB / 2;
	if (msgctl(id, IPC_SET, &ds) != 0)
		bad |= 16;
	ds.msg_qbytes = MSGMNB;
	if (msgctl(id, IPC_SET, &ds) != 0)
		bad |= 32;
	if (msgctl(id, IPC_RMID, nullptr))
		bad |= 64;
	return bad;
}

// ---- semaphores against the model -------------------------------------------------------

constexpr int NSEMS = 5;
int semval[NSEMS];
int semadj[NSEMS]; // this process's adjustments, as exit would add them

void sem_fuzz_in(long id, rng &r, int steps, bool undo_ok)
{
	for (int step = 0; step < steps; step++) {
		struct sembuf sops[40];
		int n = r.one_in(30) ? SEMOPM + 1 + (int)r.below(4) : 1 + (int)r.below(6);
		if (r.one_in(40))
			n = SEMOPM;
		bool past = false;
		for (int k = 0; k < n; k++) {
			sops[k].sem_num = (u16)(r.one_in(60) ? NSEMS + r.below(3) : r.below(NSEMS));
			past |= sops[k].sem_num >= NSEMS;
			sops[k].sem_op = (s16)((int)r.below(7) - 3);
			sops[k].sem_flg = (s16)(IPC_NOWAIT | (undo_ok && r.one_in(2) ? SEM_UNDO : 0));
		}
		long want = 0;
		int v[NSEMS], a[NSEMS];
		umemcpy(v, semval, sizeof(v));
		umemcpy(a, semadj, sizeof(a));
		if (n > SEMOPM)
			want = -E2BIG;
		else if (past)
			want = -EFBIG;
		else {
			for (int k = 0; k < n; k++) {
				int s = sops[k].sem_num, op = sops[k].sem_op;
				if ((op == 0 && v[s]) || v[s] + op < 0) {
					want = -EAGAIN;
					break;
				}
				if (v[s] + op > SEMVMX) {
					want = -ERANGE;
					break;
				}
				v[s] += op;
				if (sops[k].sem_flg & SEM_UNDO)
					a[s] -= op;
			}
		}
		long got = r.one_in(4) ? semtimedop(id, sops, n, nullptr) : semop(id, sops, n);
		expect("semop", got, want, n);
		if (want == 0) {
			umemcpy(semval, v, sizeof(v));
			umemcpy(semadj, a, sizeof(a));
		}
		if (r.one_in(10)) {
			int s = (int)r.below(NSEMS);
			expect("GETVAL", semctl(id, s, GETVAL), semval[s], s);
		}
		if (r.one_in(40)) {
			int s = (int)r.below(NSEMS);
			long val = r.one_in(4) ? SEMVMX + 1 : r.one_in(4) ? -1 : r.below(6);
			long w = val < 0 || val > SEMVMX ? -ERANGE : 0;
			expect("SETVAL", semctl(id, s, SETVAL, val), w, s, val);
			if (w == 0) {
				semval[s] = (int)val;
				semadj[s] = 0; // a set clears every adjustment of the semaphore
			}
		}
	}
}

// What a child hands back: its model after its last operation.
struct sem_report {
	int val[NSEMS], adj[NSEMS];
	unsigned long faults, calls;
};
sem_report *report; // a shared page

// The child runs its own operations with undo, then exits: what it did
// under undo is taken back, clamped to the range of a value.
struct sem_child_arg {
	long id;
	u32 seed;
};
int sem_undo_child(void *p)
{
	auto *a = (sem_child_arg *)p;
	// A forked child starts without its parent's adjustments.
	umemset(semadj, 0, sizeof(semadj));
	rng r = {a->seed};
	sem_fuzz_in(a->id, r, 60, true);
	// Its own child inherits none of the adjustments: its exit leaves
	// the values alone.
	long pid = ufork();
	if (pid == 0)
		uexit(0);
	int st = 0;
	uwait(pid, &st);
	for (int s = 0; s < NSEMS; s++)
		expect("a value after a forked child's exit", semctl(a->id, s, GETVAL), semval[s], s);
	umemcpy(report->val, semval, sizeof(semval));
	umemcpy(report->adj, semadj, sizeof(semadj));
	report->faults = faults;
	report->calls = calls;
	return 0;
}

void sem_fuzz(u32 seed)
{
	long id = semget(IPC_PRIVATE, NSEMS, IPC_CREAT | 0600);
	expect("semget", id >= 0, 1);
	umemset(semval, 0, sizeof(semval));
	umemset(semadj, 0, sizeof(semadj));
	rng r = {seed};
	for (int round = 0; round < 6; round++) {
		sem_fuzz_in(id, r, 80, false);
		sem_child_arg arg = {id, r.next()};
		umemset(report, 0, sizeof(*report));
		int st = run_child(sem_undo_child, &arg);
		expect("undo child", st, 0);
		// The child's counts went on from the parent's.
		if (report->faults > faults)
			faults = report->faults;
		if (report->calls > calls)
			calls = report->calls;
		for (int s = 0; s < NSEMS; s++) {
			int v = report->val[s] + report->adj[s];
			v = v < 0 ? 0 : v > SEMVMX ? SEMVMX : v;
			expect("a value after the undo at exit", semctl(id, s, GETVAL), v, s, report->adj[s]);
			semval[s] = v;
		}
	}
	expect("semctl IPC_RMID", semctl(id, 0, IPC_RMID), 0);
	struct sembuf one = {0, 1, IPC_NOWAIT};
	expect("semop on a removed set", semop(id, &one, 1), -EINVAL);
}

// A sleeper on a semaphore: waits for sem 0 to be decremented (mode 0) or
// to reach zero (mode 1); exits 0 when it went through, 100 on EIDRM.
struct sleeper_arg {
	long id;
	int mode;
};
int sem_sleeper(void *p)
{
	auto *a = (sleeper_arg *)p;
	alarm(5);
	struct sembuf op = {0, (s16)(a->mode ? 0 : -1), 0};
	long r = semop(a->id, &op, 1);
	return r == 0 ? 0 : r == -EIDRM ? 100 : r == -EINTR ? 101 : 102;
}

// A holder of an adjustment: adds 2 to sem 1 under undo, then sleeps on
// sem 2 until the parent lets it exit.
int undo_holder(void *p)
{
	long id = *(long *)p;
	alarm(5);
	struct sembuf up = {1, 2, SEM_UNDO};
	if (semop(id, &up, 1))
		return 1;
	struct sembuf wait = {2, -1, 0};
	return semop(id, &wait, 1) ? 2 : 0;
}

int undo_range_child(void *p)
{
	long id = *(long *)p;
	struct sembuf up = {1, SEMVMX, SEM_UNDO | IPC_NOWAIT};
	struct sembuf down = {1, -SEMVMX, IPC_NOWAIT};
	struct sembuf two = {1, 2, SEM_UNDO | IPC_NOWAIT};
	if (semop(id, &up, 1) || semop(id, &down, 1))
		return 1;
	if (semop(id, &two, 1) != -ERANGE)
		return 2;
	if (semctl(id, 1, GETVAL) != 0)
		return 3;
	// Its undo of SEMVMX is clamped at 0 on the way out.
	return 0;
}
int st_undo_range;

void test_sem_waiters()
{
	group("semaphores: waiters, removal, sets that clear undo, limits");
	long id = semget(IPC_PRIVATE, 3, IPC_CREAT | 0600);
	CHECK(id >= 0);
	// The counts of waiters are the sleepers the model started.
	sleeper_arg dec = {id, 0}, zero = {id, 1};
	long p1 = spawn_child(sem_sleeper, &dec), p2 = spawn_child(sem_sleeper, &dec);
	CHECK(wait_sleeping_(p1) && wait_sleeping_(p2));
	CHECK_EQ(semctl(id, 0, GETNCNT), 2);
	CHECK_EQ(semctl(id, 0, GETZCNT), 0);
	CHECK_EQ(semctl(id, 0, SETVAL, 1), 0);
	// One goes through; the other still waits.
	usleep_ms(50);
	CHECK_EQ(semctl(id, 0, GETNCNT), 1);
	CHECK_EQ(semctl(id, 0, SETVAL, 1), 0);
	CHECK_EQ(child_exit_code(p1), 0);
	CHECK_EQ(child_exit_code(p2), 0);
	CHECK_EQ(semctl(id, 0, GETVAL), 0);
	CHECK_EQ(semctl(id, 0, SETVAL, 3), 0);
	long z = spawn_child(sem_sleeper, &zero);
	CHECK(wait_sleeping_(z));
	CHECK_EQ(semctl(id, 0, GETZCNT), 1);
	CHECK_EQ(semctl(id, 0, GETNCNT), 0);
	struct sembuf down3 = {0, -3, IPC_NOWAIT};
	CHECK_EQ(semop(id, &down3, 1), 0);
	CHECK_EQ(child_exit_code(z), 0);
	CHECK_EQ(semctl(id, 0, GETZCNT), 0);
	// SETVAL and SETALL clear the adjustments of a process still alive.
	long h = spawn_child(undo_holder, &id);
	CHECK(wait_sleeping_(h));
	CHECK_EQ(semctl(id, 1, GETVAL), 2);
	CHECK_EQ(semctl(id, 1, SETVAL, 5), 0);
	CHECK_EQ(semctl(id, 2, SETVAL, 1), 0);
	CHECK_EQ(child_exit_code(h), 0);
	CHECK_EQ(semctl(id, 1, GETVAL), 5);
	h = spawn_child(undo_holder, &id);
	CHECK(wait_sleeping_(h));
	u16 all[3] = {0, 4, 1};
	CHECK_EQ(semctl(id, 0, SETALL, (long)all), 0);
	CHECK_EQ(child_exit_code(h), 0);
	CHECK_EQ(semctl(id, 1, GETVAL), 4);
	// Values past the limit.
	u16 big[3] = {0, SEMVMX + 1, 0};
	CHECK_EQ(semctl(id, 0, SETALL, (long)big), -ERANGE);
	CHECK_EQ(semctl(id, 1, GETVAL), 4);
	CHECK_EQ(semctl(id, 1, SETVAL, SEMVMX), 0);
	struct sembuf up = {1, 1, IPC_NOWAIT};
	CHECK_EQ(semop(id, &up, 1), -ERANGE);
	CHECK_EQ(semctl(id, 3, GETVAL), -EINVAL);
	CHECK_EQ(semctl(id, 1, SETVAL, 0), 0);
	CHECK_EQ(semop(id, &up, 0), -EINVAL);
	// An adjustment past what undo can hold is refused, and the value
	// stays; an exit gives back what was held.
	st_undo_range = run_child(undo_range_child, &id);
	CHECK(WIFEXITED(st_undo_range) && WEXITSTATUS(st_undo_range) == 0);
	CHECK_EQ(semctl(id, 1, GETVAL), 0);
	// A timed wait that nothing ends.
	struct sembuf wait = {1, -1, 0};
	struct timespec ts = {0, 20 * 1000 * 1000};
	CHECK_EQ(semtimedop(id, &wait, 1, &ts), -EAGAIN);
	// Removal under sleepers wakes them with EIDRM.
	long s1 = spawn_child(sem_sleeper, &dec), s2 = spawn_child(sem_sleeper, &zero);
	CHECK_EQ(semctl(id, 0, SETVAL, 0), 0);
	CHECK(wait_sleeping_(s1));
	CHECK_EQ(semctl(id, 0, SETVAL, 0), 0);
	CHECK_EQ(semctl(id, 0, IPC_RMID), 0);
	CHECK_EQ(child_exit_code(s1), 100);
	int c2 = child_exit_code(s2);
	CHECK(c2 == 0 || c2 == 100); // the zero wait may have gone through first
	CHECK_EQ(semctl(id, 0, GETVAL), -EINVAL);
}

// ---- shared memory ----------------------------------------------------------------------

struct shm_case {
	const char *what;
	long size;
	long result; // 0: made
};
constexpr shm_case shm_sizes[] = {
	{"size 0", 0, -EINVAL},
	{"size 1", 1, 0},
	{"one page and one byte", PAGE + 1, 0},
	{"the largest", (long)SHMMAX, 0},
	{"past the largest", (long)SHMMAX + 1, -EINVAL},
	{"huge", 0x7fffffffL, -EINVAL},
	{"negative", -1, -EINVAL},
};

int write_readonly_child(void *p)
{
	*(volatile char *)p = 1;
	return 0;
}
int shm_fork_child(void *p)
{
	char *c = (char *)p;
	for (int k = 0; k < 100; k++)
		if (c[k] != (char)fill_byte(9, (u32)k))
			return 1;
	for (int k = 0; k < 100; k++)
		c[k] = (char)fill_byte(10, (u32)k);
	return 0;
}

long nattch(long id)
{
	struct shmid64_ds ds;
	umemset(&ds, 0, sizeof(ds));
	long r = shmctl(id, IPC_STAT, &ds);
	return r ? r : (long)ds.shm_nattch;
}

void utoa(unsigned long v, char *p)
{
	char d[12];
	int n = 0;
	do
		d[n++] = (char)('0' + v % 10);
	while (v /= 10);
	while (n)
		*p++ = d[--n];
	*p = 0;
}

char self_path[] = "/ipcfuzz";
int shm_exec_child(void *p)
{
	long *a = (long *)p;
	char id[16], addr[16];
	utoa((unsigned long)a[0], id);
	utoa((unsigned long)a[1], addr);
	char shmexec[] = "shmexec";
	char *argv[] = {self_path, shmexec, id, addr, nullptr};
	char *envp[] = {nullptr};
	sc(__NR_execve, (long)self_path, (long)argv, (long)envp);
	return 99;
}

long parse(const char *s)
{
	long v = 0;
	while (*s >= '0' && *s <= '9')
		v = v * 10 + (*s++ - '0');
	return v;
}

// After an exec the attachment is gone: only the parent's stays counted,
// and the address holds nothing to detach.
int after_exec(long id, long addr)
{
	int bad = 0;
	if (nattch(id) != 1)
		bad |= 1;
	if (shmdt(addr) != -EINVAL)
		bad |= 2;
	return bad;
}

int shm_nobody_child(void *p)
{
	long id = *(long *)p;
	if (set_ids(NOBODY))
		return 1;
	int bad = 0;
	if (shmctl(id, SHM_LOCK, nullptr) != -EPERM)
		bad |= 2;
	if (shmctl(id, SHM_UNLOCK, nullptr) != -EPERM)
		bad |= 4;
	if (shmctl(id, IPC_RMID, nullptr) != -EPERM)
		bad |= 8;
	if (shmat(id, 0, 0) != -EACCES)
		bad |= 16;
	return bad;
}

void test_shm()
{
	group("shared memory: sizes, attach rules, removal while attached, fork and exec");
	for (const auto &c : shm_sizes) {
		long id = shmget(IPC_PRIVATE, c.size, IPC_CREAT | 0600);
		if ((c.result == 0) != (id >= 0) || (c.result && id != c.result))
			uprintf("  %s: %ld\n", c.what, id);
		CHECK(c.result ? id == c.result : id >= 0);
		if (id >= 0) {
			long a = shmat(id, 0, 0);
			CHECK(is_addr(a));
			if (is_addr(a)) {
				// The last byte of the size is there; the rest of its page too.
				((char *)a)[c.size - 1] = 5;
				CHECK_EQ(((char *)a)[c.size - 1], 5);
				CHECK_EQ(shmdt(a), 0);
			}
			CHECK_EQ(shmctl(id, IPC_RMID, nullptr), 0);
		}
	}
	long id = shmget(IPC_PRIVATE, 3 * PAGE, IPC_CREAT | 0600);
	long w = shmat(id, 0, 0), ro = shmat(id, 0, SHM_RDONLY);
	CHECK(is_addr(w) && is_addr(ro) && w != ro);
	for (int k = 0; k < 100; k++)
		((char *)w)[k] = (char)fill_byte(9, (u32)k);
	CHECK_EQ(umemcmp((char *)w, (char *)ro, 100), 0);
	int st = run_child(write_readonly_child, (void *)ro);
	CHECK(WIFSIGNALED(st) && WTERMSIG(st) == SIGSEGV_);
	// SHM_RND rounds an address down to its page; without it, an address
	// off a page is refused; an address taken is refused too.
	long free_at = sc(__NR_mmap2, 0, 4 * PAGE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(is_addr(free_at));
	CHECK_EQ(shmat(id, free_at, 0), -EINVAL);
	CHECK_EQ(sc(__NR_munmap, free_at, 4 * PAGE), 0);
	CHECK_EQ(shmat(id, free_at + 5, 0), -EINVAL);
	long rnd = shmat(id, free_at + 5, SHM_RND);
	CHECK_EQ(rnd, free_at);
	CHECK_EQ(umemcmp((char *)rnd, (char *)w, 100), 0);
	CHECK_EQ(shmat(id, w, 0), -EINVAL);
	CHECK_EQ(shmdt(w + PAGE), -EINVAL); // not where a segment starts
	// SHM_REMAP takes over what is mapped there.
	long over = sc(__NR_mmap2, 0, 3 * PAGE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(is_addr(over));
	CHECK_EQ(shmat(id, over, SHM_REMAP), over);
	CHECK_EQ(((char *)over)[50], (char)fill_byte(9, 50));
	CHECK_EQ(shmdt(over), 0);
	CHECK_EQ(nattch(id), 3);
	// A forked child shares the pages: what it writes the parent reads.
	st = run_child(shm_fork_child, (void *)w);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0);
	CHECK_EQ(((char *)ro)[50], (char)fill_byte(10, 50));
	CHECK_EQ(nattch(id), 3);
	CHECK_EQ(shmdt(rnd), 0);
	CHECK_EQ(shmdt(ro), 0);
	CHECK_EQ(shmdt(ro), -EINVAL);
	// An exec drops the attachment the fork gave.
	long ea[2] = {id, w};
	st = run_child(shm_exec_child, ea);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0);
	CHECK_EQ(nattch(id), 1);
	// Nobody may not lock, unlock, remove or attach a 0600 segment of root's.
	st = run_child(shm_nobody_child, &id);
	CHECK(WIFEXITED(st));
	CHECK_EQ(WEXITSTATUS(st), 0);
	// Removed while attached: it stays, marked, until the last detach.
	CHECK_EQ(shmctl(id, IPC_RMID, nullptr), 0);
	struct shmid64_ds ds;
	umemset(&ds, 0, sizeof(ds));
	CHECK_EQ(shmctl(id, IPC_STAT, &ds), 0);
	CHECK(ds.shm_perm.mode & SHM_DEST);
	CHECK_EQ(((char *)w)[50], (char)fill_byte(10, 50));
	CHECK_EQ(shmdt(w), 0);
	CHECK_EQ(shmctl(id, IPC_STAT, &ds), -EINVAL);
}

// ---- POSIX message queues against the model ---------------------------------------------

constexpr int MQ_MAX = 8, MQ_SIZE = 64;
struct pmsg {
	unsigned prio;
	u32 len, seed;
};
pmsg pq[MQ_MAX];
int pq_n;

// The place of the message the next receive takes: the highest priority,
// the oldest of that priority.
int pq_head()
{
	int best = 0;
	for (int k = 1; k < pq_n; k++)
		if (pq[k].prio > pq[best].prio)
			best = k;
	return best;
}

void mq_fuzz(rng &r, int steps)
{
	struct mq_attr attr = {0, MQ_MAX, MQ_SIZE, 0, {}};
	mq_unlink("ipcfuzz");
	long fd = mq_open("ipcfuzz", O_RDWR | O_CREAT | O_EXCL | O_NONBLOCK, 0600, &attr);
	expect("mq_open", fd >= 0, 1, fd);
	pq_n = 0;
	u8 buf[MQ_SIZE + 64];
	for (int step = 0; step < steps; step++) {
		if (r.below(2)) {
			long len = r.one_in(10) ? MQ_SIZE + 1 + r.below(20) : r.below(MQ_SIZE + 1);
			unsigned prio = r.one_in(20) ? MQ_PRIO_MAX + r.below(2) : r.below(4) * (r.one_in(5) ? 8000 : 1);
			u32 seed = r.next();
			for (long k = 0; k < len; k++)
				buf[k] = fill_byte(seed, (u32)k);
			long want = prio >= MQ_PRIO_MAX ? -EINVAL : len > MQ_SIZE ? -EMSGSIZE : pq_n == MQ_MAX ? -EAGAIN : 0;
			expect("mq_send", mq_send(fd, buf, len, prio), want, len, prio);
			if (want == 0)
				pq[pq_n++] = {prio, (u32)len, seed};
		} else {
			long size = r.one_in(6) ? r.below(MQ_SIZE) : MQ_SIZE + r.below(64);
			unsigned prio = 0xdead;
			long want = size < MQ_SIZE ? -EMSGSIZE : pq_n == 0 ? -EAGAIN : (long)pq[pq_head()].len;
			umemset(buf, 0xee, sizeof(buf));
			long got = mq_receive(fd, buf, size, &prio);
			expect("mq_receive", got, want, size, pq_n);
			if (want >= 0 && got == want) {
				int h = pq_head();
				expect("mq_receive's priority", prio, pq[h].prio, h);
				for (long k = 0; k < got; k++)
					if (buf[k] != fill_byte(pq[h].seed, (u32)k)) {
						fault("mq_receive: the wrong text", k, got);
						break;
					}
				for (int j = h; j + 1 < pq_n; j++)
					pq[j] = pq[j + 1];
				pq_n--;
			}
		}
	}
	// Unlinked while open: the name goes, the queue stays for the
	// descriptor, and a new queue of the name is another.
	expect("mq_unlink", mq_unlink("ipcfuzz"), 0);
	expect("mq_open of an unlinked name", mq_open("ipcfuzz", O_RDWR), -ENOENT);
	long fd2 = mq_open("ipcfuzz", O_RDWR | O_CREAT | O_EXCL | O_NONBLOCK, 0600, &attr);
	expect("mq_open of a new queue", fd2 >= 0, 1);
	expect("mq_receive of the new queue", mq_receive(fd2, buf, MQ_SIZE, nullptr), -EAGAIN);
	while (pq_n) {
		int h = pq_head();
		unsigned prio = 0;
		expect("mq_receive of the rest", mq_receive(fd, buf, MQ_SIZE, &prio), pq[h].len);
		expect("the rest's priority", prio, pq[h].prio);
		for (int j = h; j + 1 < pq_n; j++)
			pq[j] = pq[j + 1];
		pq_n--;
	}
	expect("mq_receive of an empty queue", mq_receive(fd, buf, MQ_SIZE, nullptr), -EAGAIN);
	sc(__NR_close, fd);
	sc(__NR_close, fd2);
	expect("mq_unlink of the new queue", mq_unlink("ipcfuzz"), 0);
}

char long_name[300];

struct mq_open_case {
	const char *what;
	const char *name; // null: the long name, cut at len
	long len;
	long maxmsg, msgsize; // 0, 0: no attributes
	bool as_nobody;
	long result; // 0: opened
};
constexpr mq_open_case mq_opens[] = {
	{"no attributes", "q", 0, 0, 0, false, 0},
	{"the largest count as nobody", "q", 0, DFLT_MSGMAX, 16, true, 0},
	{"past the count as nobody", "q", 0, DFLT_MSGMAX + 1, 16, true, -EINVAL},
	{"the largest size as nobody", "q", 0, 2, DFLT_MSGSIZEMAX, true, 0},
	{"past the size as nobody", "q", 0, 2, DFLT_MSGSIZEMAX + 1, true, -EINVAL},
	{"past the count as root", "q", 0, HARD_MSGMAX + 1, 16, false, -EINVAL},
	{"a count of 0", "q", 0, 0, 16, false, -EINVAL},
	{"a size of 0", "q", 0, 4, 0, false, -EINVAL},
	{"a negative count", "q", 0, -1, 16, false, -EINVAL},
	{"a product that wraps", "q", 0, 0x10000, 0x10000, false, -EINVAL},
	{"an empty name", "", 0, 0, 0, false, -ENOENT},
	{"a name with a slash", "a/b", 0, 0, 0, false, -EACCES},
	{"a name of 255", nullptr, 255, 0, 0, false, 0},
	{"a name of 256", nullptr, 256, 0, 0, false, -ENAMETOOLONG},
};

int mq_open_row(const mq_open_case &c)
{
	if (c.as_nobody && set_ids(NOBODY))
		return 200;
	const char *name = c.name;
	if (!name) {
		umemset(long_name, 'n', sizeof(long_name));
		long_name[c.len] = 0;
		name = long_name;
	}
	struct mq_attr attr = {0, c.maxmsg, c.msgsize, 0, {}};
	long fd = mq_open(name, O_RDWR | O_CREAT | O_EXCL, 0600, c.maxmsg || c.msgsize ? &attr : nullptr);
	if (fd >= 0) {
		struct mq_attr got;
		sc(__NR_mq_getsetattr, fd, 0, (long)&got);
		sc(__NR_close, fd);
		mq_unlink(name);
		if (c.maxmsg && (got.mq_maxmsg != c.maxmsg || got.mq_msgsize != c.msgsize))
			return 201;
		return 0;
	}
	return (int)-fd;
}
int mq_open_row_child(void *p) { return mq_open_row(*(const mq_open_case *)p); }

// Another process may not take a registration, nor remove one it does not
// own; once the parent's has fired, it may register.
int notify_other_child(void *p)
{
	long fd = *(long *)p;
	struct sigevent ev;
	umemset(&ev, 0, sizeof(ev));
	ev.sigev_notify = SIGEV_NONE;
	if (mq_notify(fd, &ev) != -EBUSY)
		return 1;
	if (mq_notify(fd, nullptr) != 0)
		return 2;
	return 0;
}
int notify_after_child(void *p)
{
	long fd = *(long *)p;
	struct sigevent ev;
	umemset(&ev, 0, sizeof(ev));
	ev.sigev_notify = SIGEV_NONE;
	if (mq_notify(fd, &ev) != 0)
		return 1;
	return 0; // its exit drops it
}

void test_mq_rules()
{
	group("POSIX queues: attributes, names, notification, timed calls");
	for (const auto &c : mq_opens) {
		int st = run_child(mq_open_row_child, (void *)&c);
		long got = WIFEXITED(st) ? -WEXITSTATUS(st) : -999;
		if (got != c.result)
			uprintf("  %s: %ld\n", c.what, got);
		CHECK_EQ(got, c.result);
	}
	struct mq_attr attr = {0, 2, 16, 0, {}};
	long fd = mq_open("note", O_RDWR | O_CREAT, 0600, &attr);
	CHECK(fd >= 0);
	CHECK_EQ(mq_open("note", O_RDWR | O_CREAT | O_EXCL, 0600, &attr), -EEXIST);
	u64 set = 1ULL << (SIGUSR1_ - 1);
	sc(__NR_rt_sigprocmask, 0, (long)&set, 0, 8);
	struct sigevent ev;
	umemset(&ev, 0, sizeof(ev));
	ev.sigev_notify = SIGEV_SIGNAL;
	ev.sigev_signo = SIGUSR1_;
	CHECK_EQ(mq_notify(fd, &ev), 0);
	CHECK_EQ(mq_notify(fd, &ev), -EBUSY);
	int st = run_child(notify_other_child, &fd);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0);
	CHECK_EQ(mq_notify(fd, &ev), -EBUSY); // still the parent's
	ev.sigev_signo = 65;
	CHECK_EQ(mq_notify(fd, &ev), -EINVAL);
	ev.sigev_signo = SIGUSR1_;
	// The first message into the empty queue fires it, once, and removes it.
	CHECK_EQ(mq_send(fd, "a", 1, 3), 0);
	struct siginfo si;
	CHECK_EQ(take_signal(set, &si, 2), SIGUSR1_);
	CHECK_EQ(mq_receive(fd, (char *)long_name, 16, nullptr), 1);
	CHECK_EQ(mq_send(fd, "b", 1, 3), 0);
	CHECK_EQ(take_signal(set, &si, 0), 0);
	st = run_child(notify_after_child, &fd);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0);
	CHECK_EQ(mq_notify(fd, &ev), 0); // the child's went with its exit
	CHECK_EQ(mq_notify(fd, nullptr), 0);
	// Timed calls: full and empty wait until the time, a bad time is
	// refused only when the call would wait.
	CHECK_EQ(mq_send(fd, "c", 1, 9), 0);
	struct timespec t = in_ms(30);
	CHECK_EQ(mq_send(fd, "d", 1, 1, &t), -ETIMEDOUT);
	struct timespec bad = {0, 1000000000L};
	CHECK_EQ(mq_send(fd, "d", 1, 1, &bad), -EINVAL);
	unsigned prio = 0;
	CHECK_EQ(mq_receive(fd, (char *)long_name, 16, &prio, &bad), 1);
	CHECK_EQ(prio, 9);
	CHECK_EQ(long_name[0], 'c');
	CHECK_EQ(mq_receive(fd, (char *)long_name, 16, &prio, &bad), 1);
	CHECK_EQ(long_name[0], 'b');
	t = in_ms(30);
	CHECK_EQ(mq_receive(fd, (char *)long_name, 16, &prio, &t), -ETIMEDOUT);
	CHECK_EQ(mq_receive(fd, (char *)long_name, 16, &prio, &bad), -EINVAL);
	sc(__NR_close, fd);
	CHECK_EQ(mq_unlink("note"), 0);
	CHECK_EQ(mq_unlink("note"), -ENOENT);
}

// ---- keys against the model -------------------------------------------------------------

constexpr long SESSION = KEY_SPEC_SESSION_KEYRING;
constexpr int RINGS = 4, KEYS = 6;
struct key_model {
	long ring[RINGS];
	long key[KEYS];
	bool revoked[KEYS];
	u32 seed[KEYS], len[KEYS];
	bool link[RINGS][RINGS + KEYS]; // ring r holds ring j (j < RINGS) or key j - RINGS
};
key_model km;

// Whether ring `to` is reachable from ring `from` through the links.
bool reaches(int from, int to)
{
	if (from == to)
		return true;
	for (int j = 0; j < RINGS; j++)
		if (km.link[from][j] && reaches(j, to))
			return true;
	return false;
}
// Whether key k is reachable from ring r, and so found by a search there.
bool holds(int r, int k)
{
	if (km.link[r][RINGS + k])
		return true;
	for (int j = 0; j < RINGS; j++)
		if (km.link[r][j] && j != r && holds(j, k))
			return true;
	return false;
}

// Whether key k is linked anywhere. A key no ring holds is destroyed once
// the last ring's old list is let go, after a grace period: until then it
// may still answer.
bool alive(int k)
{
	for (int r = 0; r < RINGS; r++)
		if (km.link[r][RINGS + k])
			return true;
	return false;
}
void expect_key(const char *what, long got, long want, int k, long a = 0)
{
	if (!alive(k) && got == -ENOKEY)
		want = got;
	expect(what, got, want, k, a);
}

u8 kbuf_[PAGE + 64];
char desc_[16];
const char *key_desc(int k)
{
	umemcpy(desc_, "ipcfuzz-k0", 11);
	desc_[9] = (char)('0' + k);
	return desc_;
}

void key_fuzz(rng &r, int steps)
{
	umemset(&km, 0, sizeof(km));
	for (int k = 0; k < RINGS; k++) {
		char d[] = "ipcfuzz-r0";
		d[9] = (char)('0' + k);
		km.ring[k] = add_key("keyring", d, nullptr, 0, SESSION);
		expect("add_key keyring", km.ring[k] > 0, 1, km.ring[k]);
	}
	for (int k = 0; k < KEYS; k++) {
		int rr = (int)r.below(RINGS);
		km.seed[k] = r.next();
		km.len[k] = 1 + r.below(200);
		for (u32 b = 0; b < km.len[k]; b++)
			kbuf_[b] = fill_byte(km.seed[k], b);
		km.key[k] = add_key("user", key_desc(k), kbuf_, km.len[k], km.ring[rr]);
		expect("add_key user", km.key[k] > 0, 1, km.key[k]);
		km.link[rr][RINGS + k] = true;
	}
	for (int step = 0; step < steps; step++) {
		int rr = (int)r.below(RINGS), k = (int)r.below(KEYS);
		switch (r.below(7)) {
		case 0: { // link a ring into a ring: cycles refused
			int j = (int)r.below(RINGS);
			long want = reaches(j, rr) ? -EDEADLK : 0;
			expect("link a ring", keyctl(KEYCTL_LINK, km.ring[j], km.ring[rr]), want, j, rr);
			if (want == 0)
				km.link[rr][j] = true;
			break;
		}
		case 1: { // link or unlink a key or a ring
			int j = (int)r.below(RINGS + KEYS);
			long id = j < RINGS ? km.ring[j] : km.key[j - RINGS];
			if (r.below(2)) {
				long want = km.link[rr][j] ? 0 : -ENOENT;
				long got = keyctl(KEYCTL_UNLINK, id, km.ring[rr]);
				if (j >= RINGS)
					expect_key("unlink a key", got, want, j - RINGS, rr);
				else
					expect("unlink a ring", got, want, j, rr);
				km.link[rr][j] = false;
			} else if (j >= RINGS) {
				long want = km.revoked[j - RINGS] ? -EKEYREVOKED : 0;
				long got = keyctl(KEYCTL_LINK, id, km.ring[rr]);
				expect_key("link a key", got, want, j - RINGS, rr);
				if (got == 0)
					km.link[rr][j] = true;
			}
			break;
		}
		case 2: { // read
			long size = r.one_in(4) ? r.below(km.len[k]) : PAGE;
			umemset(kbuf_, 0xee, sizeof(kbuf_));
			long want = km.revoked[k] ? -EKEYREVOKED : (long)km.len[k];
			long got = keyctl(KEYCTL_READ, km.key[k], (long)kbuf_, size);
			expect_key("read", got, want, k, size);
			if (got > 0) {
				long n = got < size ? got : size;
				for (long b = 0; b < n; b++)
					if (kbuf_[b] != fill_byte(km.seed[k], (u32)b)) {
						fault("read: the wrong payload", k, b);
						break;
					}
				if (kbuf_[n] != 0xee)
					fault("read wrote past the buffer", k, size);
			}
			break;
		}
		case 3: { // search from a ring
			// A search passes revoked keys by.
			long want = !holds(rr, k) || km.revoked[k] ? -ENOKEY : km.key[k];
			expect("search", keyctl(KEYCTL_SEARCH, km.ring[rr], (long)"user", (long)key_desc(k), 0), want,
			       rr, k);
			break;
		}
		case 4: { // update, sizes 0 to past a page
			u32 len = r.one_in(8) ? PAGE + 1 : r.one_in(8) ? 0 : 1 + r.below(300);
			u32 seed = r.next();
			for (u32 b = 0; b < len && b < sizeof(kbuf_); b++)
				kbuf_[b] = fill_byte(seed, b);
			long want = len > PAGE ? -EINVAL : km.revoked[k] ? -EKEYREVOKED : len == 0 ? -EINVAL : 0;
			long got = keyctl(KEYCTL_UPDATE, km.key[k], (long)kbuf_, len);
			expect_key("update", got, want, k, len);
			if (got == 0) {
				km.len[k] = len;
				km.seed[k] = seed;
			}
			break;
		}
		case 5: // revoke, now and then
			if (r.one_in(6)) {
				long want = km.revoked[k] ? -EKEYREVOKED : 0;
				long got = keyctl(KEYCTL_REVOKE, km.key[k]);
				expect_key("revoke", got, want, k);
				km.revoked[k] |= got == 0;
			}
			break;
		default: { // describe at a length that may cut it
			long n = keyctl(KEYCTL_DESCRIBE, km.key[k], 0, 0);
			if (km.revoked[k])
				expect_key("describe a revoked key", n, -EKEYREVOKED, k);
			else if (n != -ENOKEY || alive(k))
				expect("describe", n > 0, 1, k, n);
			long size = r.below(80);
			umemset(kbuf_, 0xee, 100);
			long got = keyctl(KEYCTL_DESCRIBE, km.key[k], (long)kbuf_, size);
			expect_key("describe cut", got, n, k, size);
			if (n > 0 && size < n && kbuf_[size] != 0xee)
				fault("describe wrote past the buffer", k, size);
		}
		}
	}
	// Everything goes: the rings unlinked from the session and cleared.
	for (int k = 0; k < RINGS; k++) {
		expect("clear", keyctl(KEYCTL_CLEAR, km.ring[k]), 0, k);
		expect("unlink a ring from the session", keyctl(KEYCTL_UNLINK, km.ring[k], SESSION), 0, k);
	}
	for (int k = 0; k < KEYS; k++)
		expect("search of a key unlinked", keyctl(KEYCTL_SEARCH, SESSION, (long)"user", (long)key_desc(k), 0),
		       -ENOKEY, k);
}

char long_desc[PAGE + 16];

struct add_key_case {
	const char *what;
	const char *type;
	int desc; // 0: "kdesc", 1: "", 2: a page of text, 3: 4000 characters
	long len;
	long ring;
	long result; // 1: a key made
};
constexpr add_key_case add_keys[] = {
	{"a user key", "user", 0, 5, SESSION, 1},
	{"a keyring", "keyring", 0, 0, SESSION, 1},
	{"a keyring with a payload", "keyring", 0, 5, SESSION, -EINVAL},
	{"an unknown type", "nosuchtype", 0, 5, SESSION, -ENODEV},
	{"an empty type", "", 0, 5, SESSION, -EINVAL},
	{"an internal type", ".request_key_auth", 0, 5, SESSION, -EPERM},
	{"a type of 32 characters", "uuuuuuuuuuuuuuuuuuuuuuuuuuuuuuuu", 0, 5, SESSION, -EINVAL},
	{"an empty description", "user", 1, 5, SESSION, -EINVAL},
	{"a description past a page", "user", 2, 5, SESSION, -EINVAL},
	{"a long description", "user", 3, 5, SESSION, 1},
	{"no payload", "user", 0, 0, SESSION, -EINVAL},
	{"a payload within the quota", "user", 0, 4000, SESSION, 1},
	{"the largest payload, past the quota", "user", 0, 32767, SESSION, -EDQUOT},
	{"past the largest payload", "user", 0, 32768, SESSION, -EINVAL},
	{"a ring that is not there", "user", 0, 5, 0x7ffffff0, -ENOKEY},
	{"a ring that is a key", "user", 0, 5, -100, -ENOTDIR},
};

u8 big_payload[32768];

void test_keys_rules()
{
	group("keys: what add_key refuses, every command, cycles and depth, expiry, sessions");
	long plain = add_key("user", "ipcfuzz-plain", "x", 1, SESSION);
	CHECK(plain > 0);
	for (const auto &c : add_keys) {
		const char *desc = c.desc == 0 ? "kdesc" : c.desc == 1 ? "" : long_desc;
		umemset(long_desc, 'd', sizeof(long_desc));
		long_desc[c.desc == 2 ? PAGE + 8 : 4000] = 0;
		long got = add_key(c.type, desc, c.len ? big_payload : nullptr, c.len, c.ring == -100 ? plain : c.ring);
		bool ok = c.result == 1 ? got > 0 : got == c.result;
		if (!ok)
			uprintf("  %s: %ld\n", c.what, got);
		CHECK(ok);
		if (got > 0)
			CHECK_EQ(keyctl(KEYCTL_UNLINK, got, SESSION), 0);
	}
	// Every command on a key that is not there, and commands past the last.
	struct {
		long cmd, a, b, c, d, result;
	} const commands[] = {
		{KEYCTL_GET_KEYRING_ID, 0x7ffffff0, 0, 0, 0, -ENOKEY},
		{KEYCTL_UPDATE, 0x7ffffff0, (long)"x", 1, 0, -ENOKEY},
		{KEYCTL_REVOKE, 0x7ffffff0, 0, 0, 0, -ENOKEY},
		{KEYCTL_CHOWN, 0x7ffffff0, 0, 0, 0, -ENOKEY},
		{KEYCTL_SETPERM, 0x7ffffff0, KEY_POS_ALL, 0, 0, -ENOKEY},
		{KEYCTL_SETPERM, plain, (long)0xc0000000UL, 0, 0, -EINVAL},
		{KEYCTL_DESCRIBE, 0x7ffffff0, 0, 0, 0, -ENOKEY},
		{KEYCTL_CLEAR, 0x7ffffff0, 0, 0, 0, -ENOKEY},
		{KEYCTL_CLEAR, plain, 0, 0, 0, -ENOTDIR},
		{KEYCTL_LINK, 0x7ffffff0, SESSION, 0, 0, -ENOKEY},
		{KEYCTL_LINK, SESSION, plain, 0, 0, -ENOTDIR},
		{KEYCTL_UNLINK, 0x7ffffff0, SESSION, 0, 0, -ENOKEY},
		{KEYCTL_SEARCH, 0x7ffffff0, (long)"user", (long)"a", 0, -ENOKEY},
		{KEYCTL_SEARCH, SESSION, (long)"nosuchtype", (long)"a", 0, -ENOKEY},
		{KEYCTL_READ, 0x7ffffff0, 0, 0, 0, -ENOKEY},
		{KEYCTL_INSTANTIATE, plain, (long)"x", 1, 0, -EPERM},
		{KEYCTL_INSTANTIATE, plain, (long)"x", 32768, 0, -EINVAL},
		{KEYCTL_NEGATE, plain, 10, 0, 0, -EPERM},
		{KEYCTL_SET_REQKEY_KEYRING, 99, 0, 0, 0, -EINVAL},
		{KEYCTL_SET_TIMEOUT, 0x7ffffff0, 10, 0, 0, -ENOKEY},
		{KEYCTL_ASSUME_AUTHORITY, -1, 0, 0, 0, -EINVAL},
		{KEYCTL_ASSUME_AUTHORITY, plain, 0, 0, 0, -ENOKEY},
		{KEYCTL_ASSUME_AUTHORITY, 0x7ffffff0, 0, 0, 0, -ENOKEY},
		{KEYCTL_ASSUME_AUTHORITY + 1, 0, 0, 0, 0, -EOPNOTSUPP},
		{1000, 0, 0, 0, 0, -EOPNOTSUPP},
		{-1, 0, 0, 0, 0, -EOPNOTSUPP},
	};
	for (const auto &c : commands) {
		long got = keyctl(c.cmd, c.a, c.b, c.c, c.d);
		if (got != c.result)
			uprintf("  keyctl %ld: %ld, not %ld\n", c.cmd, got, c.result);
		CHECK_EQ(got, c.result);
	}
	CHECK_EQ(request_key("nosuchtype", "a", nullptr, 0), -ENOKEY);
	CHECK_EQ(request_key("user", "ipcfuzz-absent", nullptr, 0), -ENOKEY);
	CHECK_EQ(request_key("user", "ipcfuzz-plain", nullptr, 0), plain);
	// Nested deeper than a search goes: the link that would make it so is
	// refused. The chain is built from the bottom.
	long chain[9];
	for (int k = 0; k < 9; k++) {
		char d[] = "ipcfuzz-c0";
		d[9] = (char)('0' + k);
		chain[k] = add_key("keyring", d, nullptr, 0, SESSION);
		CHECK(chain[k] > 0);
	}
	for (int k = 7; k >= 1; k--)
		CHECK_EQ(keyctl(KEYCTL_LINK, chain[k + 1], chain[k]), 0);
	CHECK_EQ(keyctl(KEYCTL_LINK, chain[1], chain[0]), -ELOOP);
	CHECK_EQ(keyctl(KEYCTL_LINK, chain[2], chain[0]), 0);
	CHECK_EQ(keyctl(KEYCTL_LINK, chain[1], chain[1]), -EDEADLK);
	CHECK_EQ(keyctl(KEYCTL_LINK, chain[1], chain[8]), -EDEADLK);
	CHECK_EQ(keyctl(KEYCTL_LINK, plain, chain[8]), 0);
	CHECK_EQ(keyctl(KEYCTL_SEARCH, chain[3], (long)"user", (long)"ipcfuzz-plain", 0), plain);
	// A keyring reads as its serials, cut at the length given.
	long second = add_key("user", "ipcfuzz-second", "v", 1, chain[8]);
	CHECK(second > 0);
	umemset(kbuf_, 0xee, 16);
	CHECK_EQ(keyctl(KEYCTL_READ, chain[8], (long)kbuf_, 6), 8);
	CHECK_EQ(*(long *)kbuf_, plain);
	CHECK_EQ(*(u16 *)(kbuf_ + 4), second & 0xffff);
	CHECK_EQ(kbuf_[6], 0xee);
	CHECK_EQ(keyctl(KEYCTL_UNLINK, second, chain[8]), 0);
	// A revoked keyring is not searched from, nor through.
	CHECK_EQ(keyctl(KEYCTL_REVOKE, chain[5]), 0);
	CHECK_EQ(keyctl(KEYCTL_SEARCH, chain[3], (long)"user", (long)"ipcfuzz-plain", 0), -ENOKEY);
	CHECK_EQ(keyctl(KEYCTL_SEARCH, chain[5], (long)"user", (long)"ipcfuzz-plain", 0), -EKEYREVOKED);
	CHECK_EQ(keyctl(KEYCTL_LINK, plain, chain[5]), -EKEYREVOKED);
	for (long c : chain)
		CHECK_EQ(keyctl(KEYCTL_UNLINK, c, SESSION), 0);
	// Expired: a read says so; a search passes it by.
	CHECK_EQ(keyctl(KEYCTL_SET_TIMEOUT, plain, 1), 0);
	usleep_ms(2100);
	CHECK_EQ(keyctl(KEYCTL_READ, plain, (long)kbuf_, 16), -EKEYEXPIRED);
	CHECK_EQ(keyctl(KEYCTL_SEARCH, SESSION, (long)"user", (long)"ipcfuzz-plain", 0), -ENOKEY);
	CHECK_EQ(keyctl(KEYCTL_UNLINK, plain, SESSION), 0);
	// Sessions: a name joined twice is one keyring; another name, or none,
	// replaces it; a forked child starts in its parent's and may leave it
	// without moving its parent.
	long s = sc(__NR_keyctl, KEYCTL_GET_KEYRING_ID, SESSION, 0);
	long a = keyctl(KEYCTL_JOIN_SESSION_KEYRING, (long)"ipcfuzz-sa");
	CHECK(a > 0 && a != s);
	CHECK_EQ(keyctl(KEYCTL_GET_KEYRING_ID, SESSION, 0), a);
	CHECK_EQ(keyctl(KEYCTL_JOIN_SESSION_KEYRING, (long)"ipcfuzz-sa"), a);
	long b = keyctl(KEYCTL_JOIN_SESSION_KEYRING, (long)"ipcfuzz-sb");
	CHECK(b > 0 && b != a);
	long c = keyctl(KEYCTL_JOIN_SESSION_KEYRING, 0);
	CHECK(c > 0 && c != a && c != b);
	CHECK_EQ(keyctl(KEYCTL_GET_KEYRING_ID, SESSION, 0), c);
	long pid = ufork();
	if (pid == 0) {
		int bad = keyctl(KEYCTL_GET_KEYRING_ID, SESSION, 0) != c;
		long mine = keyctl(KEYCTL_JOIN_SESSION_KEYRING, (long)"ipcfuzz-sc");
		bad |= (mine <= 0 || mine == c || keyctl(KEYCTL_GET_KEYRING_ID, SESSION, 0) != mine) << 1;
		uexit(bad);
	}
	int st = 0;
	uwait(pid, &st);
	CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 0);
	CHECK_EQ(keyctl(KEYCTL_GET_KEYRING_ID, SESSION, 0), c);
}

// As nobody: the permission mask holds, chown is refused, and the quota
// stops the keys and bytes past it; what is given back may be used again.
int keys_nobody_child(void *)
{
	if (set_ids(NOBODY))
		return 1;
	if (keyctl(KEYCTL_JOIN_SESSION_KEYRING, 0) <= 0)
		return 2;
	int bad = 0;
	long k = add_key("user", "ipcfuzz-mine", "secret", 6, SESSION);
	if (k <= 0)
		return 3;
	// Not searchable, so not possessed: only the owner's bits count.
	if (keyctl(KEYCTL_SETPERM, k, KEY_POS_VIEW | KEY_USR_VIEW | KEY_USR_SETATTR) != 0)
		bad |= 4;
	if (keyctl(KEYCTL_READ, k, (long)kbuf_, 16) != -EACCES)
		bad |= 8;
	if (keyctl(KEYCTL_UPDATE, k, (long)"x", 1) != -EACCES)
		bad |= 16;
	if (keyctl(KEYCTL_DESCRIBE, k, 0, 0) <= 0)
		bad |= 32;
	if (keyctl(KEYCTL_CHOWN, k, 0, -1) != -EACCES)
		bad |= 64;
	if (keyctl(KEYCTL_SETPERM, k, KEY_POS_ALL) != 0 || keyctl(KEYCTL_READ, k, (long)kbuf_, 16) != 6)
		bad |= 128;
	// Bytes past the quota, then keys past it.
	if (add_key("user", "ipcfuzz-big", big_payload, 20000, SESSION) != -EDQUOT)
		bad |= 256;
	long ring = add_key("keyring", "ipcfuzz-quota", nullptr, 0, SESSION);
	int made = 0;
	long last = 0;
	for (int n = 0; n < 200; n++) {
		char d[] = "q000";
		d[1] = (char)('0' + n / 100);
		d[2] = (char)('0' + n / 10 % 10);
		d[3] = (char)('0' + n % 10);
		last = add_key("user", d, "v", 1, ring);
		if (last <= 0)
			break;
		made++;
	}
	if (last != -EDQUOT || made < 50 || made >= 100)
		bad |= 512;
	// Given back: the keys' quota comes back once they are gone.
	if (keyctl(KEYCTL_CLEAR, ring) != 0)
		bad |= 1024;
	long again = -1;
	for (int tries = 0; tries < 50 && again <= 0; tries++) {
		again = add_key("user", "q-again", "v", 1, ring);
		if (again <= 0)
			usleep_ms(20);
	}
	if (again <= 0)
		bad |= 2048;
	keyctl(KEYCTL_CLEAR, ring);
	keyctl(KEYCTL_UNLINK, ring, SESSION);
	keyctl(KEYCTL_UNLINK, k, SESSION);
	return bad;
}

void test_keys_nobody()
{
	group("keys as nobody: permissions and quota");
	int st = run_child(keys_nobody_child, nullptr);
	CHECK(WIFEXITED(st));
	CHECK_EQ(WEXITSTATUS(st), 0);
}

// ---- what the run leaves --------------------------------------------------------------

// Lines of a /proc file past its header (or all, for /proc/keys).
long lines_of(const char *path, bool header)
{
	static char text[65536];
	long n = uslurp(path, text, sizeof(text));
	if (n < 0)
		return n;
	long lines = 0;
	for (long k = 0; k < n; k++)
		lines += text[k] == '\n';
	return header ? lines - 1 : lines;
}

long slab_bytes() { return uslab_bytes(PROC "/slabinfo"); }
long free_kb()
{
	static char text[4096];
	if (uslurp(PROC "/meminfo", text, sizeof(text)) <= 0)
		return -1;
	return unumber_after(text, "MemFree:");
}

struct census {
	long msg, sem, shm, keys, slab, free;
};
census count()
{
	return {lines_of(PROC "/sysvipc/msg", true), lines_of(PROC "/sysvipc/sem", true),
		lines_of(PROC "/sysvipc/shm", true), lines_of(PROC "/keys", false), slab_bytes(), free_kb()};
}

constexpr u32 seeds[] = {0x9e3779b9, 0x00000001, 0x2545f491, 0xdeadbeef};

void run_all(u32 seed)
{
	rng r = {seed};
	msg_fuzz(r, 8000);
	sem_fuzz(r.next());
	mq_fuzz(r, 6000);
	key_fuzz(r, 4000);
}

int nobody_run(void *)
{
	if (set_ids(NOBODY))
		return 1;
	if (keyctl(KEYCTL_JOIN_SESSION_KEYRING, 0) <= 0)
		return 2;
	run_all(0x600dd00d);
	return faults ? 3 : 0;
}

void test_fuzz()
{
	group("the calls against the model, by seed, as root and as nobody");
	// One warm run first: caches and tables the first use sets up stay.
	run_all(0x1234567);
	usleep_ms(200); // keys unlinked are destroyed on a work queue
	census before = count();
	CHECK(before.msg >= 0 && before.sem >= 0 && before.shm >= 0 && before.keys > 0 && before.slab > 0);
	for (u32 s : seeds)
		run_all(s);
	int st = run_child(nobody_run, nullptr);
	CHECK(WIFEXITED(st));
	CHECK_EQ(WEXITSTATUS(st), 0);
	uprintf("ipcfuzz: %lu calls made, %lu faults\n", calls, faults);
	CHECK_EQ(faults, 0);
	// Keys go on a work queue; give it a moment.
	census after = count();
	for (int tries = 0; tries < 50 && after.keys != before.keys; tries++) {
		usleep_ms(20);
		after = count();
	}
	uprintf("ipcfuzz: slab bytes %ld then %ld, free %ld then %ld kB, keys %ld then %ld\n", before.slab,
		after.slab, before.free, after.free, before.keys, after.keys);
	CHECK_EQ(after.msg, before.msg);
	CHECK_EQ(after.sem, before.sem);
	CHECK_EQ(after.shm, before.shm);
	CHECK_EQ(after.keys, before.keys);
	CHECK(after.slab - before.slab <= 64 * 1024);
	CHECK(before.free - after.free <= 256);
}

} // namespace

int test_main(int argc, char **argv)
{
	if (argc == 4 && umemcmp(argv[1], "shmexec", 8) == 0)
		uexit(after_exec(parse(argv[2]), parse(argv[3])));
	long r = sc(__NR_mkdir, (long)PROC, 0555);
	CHECK(r == 0 || r == -EEXIST);
	CHECK_EQ(sc(__NR_mount, (long)"proc", (long)PROC, (long)"proc", 0, 0), 0);
	report = (sem_report *)sc(__NR_mmap2, 0, PAGE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	CHECK(is_addr((long)report));
	// The run starts in a session of its own.
	CHECK(keyctl(KEYCTL_JOIN_SESSION_KEYRING, (long)"ipcfuzz") > 0);
	census start = count();
	test_msg_blocking();
	{
		group("message queues: capacity as nobody");
		int st = run_child(qbytes_child, nullptr);
		CHECK(WIFEXITED(st));
		CHECK_EQ(WEXITSTATUS(st), 0);
	}
	test_sem_waiters();
	test_shm();
	test_mq_rules();
	test_keys_rules();
	test_keys_nobody();
	test_fuzz();
	census end = count();
	CHECK_EQ(end.msg, start.msg);
	CHECK_EQ(end.sem, start.sem);
	CHECK_EQ(end.shm, start.shm);
	uprintf("ipcfuzz: %lu calls made in all\n", calls);
	return 0;
}
