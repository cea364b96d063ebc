// A process of four threads for the accounting boot test (tests/boot/
// acct.cmake): the leader ends first with status 5 while three others still
// run, each for a tenth of a second, then ends with 7. The group writes one
// record, with the leader's status. With the argument "core" it is instead
// one thread, named "dumper", that dumps its core on SIGQUIT. Not run by
// the user self-test.
#include "runtime/ulib.h"
#include <kavix/resource.h>

namespace {

struct uthread threads[3];

int worker(void *)
{
	struct {
		long sec, nsec;
	} nap = {0, 100 * 1000 * 1000};
	sc(__NR_nanosleep, (long)&nap, 0);
	sc(__NR_exit, 7);
	return 7;
}

} // namespace

int test_main(int argc, char **argv)
{
	if (argc > 1 && !umemcmp(argv[1], "core", 5)) {
		constexpr long PR_SET_NAME = 15, SIGQUIT = 3;
		struct rlimit unlimited = {RLIM_INFINITY, RLIM_INFINITY};
		CHECK_EQ(sc(__NR_setrlimit, RLIMIT_CORE, (long)&unlimited), 0);
		sc(__NR_prctl, PR_SET_NAME, (long)"dumper");
		sc(__NR_kill, sc(__NR_getpid), SIGQUIT);
		return 0;
	}
	for (struct uthread &t : threads)
		CHECK_EQ(uthread_start(&t, worker, nullptr), 0);
	// Only this thread: the group lives on in the others.
	sc(__NR_exit, 5);
	return 0;
}
