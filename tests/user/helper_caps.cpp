// The probe the file-capability self-test executes: writes its three
// capability sets and the loader's secure-mode flag, as hexadecimal
// words, to the file named by argv[1]. Run only by that self-test.
#include "runtime/ulib.h"
#include <kavix/elf.h>

namespace {

constexpr long O_WRONLY = 1, O_CREAT = 0100, O_TRUNC = 01000;

char *hex(char *p, u32 v)
{
	for (int shift = 28; shift >= 0; shift -= 4)
		*p++ = "0123456789abcdef"[(v >> shift) & 15];
	*p++ = ' ';
	return p;
}

} // namespace

int test_main(int argc, char **argv)
{
	CHECK(argc == 2);
	if (argc != 2)
		return 0;
	struct {
		u32 version;
		int pid;
	} h = {0x19980330, 0};
	struct {
		u32 effective, permitted, inheritable;
	} d = {};
	CHECK_EQ(sc(__NR_capget, (long)&h, (long)&d), 0);
	u32 secure = 0;
	for (unsigned long *aux = uauxv; aux[0] != AT_NULL; aux += 2)
		if (aux[0] == AT_SECURE)
			secure = (u32)aux[1];
	char text[48], *p = text;
	p = hex(p, d.effective);
	p = hex(p, d.permitted);
	p = hex(p, d.inheritable);
	p = hex(p, secure);
	p[-1] = '\n';
	long fd = sc(__NR_open, (long)argv[1], O_WRONLY | O_CREAT | O_TRUNC, 0644);
	CHECK(fd >= 0);
	CHECK_EQ(sc(__NR_write, fd, (long)text, p - text), p - text);
	sc(__NR_close, fd);
	return 0;
}
