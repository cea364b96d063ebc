// A process of four threads for the accounting boot test (tests/boot/
// acct.cmake): the leader ends first with status 5 while three others still
// run, each for a tenth of a second, then ends with 7. The group writes one
// record, with the leader's status. Not run by the user self-test.
#include "runtime/ulib.h"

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

int test_main(int, char **)
{
	for (struct uthread &t : threads)
		CHECK_EQ(uthread_start(&t, worker, nullptr), 0);
	// Only this thread: the group lives on in the others.
	sc(__NR_exit, 5);
	return 0;
}
