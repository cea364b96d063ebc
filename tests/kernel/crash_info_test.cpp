// What a crash kernel is told: the "crashkernel=" values and the messages of
// those that do not parse, and the vmcoreinfo text, which never grows past
// its 4096 bytes however many lines are appended.
#include <gtest/gtest.h>
#include <string>

#include "fake_printk.h"
// Runs the "crashkernel=" parser over a table of command lines and RAM sizes, then fills the
// vmcoreinfo text and reads back the note made from it. Warnings are checked through the shared
// printk log. Both Vmcoreinfo tests work on the same global text and note, so each sets
// vmcoreinfo_size to 0 before its first append.
static std::string &logged = printk_log();

#include "hosted.h"
#include <kavix/kexec.h>
#include <kavix/errno.h>
#include <kavix/elf.h>
#include <kavix/string.h>

// A fixed clock lets the saved text be compared whole, down to CRASHTIME=1234.
extern "C" unsigned long get_seconds(void) { return 1234; }

namespace {

constexpr unsigned long long M = 1ULL << 20, G = 1ULL << 30;

struct crashkernel_case {
	const char *cmdline;
	unsigned long long ram;
	int result;
	unsigned long long size, base;
	const char *message; // the warning of a refusal
};

// In the range rows the RAM size picks the entry: 1G falls in 512M-2G and gives 64M, 4G falls in
// the open-ended 2G- and gives 128M. 256M is in neither, which is size 0 with result 0, not an
// error.
const crashkernel_case crashkernel_cases[] = {
	{"crashkernel=64M@16M", 256 * M, 0, 64 * M, 16 * M, ""},
	{"crashkernel=64M", 256 * M, 0, 64 * M, 0, ""},
	{"root=/dev/ram0 crashkernel=32M@8M crashkernel=64M@16M quiet", 256 * M, 0, 64 * M, 16 * M, ""},
	{"crashkernel=512M-2G:64M,2G-:128M", 1 * G, 0, 64 * M, 0, ""},
	{"crashkernel=512M-2G:64M,2G-:128M", 4 * G, 0, 128 * M, 0, ""},
	{"crashkernel=512M-2G:64M,2G-:128M@16M", 4 * G, 0, 128 * M, 16 * M, ""},
	{"crashkernel=512M-2G:64M,2G-:128M", 256 * M, 0, 0, 0, ""},
	{"quiet", 256 * M, -EINVAL, 0, 0, ""},
	{"crashkernel=", 256 * M, -EINVAL, 0, 0, "crashkernel: memory value expected\n"},
	{"crashkernel=@16M", 256 * M, -EINVAL, 0, 0, "crashkernel: memory value expected\n"},
	{"crashkernel=:64M", 256 * M, -EINVAL, 0, 0, "crashkernel: Memory value expected\n"},
	{"crashkernel=512M:64M", 256 * M, -EINVAL, 0, 0, "crashkernel: '-' expected\n"},
	{"crashkernel=512M-x:64M", 256 * M, -EINVAL, 0, 0, "crashkernel: Memory value expected\n"},
	{"crashkernel=2G-1G:64M", 256 * M, -EINVAL, 0, 0, "crashkernel: end <= start\n"},
	{"crashkernel=512M-2G;64M,2G-:128M", 1 * G, -EINVAL, 0, 0, "crashkernel: ':' expected\n"},
	{"crashkernel=512M-2G:", 1 * G, -EINVAL, 0, 0, "Memory value expected\n"},
	{"crashkernel=0-:2G", 1 * G, -EINVAL, 0, 0, "crashkernel: invalid size\n"},
	{"crashkernel=0-:64M@", 1 * G, -EINVAL, 64 * M, 0, "Memory value expected after '@'\n"},
};

TEST(Crashkernel, ValuesAndRefusals)
{
	for (const crashkernel_case &c : crashkernel_cases) {
		logged.clear();
		// No row expects 99, so an output the parser left unwritten shows up, on refusals too.
		unsigned long long size = 99, base = 99;
		EXPECT_EQ(parse_crashkernel(c.cmdline, c.ram, &size, &base), c.result) << c.cmdline;
		EXPECT_EQ(size, c.size) << c.cmdline;
		EXPECT_EQ(base, c.base) << c.cmdline;
		EXPECT_EQ(logged, std::string(c.message).empty() ? "" : "<4>" + std::string(c.message)) << c.cmdline;
	}
}

TEST(Vmcoreinfo, LinesAreCutAtTheAreaAndTheBuffer)
{
	vmcoreinfo_size = 0;
	// 100 characters: a line is cut to 79.
	vmcoreinfo_append_str("%s", std::string(100, 'a').c_str());
	EXPECT_EQ(vmcoreinfo_size, 79u);
	// Ten lines of 69 bytes and fifty of 70 make 4190; with the 79 already there that is 4269, so
	// the area fills up before the loop ends.
	for (int i = 0; i < 60; i++)
		vmcoreinfo_append_str("LINE(%d)=%s\n", i, std::string(60, 'x').c_str());
	EXPECT_EQ(vmcoreinfo_size, (size_t)VMCOREINFO_BYTES);
	vmcoreinfo_append_str("more\n");
	EXPECT_EQ(vmcoreinfo_size, (size_t)VMCOREINFO_BYTES);

	// The note: header, "VMCOREINFO" padded to 12, the full text (its
	// crash time cut off for lack of room), then the empty note.
	crash_save_vmcoreinfo();
	// Counted in 32-bit words: the header takes 0 to 2, the padded name 3 to 5, and the text
	// starts at 6.
	const Elf32_Nhdr *nh = (const Elf32_Nhdr *)vmcoreinfo_note;
	// Ten letters and the terminating NUL; the padding is not counted.
	EXPECT_EQ(nh->n_namesz, 11u);
	EXPECT_EQ(nh->n_descsz, (u32)VMCOREINFO_BYTES);
	EXPECT_STREQ((const char *)(vmcoreinfo_note + 3), "VMCOREINFO");
	EXPECT_EQ(memcmp(vmcoreinfo_note + 6, vmcoreinfo_data, VMCOREINFO_BYTES), 0);
	const u32 *end = vmcoreinfo_note + 6 + VMCOREINFO_BYTES / 4;
	EXPECT_EQ(end[0] | end[1] | end[2], 0u);
}

TEST(Vmcoreinfo, CrashTimeEndsTheText)
{
	vmcoreinfo_size = 0;
	vmcoreinfo_append_str("OSRELEASE=%s\n", "2.6.24-qsr006.2");
	crash_save_vmcoreinfo();
	// With room left, the crash time is added without a newline and counted in vmcoreinfo_size: 26
	// + 14 = 40 bytes.
	EXPECT_EQ(std::string((const char *)vmcoreinfo_data, vmcoreinfo_size), "OSRELEASE=2.6.24-qsr006.2\nCRASHTIME=1234");
	EXPECT_EQ(((const Elf32_Nhdr *)vmcoreinfo_note)->n_descsz, (u32)vmcoreinfo_size);
}

} // namespace
