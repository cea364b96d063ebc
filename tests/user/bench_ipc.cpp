// IPC costs in guest time, printed as the kernel's benchmarks print theirs:
// an uncontended semop, a 64-byte System V message and a POSIX queue
// message sent to another process and answered, and shmat with shmdt of a
// 64 KB segment. argv[1] is the counter's rate in kHz.
#include "runtime/ulib.h"
#include <kavix/msg.h>
#include <kavix/sem.h>
#include <kavix/shm.h>
#include <kavix/mqueue.h>

namespace {

constexpr long O_RDWR = 2, O_CREAT = 0100;

long ipc(long call, long first, long second = 0, long third = 0, const void *ptr = nullptr, long fifth = 0)
{
	return sc(__NR_ipc, call, first, second, third, (long)ptr, fifth);
}

void semops(void)
{
	long id = ipc(SEMGET, IPC_PRIVATE, 1, 0600);
	struct sembuf up = {0, 1, 0}, down = {0, -1, 0};
	const unsigned long n = 20000;
	unsigned long long t = urdtsc();
	for (unsigned long i = 0; i < n; i += 2) {
		ipc(SEMOP, id, 1, 0, &up);
		ipc(SEMOP, id, 1, 0, &down);
	}
	bench_report("semop uncontended", n, urdtsc() - t);
	ipc(SEMCTL, id, 0, IPC_RMID, &id);
}

struct msg64 {
	long mtype;
	char mtext[64];
};

// The child answers every message of type 1 with one of type 2.
void msg_round_trips(void)
{
	long q = ipc(MSGGET, IPC_PRIVATE, 0600);
	const unsigned long n = 5000;
	static struct msg64 m;
	long pid = ufork();
	if (pid == 0) {
		for (unsigned long i = 0; i < n; i++) {
			if (ipc(MSGRCV | (1 << 16), q, 64, 0, &m, 1) != 64)
				uexit(1);
			m.mtype = 2;
			if (ipc(MSGSND, q, 64, 0, &m))
				uexit(1);
		}
		uexit(0);
	}
	bench_settle_pair();
	unsigned long long t = urdtsc();
	for (unsigned long i = 0; i < n; i++) {
		m.mtype = 1;
		if (ipc(MSGSND, q, 64, 0, &m) || ipc(MSGRCV | (1 << 16), q, 64, 0, &m, 2) != 64)
			break;
	}
	bench_report("msgsnd+msgrcv round trip 64 bytes", n, urdtsc() - t);
	uwait(pid, nullptr);
	ipc(MSGCTL, q, IPC_RMID);
}

// Two queues, one each way; the child echoes.
void mq_round_trips(void)
{
	struct mq_attr attr = {0, 4, 64, 0, {}};
	long there = sc(__NR_mq_open, (long)"bench_there", O_RDWR | O_CREAT, 0600, (long)&attr);
	long back = sc(__NR_mq_open, (long)"bench_back", O_RDWR | O_CREAT, 0600, (long)&attr);
	const unsigned long n = 5000;
	static char buf[64];
	long pid = ufork();
	if (pid == 0) {
		for (unsigned long i = 0; i < n; i++)
			if (sc(__NR_mq_timedreceive, there, (long)buf, 64, 0, 0) != 64 ||
			    sc(__NR_mq_timedsend, back, (long)buf, 64, 0, 0))
				uexit(1);
		uexit(0);
	}
	bench_settle_pair();
	unsigned long long t = urdtsc();
	for (unsigned long i = 0; i < n; i++)
		if (sc(__NR_mq_timedsend, there, (long)buf, 64, 0, 0) ||
		    sc(__NR_mq_timedreceive, back, (long)buf, 64, 0, 0) != 64)
			break;
	bench_report("mq_timedsend+mq_timedreceive round trip 64 bytes", n, urdtsc() - t);
	uwait(pid, nullptr);
	sc(__NR_close, there);
	sc(__NR_close, back);
	sc(__NR_mq_unlink, (long)"bench_there");
	sc(__NR_mq_unlink, (long)"bench_back");
}

void attach_detach(void)
{
	long id = ipc(SHMGET, IPC_PRIVATE, 65536, 0600);
	// Every detach leaves a file to be freed after a grace period, and the
	// echo child that just exited and the queues just closed leave theirs.
	// Over 15 ticks, whether a batch ran inside the loop or just after it
	// moved the figure by 3 % as unrelated code shifted the timing. Asleep
	// for a while first, the CPU passes the grace period and runs the
	// others' frees untimed; over 150 ticks the loop's own batches are the
	// same share of it from build to build.
	const unsigned long n = 50000;
	unsigned long addr;
	usleep_ms(20);
	unsigned long long t = urdtsc();
	for (unsigned long i = 0; i < n; i++) {
		ipc(SHMAT, id, 0, (long)&addr, nullptr);
		ipc(SHMDT, 0, 0, 0, (const void *)addr);
	}
	bench_report("shmat+shmdt 64KB", n, urdtsc() - t);
	ipc(SHMCTL, id, IPC_RMID);
}

} // namespace

int test_main(int argc, char **argv)
{
	bench_start("ipc", argc, argv);
	semops();
	msg_round_trips();
	mq_round_trips();
	attach_detach();
	return 0;
}
