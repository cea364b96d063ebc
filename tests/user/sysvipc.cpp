// System V IPC from user mode through the ipc multiplexer: the creation
// rules by key, stale and bad identifiers, message queues (selection,
// capacity, hand-over to waiting receivers, removal under waiters, both
// control layouts), semaphore sets (all-or-nothing arrays, limits, timeouts,
// undo at exit with its clamping, removal under sleepers, large sets) and
// shared memory (attach rules, detach, removal while attached as the
// listing shows it, locking), with the /proc/sysvipc listings.
#include "runtime/ulib.h"
#include <kavix/msg.h>
#include <kavix/sem.h>
#include <kavix/shm.h>
#include <kavix/time.h>
#include <kavix/mman.h>

namespace {

constexpr long PAGE = 4096;
constexpr long BAD_PTR = 0xc0001000L;
constexpr long V1 = 1L << 16; // the call word's layout version
#define PROC "/sv_proc"

long ipc(long call, long first, long second = 0, long third = 0, const void *ptr = nullptr, long fifth = 0)
{
	return sc(__NR_ipc, call, first, second, third, (long)ptr, fifth);
}

long msgget(key_t key, int flg) { return ipc(MSGGET, key, flg); }
long msgsnd(long id, const void *buf, long size, int flg) { return ipc(MSGSND, id, size, flg, buf); }
long msgrcv(long id, void *buf, long size, long type, int flg) { return ipc(MSGRCV | V1, id, size, flg, buf, type); }
long msgctl(long id, int cmd, void *buf) { return ipc(MSGCTL, id, cmd, 0, buf); }
long semget(key_t key, int n, int flg) { return ipc(SEMGET, key, n, flg); }
long semop(long id, const struct sembuf *sops, long n) { return ipc(SEMOP, id, n, 0, sops); }
long semtimedop(long id, const struct sembuf *sops, long n, const struct timespec *ts)
{
	return ipc(SEMTIMEDOP, id, n, 0, sops, (long)ts);
}
long semctl(long id, int num, int cmd, long arg = 0) { return ipc(SEMCTL, id, num, cmd, &arg); }
long shmget(key_t key, long size, int flg) { return ipc(SHMGET, key, size, flg); }
// The address, or the error.
long shmat(long id, long addr, int flg)
{
	unsigned long raddr = 0;
	long err = ipc(SHMAT, id, flg, (long)&raddr, (const void *)addr);
	return err ? err : (long)raddr;
}
long shmdt(long addr) { return ipc(SHMDT, 0, 0, 0, (const void *)addr); }
long shmctl(long id, int cmd, void *buf) { return ipc(SHMCTL, id, cmd, 0, buf); }

struct msg64 {
	long mtype;
	char mtext[64];
};

long send(long id, long type, const char *text, int flg = IPC_NOWAIT)
{
	struct msg64 m;
	m.mtype = type;
	long n = (long)ustrlen(text);
	umemcpy(m.mtext, text, (unsigned long)n);
	return msgsnd(id, &m, n, flg);
}

// The type received (its text in out), or the error.
long recv(long id, long type, int flg, char *out = nullptr, long size = 64)
{
	struct msg64 m;
	umemset(&m, 0, sizeof(m));
	long n = msgrcv(id, &m, size, type, flg);
	if (n < 0)
		return n;
	if (out) {
		umemcpy(out, m.mtext, (unsigned long)n);
		out[n] = 0;
	}
	return m.mtype;
}

bool streq(const char *a, const char *b)
{
	while (*a && *a == *b)
		a++, b++;
	return *a == *b;
}

long set_ids(long uid) { return sc(__NR_setresuid32, uid, uid, uid); }

// ---- creation by key -------------------------------------------------------------------

// The get call of each kind, with the size or count as its third argument.
long get_kind(int kind, key_t key, int flg, long n)
{
	switch (kind) {
	case 0:
		return msgget(key, flg);
	case 1:
		return semget(key, (int)n, flg);
	default:
		return shmget(key, n, flg);
	}
}

long rm_kind(int kind, long id)
{
	switch (kind) {
	case 0:
		return msgctl(id, IPC_RMID, nullptr);
	case 1:
		return semctl(id, 0, IPC_RMID);
	default:
		return shmctl(id, IPC_RMID, nullptr);
	}
}

int denied_child(void *arg)
{
	const long *a = (const long *)arg; // kind, key
	if (set_ids(1000))
		return 10;
	// Asking for read access to a 0600 object of another user.
	long r = get_kind((int)a[0], (key_t)a[1], 0400, 1);
	return r == -EACCES ? 0 : 20;
}

void test_ipcget(void)
{
	group("ipcget rules");
	for (int kind = 0; kind < 3; kind++) {
		const key_t key = 0x5e1f00 + kind;
		long a = get_kind(kind, IPC_PRIVATE, 0600, 2);
		long b = get_kind(kind, IPC_PRIVATE, 0600, 2);
		CHECK(a >= 0 && b >= 0 && a != b); // key 0 always makes a new one
		CHECK_EQ(get_kind(kind, key, 0600, 2), -ENOENT);
		long id = get_kind(kind, key, IPC_CREAT | 0600, 2);
		CHECK(id >= 0);
		CHECK_EQ(get_kind(kind, key, IPC_CREAT | 0600, 2), id);
		CHECK_EQ(get_kind(kind, key, 0, 1), id);
		CHECK_EQ(get_kind(kind, key, IPC_EXCL | 0600, 2), id); // IPC_EXCL alone: no effect
		CHECK_EQ(get_kind(kind, key, IPC_CREAT | IPC_EXCL | 0600, 2), -EEXIST);
		if (kind > 0) // more semaphores or bytes than the object has
			CHECK_EQ(get_kind(kind, key, 0, 3), -EINVAL);
		long args[2] = {kind, key};
		int status = run_child(denied_child, args);
		CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
		CHECK_EQ(rm_kind(kind, id), 0);
		CHECK_EQ(rm_kind(kind, a), 0);
		CHECK_EQ(rm_kind(kind, b), 0);
	}
	CHECK_EQ(semget(IPC_PRIVATE, -1, 0600), -EINVAL);
	CHECK_EQ(semget(IPC_PRIVATE, 251, 0600), -EINVAL); // above semmsl
	CHECK_EQ(semget(IPC_PRIVATE, 0, 0600), -EINVAL);
	CHECK_EQ(shmget(IPC_PRIVATE, 0, 0600), -EINVAL);
	CHECK_EQ(shmget(IPC_PRIVATE, (long)SHMMAX + 1, 0600), -EINVAL);
}

// A removed object's identifier names its slot with an old sequence.
void test_identifiers(void)
{
	group("identifiers");
	for (int kind = 0; kind < 3; kind++) {
		long old = get_kind(kind, IPC_PRIVATE, 0600, 1);
		CHECK_EQ(rm_kind(kind, old), 0);
		long fresh = get_kind(kind, IPC_PRIVATE, 0600, 1);
		CHECK_EQ(fresh % IPCMNI, old % IPCMNI);
		CHECK(fresh != old);
		CHECK_EQ(rm_kind(kind, old), -EIDRM);
		CHECK_EQ(rm_kind(kind, old + 1), -EINVAL); // an empty slot
		CHECK_EQ(rm_kind(kind, -1), -EINVAL);
		CHECK_EQ(rm_kind(kind, fresh), 0);
	}
	struct msg64 m = {1, {}};
	long old = msgget(IPC_PRIVATE, 0600);
	msgctl(old, IPC_RMID, nullptr);
	long fresh = msgget(IPC_PRIVATE, 0600);
	CHECK_EQ(msgsnd(old, &m, 1, IPC_NOWAIT), -EIDRM);
	CHECK_EQ(msgrcv(old, &m, 8, 0, IPC_NOWAIT), -EIDRM);
	msgctl(fresh, IPC_RMID, nullptr);
	// Commands outside the tables.
	long q = msgget(IPC_PRIVATE, 0600), s = semget(IPC_PRIVATE, 1, 0600), h = shmget(IPC_PRIVATE, PAGE, 0600);
	static const int bad_msg_shm[] = {4, 10, 15, 99, -1}, bad_sem[] = {4, 10, 20, 99};
	for (int cmd : bad_msg_shm) {
		CHECK_EQ(msgctl(q, cmd, &m), -EINVAL);
		CHECK_EQ(shmctl(h, cmd, &m), -EINVAL);
	}
	for (int cmd : bad_sem)
		CHECK_EQ(semctl(s, 0, cmd, (long)&m), -EINVAL);
	msgctl(q, IPC_RMID, nullptr);
	semctl(s, 0, IPC_RMID);
	shmctl(h, IPC_RMID, nullptr);
}

// ---- message queues --------------------------------------------------------------------

void test_msg_selection(void)
{
	group("message selection");
	long q = msgget(IPC_PRIVATE, 0600);
	// Types 5, 2, 3 queued in that order.
	struct {
		long type;
		int flg;
		long expect; // type received, or error
	} cases[] = {
		{-4, 0, 2},            // the lowest type not above 4
		{-1, 0, -ENOMSG},      // none of type 1
		{0, MSG_EXCEPT, 5},    // MSG_EXCEPT with 0: any, the oldest
		{3, MSG_EXCEPT, 5},    // the first of another type
		{3, 0, 3},
		{7, 0, -ENOMSG},
		{-(long)0x7fffffff - 1, 0, 2}, // the most negative bound admits every type
	};
	for (auto &c : cases) {
		send(q, 5, "five");
		send(q, 2, "two");
		send(q, 3, "three");
		CHECK_EQ(recv(q, c.type, c.flg | IPC_NOWAIT), c.expect);
		while (recv(q, 0, IPC_NOWAIT) > 0)
			;
	}
	// Texts longer than the buffer: -E2BIG and kept, or cut with MSG_NOERROR.
	send(q, 1, "abcdefgh");
	char out[80];
	CHECK_EQ(recv(q, 0, IPC_NOWAIT, out, 4), -E2BIG);
	struct msg64 m;
	CHECK_EQ(msgrcv(q, &m, 3, 0, IPC_NOWAIT | MSG_NOERROR), 3);
	CHECK(!umemcmp(m.mtext, "abc", 3));
	CHECK_EQ(recv(q, 0, IPC_NOWAIT), -ENOMSG); // the rest is gone
	// Flags no receive knows (MSG_COPY among them) take nothing.
	send(q, 1, "kept");
	CHECK_EQ(msgrcv(q, &m, 8, 0, IPC_NOWAIT | 0x4000), -EINVAL);
	CHECK_EQ(msgrcv(q, &m, 8, 0, -1), -EINVAL);
	CHECK_EQ(recv(q, 0, IPC_NOWAIT, out), 1);
	CHECK(streq(out, "kept"));
	// The old call layout passes its buffer and type in a record.
	send(q, 9, "old");
	struct ipc_kludge k = {(struct msgbuf *)&m, 9};
	CHECK_EQ(ipc(MSGRCV, q, 8, IPC_NOWAIT, &k), 3);
	CHECK_EQ(m.mtype, 9);
	msgctl(q, IPC_RMID, nullptr);
}

void test_msg_limits(void)
{
	group("message limits");
	long q = msgget(IPC_PRIVATE, 0600);
	struct msg64 m = {1, {}};
	static char big[8300];
	*(long *)big = 1;
	struct {
		long id;
		const void *buf;
		long size;
		long expect;
	} sends[] = {
		{q, &m, 0, 0},           // an empty text is a message
		{q, big, 8192, 0},       // msgmax
		{q, big, 8193, -EINVAL}, // above it
		{q, &m, -1, -EINVAL},
		{-1, &m, 1, -EINVAL},
		{q, (void *)BAD_PTR, 1, -EFAULT},
	};
	for (auto &s : sends)
		CHECK_EQ(msgsnd(s.id, s.buf, s.size, IPC_NOWAIT), s.expect);
	m.mtype = 0;
	CHECK_EQ(msgsnd(q, &m, 1, IPC_NOWAIT), -EINVAL); // types start at 1
	CHECK_EQ(msgrcv(q, &m, -1, 0, IPC_NOWAIT), -EINVAL);
	CHECK_EQ(msgrcv(q, big, 8192, 0, IPC_NOWAIT), 0);
	CHECK_EQ(msgrcv(q, big, 8192, 0, IPC_NOWAIT), 8192);
	// A receive that fails to copy still takes the message.
	CHECK_EQ(send(q, 1, "x"), 0);
	CHECK_EQ(msgrcv(q, (void *)BAD_PTR, 8, 1, IPC_NOWAIT), -EFAULT);
	CHECK_EQ(recv(q, 0, IPC_NOWAIT), -ENOMSG);
	// A queue holds no more messages than qbytes, even empty ones.
	struct msqid64_ds ds;
	CHECK_EQ(msgctl(q, IPC_STAT | IPC_64, &ds), 0);
	CHECK_EQ(ds.msg_qbytes, 16384);
	CHECK_EQ(ds.msg_qnum, 0);
	ds.msg_qbytes = 2;
	CHECK_EQ(msgctl(q, IPC_SET | IPC_64, &ds), 0);
	m.mtype = 1;
	CHECK_EQ(msgsnd(q, &m, 0, IPC_NOWAIT), 0);
	CHECK_EQ(msgsnd(q, &m, 0, IPC_NOWAIT), 0);
	CHECK_EQ(msgsnd(q, &m, 0, IPC_NOWAIT), -EAGAIN);
	CHECK_EQ(msgctl(q, IPC_STAT | IPC_64, &ds), 0);
	CHECK_EQ(ds.msg_qnum, 2);
	CHECK_EQ(ds.msg_lspid, sc(__NR_getpid));
	// The old layout: 16-bit counts and their 32-bit copies.
	struct msqid_ds old;
	CHECK_EQ(msgctl(q, IPC_STAT, &old), 0);
	CHECK_EQ(old.msg_qnum, 2);
	CHECK_EQ(old.msg_lqbytes, 2);
	CHECK_EQ(old.msg_qbytes, 2);
	// Only a privileged caller raises qbytes above msgmnb.
	ds.msg_qbytes = 16385;
	CHECK_EQ(msgctl(q, IPC_SET | IPC_64, &ds), 0);
	CHECK_EQ(msgctl(q, IPC_STAT | IPC_64, (void *)BAD_PTR), -EFAULT);
	CHECK_EQ(msgctl(q, IPC_STAT | IPC_64, nullptr), -EFAULT);
	CHECK_EQ(msgctl(q, IPC_SET | IPC_64, (void *)BAD_PTR), -EFAULT);
	// MSG_STAT takes a slot and gives back the identifier.
	CHECK_EQ(msgctl(q % IPCMNI, MSG_STAT | IPC_64, &ds), q);
	struct msginfo info;
	long max = msgctl(0, MSG_INFO, &info);
	CHECK(max >= q % IPCMNI);
	CHECK(info.msgpool >= 1 && info.msgmap >= 2);
	CHECK_EQ(msgctl(0, IPC_INFO, &info), max);
	CHECK_EQ(info.msgmax, 8192);
	CHECK_EQ(info.msgmni, 16);
	CHECK_EQ(info.msgpool, 256);
	msgctl(q, IPC_RMID, nullptr);
	CHECK_EQ(msgctl(q % IPCMNI, MSG_STAT | IPC_64, &ds), -EINVAL);
}

// The owner (not the creator) of the queue: within msgmnb only, and no
// longer allowed anything once it gives the queue away.
int set_qbytes_child(void *arg)
{
	long q = *(long *)arg;
	if (set_ids(1000))
		return 10;
	struct msqid64_ds ds;
	if (msgctl(q, IPC_STAT | IPC_64, &ds))
		return 11;
	ds.msg_qbytes = 16385;
	if (msgctl(q, IPC_SET | IPC_64, &ds) != -EPERM)
		return 12;
	ds.msg_qbytes = 100;
	if (msgctl(q, IPC_SET | IPC_64, &ds) != 0)
		return 13;
	ds.msg_perm.uid = 2000;
	if (msgctl(q, IPC_SET | IPC_64, &ds) != 0)
		return 14;
	if (msgctl(q, IPC_SET | IPC_64, &ds) != -EPERM)
		return 15;
	return msgctl(q, IPC_RMID, nullptr) == -EPERM ? 0 : 16;
}

struct recv_arg {
	long q, type, size;
	int flg;
};

int receiver_child(void *arg)
{
	struct recv_arg *a = (struct recv_arg *)arg;
	char out[80];
	long r = recv(a->q, a->type, a->flg, out, a->size);
	if (r == 7 && !streq(out, "handed"))
		return 99;
	return (int)(r < 0 ? -r : r);
}

int full_sender_child(void *arg)
{
	long q = *(long *)arg;
	struct msg64 m = {1, {}};
	long r = msgsnd(q, &m, 10, 0);
	return (int)(r < 0 ? -r : r + 100);
}

void test_msg_waiters(void)
{
	group("message waiters");
	long q = msgget(IPC_PRIVATE, 0666);
	struct msqid64_ds ds;
	CHECK_EQ(msgctl(q, IPC_STAT | IPC_64, &ds), 0);
	ds.msg_perm.uid = 1000;
	CHECK_EQ(msgctl(q, IPC_SET | IPC_64, &ds), 0);
	int status = run_child(set_qbytes_child, &q);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK_EQ(msgctl(q, IPC_STAT | IPC_64, &ds), 0);
	CHECK_EQ(ds.msg_qbytes, 100);
	CHECK_EQ(ds.msg_perm.uid, 2000);
	CHECK_EQ(ds.msg_perm.cuid, 0);

	// A waiting receiver is handed the message; one that takes too little
	// fails with -E2BIG and the next is tried.
	struct recv_arg small = {q, 7, 2, 0}, fits = {q, 7, 64, 0};
	long p1 = spawn_child(receiver_child, &small);
	CHECK(wait_sleeping(PROC, p1));
	long p2 = spawn_child(receiver_child, &fits);
	CHECK(wait_sleeping(PROC, p2));
	CHECK_EQ(send(q, 7, "handed", 0), 0);
	CHECK_EQ(child_exit_code(p1), E2BIG);
	CHECK_EQ(child_exit_code(p2), 7);
	CHECK_EQ(msgctl(q, IPC_STAT | IPC_64, &ds), 0);
	CHECK_EQ(ds.msg_qnum, 0);
	CHECK_EQ(ds.msg_lrpid, p2);

	// A sender waits for room and goes on once a receive makes it.
	ds.msg_qbytes = 10;
	CHECK_EQ(msgctl(q, IPC_SET | IPC_64, &ds), 0);
	struct msg64 m = {1, {}};
	CHECK_EQ(msgsnd(q, &m, 10, IPC_NOWAIT), 0);
	long sender = spawn_child(full_sender_child, &q);
	CHECK(wait_sleeping(PROC, sender));
	CHECK_EQ(recv(q, 0, IPC_NOWAIT), 1);
	CHECK_EQ(child_exit_code(sender), 100);
	CHECK_EQ(msgctl(q, IPC_STAT | IPC_64, &ds), 0);
	CHECK_EQ(ds.msg_cbytes, 10);

	// Removal wakes senders and receivers with -EIDRM.
	sender = spawn_child(full_sender_child, &q);
	CHECK(wait_sleeping(PROC, sender));
	struct recv_arg none = {q, 42, 64, 0};
	long receiver = spawn_child(receiver_child, &none);
	CHECK(wait_sleeping(PROC, receiver));
	CHECK_EQ(msgctl(q, IPC_RMID, nullptr), 0);
	CHECK_EQ(child_exit_code(sender), EIDRM);
	CHECK_EQ(child_exit_code(receiver), EIDRM);
}

// ---- semaphores ------------------------------------------------------------------------

void test_sem_ops(void)
{
	group("semaphore operations");
	long s = semget(IPC_PRIVATE, 2, 0600);
	CHECK_EQ(semctl(s, 0, SETVAL, 1), 0);
	// Decrement semaphore 0 and wait for zero on 1: both hold at once.
	struct sembuf both[2] = {{0, -1, IPC_NOWAIT}, {1, 0, IPC_NOWAIT}};
	CHECK_EQ(semctl(s, 1, SETVAL, 1), 0);
	CHECK_EQ(semop(s, both, 2), -EAGAIN);
	CHECK_EQ(semctl(s, 0, GETVAL), 1); // nothing applied
	CHECK_EQ(semctl(s, 1, SETVAL, 0), 0);
	CHECK_EQ(semop(s, both, 2), 0);
	CHECK_EQ(semctl(s, 0, GETVAL), 0);
	CHECK_EQ(semctl(s, 0, GETPID), sc(__NR_getpid));
	// Values and their range.
	struct {
		int cmd, num;
		long arg, expect;
	} ctls[] = {
		{SETVAL, 0, 32767, 0},
		{SETVAL, 0, 32768, -ERANGE},
		{SETVAL, 0, -1, -ERANGE},
		{SETVAL, 2, 1, -EINVAL}, // index out of range
		{GETVAL, -1, 0, -EINVAL},
		{GETVAL, 0, 0, 32767},
		{GETNCNT, 0, 0, 0},
		{GETZCNT, 1, 0, 0},
	};
	for (auto &c : ctls)
		CHECK_EQ(semctl(s, c.num, c.cmd, c.arg), c.expect);
	struct sembuf up = {0, 1, IPC_NOWAIT};
	CHECK_EQ(semop(s, &up, 1), -ERANGE); // above 32767
	// Counts and indices of the operation array.
	static struct sembuf many[70];
	for (auto &op : many)
		op = {1, 0, 0};
	CHECK_EQ(semop(s, many, 32), 0);
	CHECK_EQ(semop(s, many, 33), -E2BIG); // above semopm
	CHECK_EQ(semop(s, many, 0), -EINVAL);
	CHECK_EQ(semop(s, many, -1), -EINVAL);
	struct sembuf far = {2, 0, 0};
	CHECK_EQ(semop(s, &far, 1), -EFBIG);
	CHECK_EQ(semop(s, (struct sembuf *)BAD_PTR, 1), -EFAULT);
	CHECK_EQ(semop(-1, &far, 1), -EINVAL);
	// Timeouts: bad ones, and one of zero on an array that would block.
	struct sembuf wait0 = {0, 0, 0};
	struct timespec bad[] = {{0, -1}, {0, 1000000000}, {-1, 0}};
	for (auto &ts : bad)
		CHECK_EQ(semtimedop(s, &wait0, 1, &ts), -EINVAL);
	struct timespec zero = {0, 0}, short_wait = {0, 20000000};
	CHECK_EQ(semtimedop(s, &wait0, 1, &zero), -EAGAIN);
	CHECK_EQ(semtimedop(s, &wait0, 1, &short_wait), -EAGAIN);
	CHECK_EQ(semtimedop(s, &wait0, 1, (struct timespec *)BAD_PTR), -EFAULT);
	// SETALL and GETALL as arrays of 16-bit values.
	unsigned short vals[2] = {3, 4}, got[2] = {0, 0};
	CHECK_EQ(semctl(s, 0, SETALL, (long)vals), 0);
	CHECK_EQ(semctl(s, 0, GETALL, (long)got), 0);
	CHECK(got[0] == 3 && got[1] == 4);
	unsigned short too_big[2] = {1, 32768};
	CHECK_EQ(semctl(s, 0, SETALL, (long)too_big), -ERANGE);
	CHECK_EQ(semctl(s, 1, GETVAL), 4);
	CHECK_EQ(semctl(s, 0, GETALL, BAD_PTR), -EFAULT);
	CHECK_EQ(semctl(s, 0, SETALL, BAD_PTR), -EFAULT);
	// Both control layouts and the info commands.
	struct semid64_ds ds;
	CHECK_EQ(semctl(s, 0, IPC_STAT | IPC_64, (long)&ds), 0);
	CHECK_EQ(ds.sem_nsems, 2);
	CHECK_EQ(ds.sem_perm.mode, 0600);
	struct semid_ds old;
	CHECK_EQ(semctl(s, 0, IPC_STAT, (long)&old), 0);
	CHECK_EQ(old.sem_nsems, 2);
	CHECK_EQ(semctl(s % IPCMNI, 0, SEM_STAT | IPC_64, (long)&ds), s);
	struct seminfo info;
	CHECK(semctl(0, 0, SEM_INFO, (long)&info) >= s % IPCMNI);
	CHECK(info.semusz >= 1 && info.semaem >= 2);
	semctl(0, 0, IPC_INFO, (long)&info);
	CHECK(info.semmsl == 250 && info.semopm == 32 && info.semvmx == 32767 && info.semusz == 20);
	ds.sem_perm.mode = 0640;
	CHECK_EQ(semctl(s, 0, IPC_SET | IPC_64, (long)&ds), 0);
	CHECK_EQ(semctl(s, 0, IPC_STAT | IPC_64, (long)&ds), 0);
	CHECK_EQ(ds.sem_perm.mode, 0640);
	semctl(s, 0, IPC_RMID);
}

struct semop_arg {
	long id;
	struct sembuf op;
};

int semop_child(void *arg)
{
	struct semop_arg *a = (struct semop_arg *)arg;
	long r = semop(a->id, &a->op, 1);
	return (int)(r < 0 ? -r : 100 + r);
}

void test_sem_waiters_and_undo(void)
{
	group("semaphore sleepers and undo");
	long s = semget(IPC_PRIVATE, 1, 0600);
	struct semop_arg down = {s, {0, -1, 0}}, zero = {s, {0, 0, 0}};
	long p = spawn_child(semop_child, &down);
	CHECK(wait_sleeping(PROC, p));
	CHECK_EQ(semctl(s, 0, GETNCNT), 1);
	CHECK_EQ(semctl(s, 0, SETVAL, 1), 0); // wakes it: it takes the 1
	CHECK_EQ(child_exit_code(p), 100);
	CHECK_EQ(semctl(s, 0, GETVAL), 0);
	CHECK_EQ(semctl(s, 0, SETVAL, 1), 0);
	p = spawn_child(semop_child, &zero);
	CHECK(wait_sleeping(PROC, p));
	CHECK_EQ(semctl(s, 0, GETZCNT), 1);
	long q = spawn_child(semop_child, &down);
	// The decrement lets the wait-for-zero through.
	CHECK_EQ(child_exit_code(q), 100);
	CHECK_EQ(child_exit_code(p), 100);

	// Undo at exit, clamped to the range.
	struct {
		int start;
		short op;
		int other;  // added without undo after the child's exit
		int expect; // after the exit
	} undos[] = {
		{5, -1, 0, 5},     // restored
		{0, 3, 0, 0},      // taken back
		{32767, -1, 1, 32767}, // 32767 + 1, clamped
		{0, 1, -1, 0},     // 0 - 1, clamped
	};
	for (auto &u : undos) {
		CHECK_EQ(semctl(s, 0, SETVAL, u.start), 0);
		struct semop_arg a = {s, {0, u.op, SEM_UNDO}};
		long pid = ufork();
		if (pid == 0) {
			if (semop(s, &a.op, 1))
				uexit(1);
			if (u.other) {
				// The other change happens while the adjustment is held.
				struct sembuf other = {0, (short)u.other, 0};
				if (semop(s, &other, 1))
					uexit(2);
			}
			uexit(0);
		}
		CHECK_EQ(child_exit_code(pid), 0);
		CHECK_EQ(semctl(s, 0, GETVAL), u.expect);
	}
	// SETVAL clears the adjustments it overrides.
	{
		CHECK_EQ(semctl(s, 0, SETVAL, 2), 0);
		long pid = ufork();
		if (pid == 0) {
			struct sembuf d = {0, -1, SEM_UNDO};
			semop(s, &d, 1);
			semctl(s, 0, SETVAL, 7);
			uexit(0);
		}
		child_exit_code(pid);
		CHECK_EQ(semctl(s, 0, GETVAL), 7);
	}
	// Removal wakes sleepers with -EIDRM.
	CHECK_EQ(semctl(s, 0, SETVAL, 0), 0);
	long a = spawn_child(semop_child, &down);
	CHECK(wait_sleeping(PROC, a));
	CHECK_EQ(semctl(s, 0, SETVAL, 1), 0);
	CHECK_EQ(child_exit_code(a), 100);
	a = spawn_child(semop_child, &down);
	CHECK(wait_sleeping(PROC, a));
	CHECK_EQ(semctl(s, 0, IPC_RMID), 0);
	CHECK_EQ(child_exit_code(a), EIDRM);
}

void test_sem_large(void)
{
	group("large semaphore sets");
	// semmsl raised to 300 for a set whose values need an allocated buffer,
	// semopm to 100 for arrays longer than the stack buffer.
	static const char limits[] = "300 32000 100 128\n";
	long fd = sc(__NR_open, (long)PROC "/sys/kernel/sem", 1);
	CHECK(fd >= 0);
	sc(__NR_write, fd, (long)limits, sizeof(limits) - 1);
	sc(__NR_close, fd);
	long s = semget(IPC_PRIVATE, 300, 0600);
	CHECK(s >= 0);
	static unsigned short vals[300], got[300];
	for (int i = 0; i < 300; i++)
		vals[i] = (unsigned short)i;
	CHECK_EQ(semctl(s, 0, SETALL, (long)vals), 0);
	CHECK_EQ(semctl(s, 0, GETALL, (long)got), 0);
	CHECK(!umemcmp(vals, got, sizeof(got)));
	CHECK_EQ(semctl(s, 299, GETVAL), 299);
	static struct sembuf ops[100];
	for (int i = 0; i < 100; i++)
		ops[i] = {(unsigned short)(200 + i), -1, 0};
	CHECK_EQ(semop(s, ops, 100), 0);
	CHECK_EQ(semctl(s, 299, GETVAL), 298);
	CHECK_EQ(semctl(s, 200, GETVAL), 199);
	ops[99].sem_flg = IPC_NOWAIT;
	ops[99].sem_op = -1000; // the last one would block: none applies
	CHECK_EQ(semop(s, ops, 100), -EAGAIN);
	CHECK_EQ(semctl(s, 200, GETVAL), 199);
	CHECK_EQ(semop(s, ops, 101), -E2BIG);
	// Every limit raised to its top: counts it lets through whose bytes
	// pass 2 GiB or no longer fit in a word find no memory to hold them.
	static const char top[] = "2147483647 2147483647 2147483647 128\n";
	CHECK_EQ(uwrite_file(PROC "/sys/kernel/sem", top, sizeof(top) - 1), (long)sizeof(top) - 1);
	static const long counts[] = {
		0x0ffffff0, // a set just under 2 GiB
		0x10000000, // 2 GiB
		0x20000000, // 4 GiB: 0 in a word
	};
	for (long n : counts) {
		long big = semget(IPC_PRIVATE, (int)n, 0600);
		CHECK_EQ(big, -ENOMEM);
		if (big >= 0)
			semctl(big, 0, IPC_RMID);
	}
	CHECK_EQ(semop(s, ops, 0x15555556), -ENOMEM); // just above 2 GiB of operations
	CHECK_EQ(semop(s, ops, 0x2aaaaaab), -ENOMEM); // 2 bytes in a word
	CHECK_EQ(semctl(s, 200, GETVAL), 199);
	semctl(s, 0, IPC_RMID);
	static const char back[] = "250 32000 32 128\n";
	fd = sc(__NR_open, (long)PROC "/sys/kernel/sem", 1);
	sc(__NR_write, fd, (long)back, sizeof(back) - 1);
	sc(__NR_close, fd);
	char buf[64];
	CHECK(uslurp(PROC "/sys/kernel/sem", buf, sizeof(buf)) > 0);
	CHECK(streq(buf, "250\t32000\t32\t128\n"));
}

// ---- shared memory ---------------------------------------------------------------------

int read_only_writer(void *arg)
{
	*(volatile int *)arg = 1;
	return 0;
}

void test_shm(void)
{
	group("shared memory");
	long h = shmget(IPC_PRIVATE, 3 * PAGE, 0600);
	CHECK(h >= 0);
	long a = shmat(h, 0, 0);
	CHECK(is_addr(a));
	((volatile char *)a)[2 * PAGE] = 'x';
	long pid = ufork();
	if (pid == 0) {
		// The child shares the attachment.
		((volatile char *)a)[0] = 'c';
		uexit(((volatile char *)a)[2 * PAGE] == 'x' ? 0 : 1);
	}
	CHECK_EQ(child_exit_code(pid), 0);
	CHECK_EQ(((volatile char *)a)[0], 'c');
	struct shmid64_ds ds;
	CHECK_EQ(shmctl(h, IPC_STAT | IPC_64, &ds), 0);
	CHECK_EQ(ds.shm_nattch, 1);
	CHECK_EQ(ds.shm_segsz, 3 * PAGE);
	CHECK_EQ(ds.shm_cpid, sc(__NR_getpid));
	struct shmid_ds old;
	CHECK_EQ(shmctl(h, IPC_STAT, &old), 0);
	CHECK_EQ(old.shm_nattch, 1);
	CHECK_EQ(old.shm_segsz, 3 * PAGE);
	// A second attachment of the same pages.
	long b = shmat(h, 0, SHM_RDONLY);
	CHECK(is_addr(b) && b != a);
	CHECK_EQ(((volatile char *)b)[2 * PAGE], 'x');
	CHECK_EQ(shmctl(h, IPC_STAT | IPC_64, &ds), 0);
	CHECK_EQ(ds.shm_nattch, 2);
	int status = run_child(read_only_writer, (void *)b);
	CHECK(WIFSIGNALED(status) && WTERMSIG(status) == 11);
	// Detach takes the attachment's start only.
	CHECK_EQ(shmdt(b + PAGE), -EINVAL);
	CHECK_EQ(shmdt(b + 1), -EINVAL);
	CHECK_EQ(shmdt(b), 0);
	CHECK_EQ(shmdt(b), -EINVAL);
	// Addresses: unaligned without SHM_RND, rounded with it, taken without
	// SHM_REMAP, and SHM_REMAP without an address.
	const long where = 0x48000000;
	CHECK_EQ(shmat(h, where + 12, 0), -EINVAL);
	CHECK_EQ(shmat(h, where + 12, SHM_RND), where);
	CHECK_EQ(shmdt(where), 0);
	CHECK_EQ(shmat(h, a, 0), -EINVAL);
	CHECK_EQ(shmat(h, 0, SHM_REMAP), -EINVAL);
	CHECK_EQ(shmat(-1, 0, 0), -EINVAL);
	long remapped = shmat(h, a, SHM_REMAP);
	CHECK_EQ(remapped, a);
	CHECK_EQ(((volatile char *)a)[0], 'c');
	// Removed while attached: listed with key 0 and SHM_DEST until the last
	// detach, still attachable by identifier.
	const key_t key = 0x5e1f77;
	long k = shmget(key, PAGE, IPC_CREAT | 0644);
	long ka = shmat(k, 0, 0);
	CHECK_EQ(shmctl(k, IPC_RMID, nullptr), 0);
	CHECK_EQ(shmget(key, PAGE, 0), -ENOENT);
	static char listing[4096];
	CHECK(uslurp(PROC "/sysvipc/shm", listing, sizeof(listing)) > 0);
	char line[64];
	// "         0 <id>  1644"
	{
		char *p = line;
		const char *pre = "         0 ";
		while (*pre)
			*p++ = *pre++;
		char digits[12];
		int d = 0;
		for (long v = k; v; v /= 10)
			digits[d++] = (char)('0' + v % 10);
		for (int pad = 10 - d; pad > 0; pad--)
			*p++ = ' ';
		while (d)
			*p++ = digits[--d];
		const char *post = "  1644";
		while (*post)
			*p++ = *post++;
		*p = 0;
	}
	CHECK(ucontains(listing, line));
	long again = shmat(k, 0, 0);
	CHECK(is_addr(again));
	CHECK_EQ(shmdt(again), 0);
	CHECK_EQ(shmdt(ka), 0);
	CHECK_EQ(shmctl(k, IPC_STAT | IPC_64, &ds), -EINVAL); // gone with the last detach
	// Locking: twice locked, once unlocked.
	CHECK_EQ(shmctl(h, SHM_LOCK, nullptr), 0);
	CHECK_EQ(shmctl(h, SHM_LOCK, nullptr), 0);
	CHECK_EQ(shmctl(h, IPC_STAT | IPC_64, &ds), 0);
	CHECK((ds.shm_perm.mode & SHM_LOCKED) != 0);
	CHECK_EQ(shmctl(h, SHM_UNLOCK, nullptr), 0);
	CHECK_EQ(shmctl(h, IPC_STAT | IPC_64, &ds), 0);
	CHECK((ds.shm_perm.mode & SHM_LOCKED) == 0);
	// Info and a larger existing key.
	struct shminfo64 info;
	CHECK(shmctl(0, IPC_INFO | IPC_64, &info) >= h % IPCMNI);
	CHECK_EQ(info.shmmax, SHMMAX);
	CHECK_EQ(info.shmmni, 4096);
	struct shm_info usage;
	CHECK(shmctl(0, SHM_INFO, &usage) >= 0);
	CHECK(usage.used_ids >= 1 && usage.shm_tot >= 3 && usage.shm_rss >= 2);
	CHECK_EQ(shmctl(h, IPC_STAT | IPC_64, (void *)BAD_PTR), -EFAULT);
	CHECK_EQ(shmctl(h, IPC_RMID, nullptr), 0);
	CHECK_EQ(shmctl(h, IPC_STAT | IPC_64, &ds), 0); // attached still
	CHECK_EQ(shmdt(a), 0);
	CHECK_EQ(shmctl(h, IPC_STAT | IPC_64, &ds), -EINVAL);
}

// ---- listings --------------------------------------------------------------------------

void test_listings(void)
{
	group("listings");
	const key_t key = 0x5e1f99;
	long q = msgget(key, IPC_CREAT | 0640), s = semget(key, 3, IPC_CREAT | 0640),
	     h = shmget(key, PAGE, IPC_CREAT | 0640);
	send(q, 1, "abc");
	static char buf[4096];
	struct {
		const char *path, *header, *entry;
	} files[] = {
		{PROC "/sysvipc/msg",
		 "       key      msqid perms      cbytes       qnum lspid lrpid   uid   gid  cuid  cgid"
		 "      stime      rtime      ctime\n",
		 "   6168473 "},
		{PROC "/sysvipc/sem", "       key      semid perms      nsems   uid   gid  cuid  cgid      otime      ctime\n",
		 "   6168473 "},
		{PROC "/sysvipc/shm",
		 "       key      shmid perms       size  cpid  lpid nattch   uid   gid  cuid  cgid"
		 "      atime      dtime      ctime\n",
		 "   6168473 "},
	};
	for (auto &f : files) {
		CHECK(uslurp(f.path, buf, sizeof(buf)) > 0);
		CHECK(!umemcmp(buf, f.header, ustrlen(f.header)));
		CHECK(ucontains(buf, f.entry));
		CHECK(ucontains(buf, "   640 ") || ucontains(buf, "  640 "));
	}
	CHECK(ucontains(buf, "  640       4096 "));
	msgctl(q, IPC_RMID, nullptr);
	semctl(s, 0, IPC_RMID);
	shmctl(h, IPC_RMID, nullptr);
	for (auto &f : files) {
		CHECK(uslurp(f.path, buf, sizeof(buf)) > 0);
		CHECK(!ucontains(buf, f.entry));
	}
}

} // namespace

int test_main(int, char **)
{
	sc(__NR_mkdir, (long)PROC, 0755);
	CHECK_EQ(sc(__NR_mount, (long)"proc", (long)PROC, (long)"proc", 0, 0), 0);
	test_ipcget();
	test_identifiers();
	test_msg_selection();
	test_msg_limits();
	test_msg_waiters();
	test_sem_ops();
	test_sem_waiters_and_undo();
	test_sem_large();
	test_shm();
	test_listings();
	sc(__NR_umount, (long)PROC);
	sc(__NR_rmdir, (long)PROC);
	return 0;
}
