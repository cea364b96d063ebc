// The kernel log: the host ring and its counters, level tokens and time
// stamps, syslog commands, console delivery and hand-over, the rate limiters
// and the container logs that ve_printk writes.
#include "printk_fakes.h"
#include "fake_cpu.h"

#include <kavix/cpumask.h>
#include <kavix/errno.h>
#include <kavix/jiffies.h>
#include <kavix/tty.h>

namespace {

// Fixture for the host log tests. It removes leftover consoles and text before a test. Afterwards
// it fails any test that leaves interrupts off or the console semaphore held, or that made a
// down() which would have slept.
class Log : public ::testing::Test {
protected:
	void SetUp() override
	{
		fake::reset();
		// Consoles go before the log is drained, so text left over from an earlier test cannot
		// reach a console. The wake list is cleared last, so that wake-ups caused by the steps
		// above are not counted.
		fake::unregister_all_consoles();
		fake::drain_log();
		fake::wakes.clear();
	}
	void TearDown() override
	{
		fake::unregister_all_consoles();
		EXPECT_TRUE(fakecpu::irqs_enabled()) << "interrupts left off";
		EXPECT_EQ(0, is_console_locked());
		EXPECT_EQ(0, fake::sleeps);
	}
};

// ---------------------------------------------------------------------------
// Level tokens, return values and time stamps

struct TokenCase {
	const char *text;
	int default_level;
	const char *stored;
	// Counts the characters stored, added tokens included: "hello\n" is 6 characters and gains
	// "<4>", which makes 9.
	int ret;
};

TEST_F(Log, LevelTokensAreKeptOrAddedAndCounted)
{
	// A token is added per line, not per call: "a\nb\n" is 4 characters plus two tokens, 10 in
	// all. An explicit level covers its own line only, so after "<1>a" the second line falls back
	// to the default level.
	const TokenCase cases[] = {
		{"<6>hello\n", 4, "<6>hello\n", 9},
		{"hello\n", 4, "<4>hello\n", 9},
		{"hello\n", 5, "<5>hello\n", 9},
		{"a\nb\n", 4, "<4>a\n<4>b\n", 10},
		{"<1>a\nb\n", 4, "<1>a\n<4>b\n", 10},
		{"<9>x\n", 4, "<4><9>x\n", 8}, // not a level: kept as text
		{"<7x\n", 4, "<4><7x\n", 7},
	};
	for (const auto &c : cases) {
		fake::drain_log();
		default_message_loglevel = c.default_level;
		// The text goes in as an argument of "%s", so tokens have to be recognised in the
		// formatted result, not in the format string.
		EXPECT_EQ(c.ret, printk("%s", c.text)) << c.text;
		EXPECT_EQ(c.stored, fake::syslog_read_all()) << c.text;
	}
}

TEST_F(Log, AContinuationGetsNoTokenUntilTheLineEnds)
{
	// The first call leaves its line open, so "def\n" is stored as it is and returns 4. Its
	// newline closes the line, and "ghi\n" then gets a token: 4 + 3 = 7.
	EXPECT_EQ(6, printk("<3>abc"));
	EXPECT_EQ(4, printk("def\n"));
	EXPECT_EQ(7, printk("ghi\n"));
	EXPECT_EQ("<3>abcdef\n<4>ghi\n", fake::syslog_read_all());
}

TEST_F(Log, TimeStampsReplaceTheToken)
{
	printk_time = 1;
	// Nanoseconds are cut, not rounded, to microseconds: 12345678901 ns becomes 12.345678, and 999
	// ns becomes zero. Seconds are padded to five places but may grow wider, as 123456 does.
	struct {
		unsigned long long ns;
		const char *text;
		const char *stored;
	} cases[] = {
		{12345678901ULL, "<6>hello\n", "<6>[   12.345678] hello\n"},
		{999, "hello\n", "<4>[    0.000000] hello\n"},
		{123456000001000ULL, "<2>x\n", "<2>[123456.000001] x\n"},
		{1000000000ULL, "a\nb\n", "<4>[    1.000000] a\n<4>[    1.000000] b\n"},
	};
	for (const auto &c : cases) {
		fake::drain_log();
		fake::clock_ns = c.ns;
		int ret = printk("%s", c.text);
		std::string stored = fake::syslog_read_all();
		EXPECT_EQ(c.stored, stored);
		EXPECT_EQ((int)strlen(c.stored), ret) << "the result counts what reached the log";
	}
	// "<6>hello\n" gives 6 plus the stamp.
	fake::drain_log();
	fake::clock_ns = 5;
	// The message's own token is not counted twice. Token and stamp take 18 characters and
	// "hello\n" takes 6, so the result is 24.
	EXPECT_EQ(6 + (int)strlen("<6>[    0.000000] "), printk("<6>hello\n"));
}

TEST_F(Log, LongMessagesAreCutToTheFormatBuffer)
{
	std::string big(3000, 'q');
	// The cut applies to the formatted text, before the token is added: 1023 characters are kept
	// and "<4>" brings the result to 1026.
	EXPECT_EQ(1023 + 3, printk("%s", big.c_str()));
	// The cut text has no newline, so its line is still open. This newline gets no token, returns
	// 1 and closes the line for whatever is logged next.
	EXPECT_EQ(0, printk("\n") - 1);
	EXPECT_EQ("<4>" + std::string(1023, 'q') + "\n", fake::syslog_read_all());
}

TEST_F(Log, InterruptStateIsRestored)
{
	// A printk that simply switched interrupts on at its end would pass the second half of this
	// test but fail here.
	fakecpu::set_irqs(false);
	printk("<6>with interrupts off\n");
	EXPECT_FALSE(fakecpu::irqs_enabled());
	fakecpu::set_irqs(true);
	printk("<6>with interrupts on\n");
	EXPECT_TRUE(fakecpu::irqs_enabled());
}

// ---------------------------------------------------------------------------
// The ring

// Characters cycling through a-z, so any window of the stream is checkable.
std::string stream(unsigned long from, unsigned long n)
{
	std::string s;
	for (unsigned long i = 0; i < n; i++)
		s += char('a' + (from + i) % 26);
	return s;
}

// Writes exactly n characters into the host log (the first call adds a token).
void write_chars(unsigned long n)
{
	unsigned long done = 0;
	// A token alone is stored and returns 3. The log must be at the start of a line here, and n
	// must be at least 3.
	EXPECT_EQ(3, printk("<5>"));
	done = 3;
	while (done < n) {
		// Pieces of 1000 stay below the 1023-character cut. They contain no newline, so no further
		// token is added and each call returns exactly the size of its piece.
		unsigned long chunk = std::min<unsigned long>(1000, n - done);
		// The letters depend on the position in the log, not in the piece: from position 3 on,
		// position p holds 'a' + p % 26. That lets a caller check a window anywhere in the log.
		std::string s = stream(done, chunk);
		EXPECT_EQ((int)chunk, printk("%s", s.c_str()));
		done += chunk;
	}
}

TEST_F(Log, TheRingKeepsTheNewestBufferFull)
{
	// One character more than the ring holds, so exactly one must be lost. The unread count and
	// the kept count both stop at 131072.
	write_chars(131073);
	EXPECT_EQ(131072, fake::syslog_unread());
	EXPECT_EQ(131072, log_buf_get_len());
	EXPECT_EQ(131072, do_syslog(10, nullptr, 0));

	// The oldest character ("<") was dropped.
	std::string all = fake::syslog_read_all();
	ASSERT_EQ(131072u, all.size());
	EXPECT_EQ("5>", all.substr(0, 2));
	// Position 0 was dropped, so index 2 of the result is position 3 of the stream, the first
	// letter after the token.
	EXPECT_EQ(stream(3, 200), all.substr(2, 200));
	EXPECT_EQ(stream(131073 - 100, 100), all.substr(all.size() - 100));

	// Another full buffer later the invariants still hold.
	std::string more = stream(0, 1000);
	// 140 pieces of 1000 are 140000 characters, more than the whole ring, so nothing from the
	// first round is left.
	for (int i = 0; i < 140; i++)
		printk("%s", more.c_str());
	EXPECT_EQ(131072, fake::syslog_unread());
	EXPECT_EQ(131072, log_buf_get_len());
	// Nothing written above ended its line. Closing it here lets the next test begin at the start
	// of a line and get its token.
	printk("\n");
}

TEST_F(Log, LogBufCopyReadsOnlyKeptText)
{
	printk("<6>0123456789\n"); // 14 characters kept
	ASSERT_EQ(14, log_buf_get_len());
	char out[32] = {};
	// The start index must lie within the kept text: -1 and 14, the length itself, are refused.
	// Index 3 is the first character after the token.
	EXPECT_EQ(-1, log_buf_copy(out, -1, 4));
	EXPECT_EQ(-1, log_buf_copy(out, 14, 4));
	EXPECT_EQ(4, log_buf_copy(out, 3, 4));
	EXPECT_EQ("0123", std::string(out, 4));
	// A length past the newest character stops at it.
	memset(out, '#', sizeof(out));
	// Index 10 is '7' and index 13 is the newline, so only 4 of the 20 characters asked for exist.
	// The '#' fill shows that nothing is written after them.
	EXPECT_EQ(4, log_buf_copy(out, 10, 20));
	EXPECT_EQ("789\n", std::string(out, 4));
	EXPECT_EQ('#', out[4]);
	EXPECT_EQ('<', log_buf_read(0));
	EXPECT_EQ('\n', log_buf_read(13));
	EXPECT_EQ(-1, log_buf_read(14));

	// During an oops the lock is not taken (it may be held for good).
	oops_in_progress = 1;
	EXPECT_EQ('6', log_buf_read(1));
	oops_in_progress = 0;
}

// ---------------------------------------------------------------------------
// syslog

TEST_F(Log, SyslogArgumentErrors)
{
	char buf[16];
	// For the three reading commands a null buffer or a negative length is an error, while length
	// 0 with a buffer succeeds and reads nothing. Command 8 refuses levels 0 and 9, just outside
	// its range of 1 to 8.
	struct {
		int type;
		char *buf;
		int len;
		int result;
	} cases[] = {
		{2, nullptr, 10, -EINVAL}, {3, nullptr, 10, -EINVAL}, {4, nullptr, 10, -EINVAL},
		{2, buf, -1, -EINVAL},     {3, buf, -1, -EINVAL},     {4, buf, -1, -EINVAL},
		{2, buf, 0, 0},            {3, buf, 0, 0},            {4, buf, 0, 0},
		{11, buf, 1, -EINVAL},     {-1, buf, 1, -EINVAL},     {0, nullptr, 0, 0},
		{1, nullptr, 0, 0},        {8, nullptr, 0, -EINVAL},  {8, nullptr, 9, -EINVAL},
	};
	// Gives the refused calls something they could wrongly consume. The counts below show that
	// these 13 characters survive.
	printk("<6>something\n");
	for (const auto &c : cases)
		EXPECT_EQ(c.result, do_syslog(c.type, c.buf, c.len)) << "type " << c.type << " len " << c.len;

	// Memory beyond the caller's limit.
	fake::thread.addr_limit.seg = 0x1000;
	for (int type : {2, 3, 4})
		EXPECT_EQ(-EFAULT, do_syslog(type, buf, sizeof(buf))) << type;
	fake::thread.addr_limit = KERNEL_DS;
	EXPECT_EQ((int)strlen("<6>something\n"), fake::syslog_unread()) << "nothing consumed by refused calls";

	// The security check comes first: a refused caller reads, clears and
	// changes nothing, whatever its arguments.
	fake::syslog_denied = true;
	// Type 11 is unknown and would otherwise give -EINVAL, so getting -EPERM shows that the
	// permission check runs before the type is looked at.
	for (int type : {2, 4, 5, 8, 11})
		EXPECT_EQ(-EPERM, do_syslog(type, buf, 1)) << type;
	fake::syslog_denied = false;
	EXPECT_EQ((int)strlen("<6>something\n"), fake::syslog_unread());
	// Command 3 reads the kept text, so this also shows that the refused commands 4 and 5 cleared
	// nothing.
	EXPECT_EQ((int)strlen("<6>something\n"), do_syslog(3, buf, sizeof(buf)));
}

TEST_F(Log, SyslogReadConsumesAndReadAllKeeps)
{
	printk("<6>first\n");
	printk("<6>second\n");
	char buf[64];

	// Read all with a short buffer: the newest characters.
	int n = do_syslog(3, buf, 7);
	EXPECT_EQ("second\n", std::string(buf, n));

	// Read: from the oldest unread, in pieces.
	n = do_syslog(2, buf, 5);
	EXPECT_EQ("<6>fi", std::string(buf, n));
	// The two messages are 9 and 10 characters long. Command 3 consumed none of them and this read
	// took 5, which leaves 14.
	EXPECT_EQ(14, fake::syslog_unread());
	n = do_syslog(2, buf, sizeof(buf));
	EXPECT_EQ("rst\n<6>second\n", std::string(buf, n));
	EXPECT_EQ(0, fake::syslog_unread());
	// Nothing to read: the reader sleeps until a message comes, and a
	// signal ends the wait with a restart.
	fake::on_schedule = [] { printk("<6>late\n"); };
	n = do_syslog(2, buf, sizeof(buf));
	// An error code is negative and would turn into a huge string length, so it is replaced by 0
	// and the comparison fails cleanly.
	EXPECT_EQ("<6>late\n", std::string(buf, n > 0 ? n : 0));
	EXPECT_GE(fake::waits, 1) << "the reader waited on the queue";
	set_tsk_thread_flag(&fake::task, TIF_SIGPENDING);
	EXPECT_EQ(-ERESTARTSYS, do_syslog(2, buf, sizeof(buf)));
	clear_tsk_thread_flag(&fake::task, TIF_SIGPENDING);
	EXPECT_EQ(0, fake::syslog_unread());

	// Reading did not clear the kept text; read-and-clear does.
	n = do_syslog(4, buf, sizeof(buf));
	// All three messages were consumed by command 2 and are still here: the read position and the
	// amount of kept text are separate counts.
	EXPECT_EQ("<6>first\n<6>second\n<6>late\n", std::string(buf, n));
	EXPECT_EQ(0, do_syslog(3, buf, sizeof(buf)));
	EXPECT_EQ(0, log_buf_get_len());

	printk("<6>third\n");
	EXPECT_EQ(0, do_syslog(5, nullptr, 0));
	EXPECT_EQ(0, do_syslog(3, buf, sizeof(buf)));
	// Command 5 empties only what commands 3 and 4 return. The read position does not move, so the
	// 9 characters of "<6>third\n" still count as unread.
	EXPECT_EQ(9, fake::syslog_unread()) << "clearing does not consume";
}

TEST_F(Log, SyslogReadFaultKeepsCharactersConsumed)
{
	printk("<6>abcdef\n");
	char buf[16];
	// Four characters reach the buffer and the copy of the fifth fails. That fifth one has already
	// been taken from the log, so 5 of the 10 remain unread, not 6.
	fake::fault_from = buf + 4;
	EXPECT_EQ(-EFAULT, do_syslog(2, buf, sizeof(buf)));
	fake::fault_from = nullptr;
	EXPECT_EQ("<6>a", std::string(buf, 4));
	EXPECT_EQ(10 - 5, fake::syslog_unread());

	fake::fault_from = buf + 2;
	EXPECT_EQ(-EFAULT, do_syslog(3, buf, sizeof(buf)));
	fake::fault_from = nullptr;
}

TEST_F(Log, SyslogConsoleLevelCommands)
{
	// Command 6 lowers the console level to the minimum, 7 puts it back to the default and 8 sets
	// a given level.
	EXPECT_EQ(0, do_syslog(6, nullptr, 0));
	EXPECT_EQ(1, console_loglevel);
	EXPECT_EQ(0, do_syslog(7, nullptr, 0));
	EXPECT_EQ(7, console_loglevel);
	EXPECT_EQ(0, do_syslog(8, nullptr, 1));
	EXPECT_EQ(1, console_loglevel);
	EXPECT_EQ(0, do_syslog(8, nullptr, 8));
	EXPECT_EQ(8, console_loglevel);
	// With the minimum at 3, both a request for 2 and command 6 end at 3.
	minimum_console_loglevel = 3;
	EXPECT_EQ(0, do_syslog(8, nullptr, 2));
	EXPECT_EQ(3, console_loglevel) << "raised to the minimum";
	EXPECT_EQ(0, do_syslog(6, nullptr, 0));
	EXPECT_EQ(3, console_loglevel);
}

// ---------------------------------------------------------------------------
// Consoles

TEST_F(Log, ConsolesGetLinesBelowTheirLevelWithoutTokens)
{
	fake::Console c("fake", -1, CONSOLE_REPLAY_LOG);
	register_console(&c.con);
	ASSERT_EQ(&c.con, console_drivers);
	// The index of -1 asked for any number, and registration settled on 0.
	EXPECT_EQ(0, c.con.index);
	EXPECT_EQ(CONSOLE_ENABLED | CONSOLE_DEVICE | CONSOLE_REPLAY_LOG, c.con.flags);
	// Registration itself prints a line, so the writes and the log are emptied before the messages
	// under test.
	c.writes.clear();
	fake::drain_log();

	// Only messages with a level number below 4 reach the console. Level 4 itself does not, and
	// neither does the plain line, which gets the default level 4.
	console_loglevel = 4;
	printk("<3>error\n");
	printk("<4>warning\n");
	printk("plain\n"); // default level 4
	EXPECT_EQ("error\n", c.text());
	EXPECT_EQ("<3>error\n<4>warning\n<4>plain\n", fake::syslog_read_all()) << "all are logged";

	ignore_loglevel = 1;
	c.writes.clear();
	printk("<7>debug\n");
	EXPECT_EQ("debug\n", c.text());
	EXPECT_FALSE(c.irqs_were_on_in_write) << "consoles write with interrupts off";
}

TEST_F(Log, AMessageSplitOverTwoCallsKeepsItsLevel)
{
	fake::Console c("fake", -1, 0);
	register_console(&c.con);
	console_loglevel = 4;

	c.writes.clear();
	// With the semaphore free each call prints at once, hence two writes. The second call carries
	// no token and would be dropped at the default level 4, so it must inherit level 3 from the
	// first.
	printk("<3>abc");
	printk("def\n");
	EXPECT_EQ((std::vector<std::string>{"abc", "def\n"}), c.writes);

	c.writes.clear();
	printk("<5>abc");
	printk("def\n");
	EXPECT_TRUE(c.writes.empty());

	// Held semaphore: one batch later, one write per line.
	c.writes.clear();
	// While the semaphore is held, printk only stores text. The release then filters line by line:
	// "two" at level 6 is dropped, and "three" and "more" go out in one write because both are
	// already in the ring.
	acquire_console_sem();
	printk("<3>one\n<6>two\n");
	printk("<2>three");
	printk("more\n");
	EXPECT_TRUE(c.writes.empty()) << "the holder prints";
	release_console_sem();
	EXPECT_EQ((std::vector<std::string>{"one\n", "threemore\n"}), c.writes);
}

TEST_F(Log, RegistrationReplaysTheReadableLog)
{
	printk("<6>before one\n");
	printk("<6>before two\n");
	char buf[8];
	do_syslog(2, buf, 4); // a reader took "<6>b"

	fake::Console replay("fake", 0, CONSOLE_REPLAY_LOG);
	register_console(&replay.con);
	// The replay starts at the read position, not at the oldest kept text, so the four characters
	// already taken are missing.
	EXPECT_EQ("efore one\nbefore two\nconsole [fake0] enabled\n", replay.text());
	unregister_console(&replay.con);

	fake::Console plain("fake", 0, 0);
	register_console(&plain.con);
	// Without CONSOLE_REPLAY_LOG the registration writes nothing, not even the line saying the
	// console is enabled. Output begins with the next message.
	EXPECT_EQ("", plain.text());
	printk("<6>after\n");
	EXPECT_EQ("after\n", plain.text());
}

TEST_F(Log, OutputAcrossTheRingEndArrivesWhole)
{
	fake::Console c("fake", -1, 0);
	register_console(&c.con);
	const std::string line = stream(0, 93); // with "<4>" and "\n": 97 characters
	std::string want;
	size_t lines = 0;
	bool split = false;
	// 97 does not divide 131072, so the lines fall at different places on each lap of the ring.
	// The limit of 4053 lines is about three laps, in case the ring's end first falls where it
	// splits no console text.
	while (!split && lines < 3 * 131072 / 97) {
		c.writes.clear();
		printk("%s\n", line.c_str());
		lines++;
		// Two writes for one line mean that it was handed over in two pieces, one from the end of
		// the ring and one from its start.
		split = c.writes.size() == 2;
		EXPECT_EQ(line + "\n", c.text());
	}
	EXPECT_TRUE(split) << "some line straddled the ring's end";
}

TEST_F(Log, OfflineProcessorPrintsOnlyThroughAnyCpuConsoles)
{
	fake::Console c("fake", -1, 0);
	register_console(&c.con);
	c.writes.clear();
	cpu_online_map.bits[0] = 0;
	printk("<3>from a processor coming up\n");
	EXPECT_TRUE(c.writes.empty());
	c.con.flags |= CONSOLE_ANY_CPU;
	printk("<3>again\n");
	// The message refused earlier was kept in the ring and goes out ahead of the new one as soon
	// as the console may be used.
	EXPECT_EQ("from a processor coming up\nagain\n", c.text());
}

TEST_F(Log, BootConsoleHandOver)
{
	fake::Console boot("early", -1, CONSOLE_REPLAY_LOG | CONSOLE_BOOT);
	printk("<6>early text\n");
	register_console(&boot.con);
	EXPECT_EQ("early text\nconsole [early0] enabled\n", boot.text());

	// A second boot console is refused.
	fake::Console boot2("early2", -1, CONSOLE_BOOT);
	register_console(&boot2.con);
	// A result of 1 means the console was not on the list, which shows that its registration had
	// been refused.
	EXPECT_EQ(1, unregister_console(&boot2.con));

	fake::Console real("real", -1, CONSOLE_REPLAY_LOG);
	boot.writes.clear();
	register_console(&real.con);
	// The hand-over line is printed while the boot console is still registered, so it is the last
	// thing that console shows.
	EXPECT_EQ("console handover: boot [early0] -> real [real0]\n", boot.text());
	EXPECT_EQ("", real.text()) << "the boot console already showed the old text";
	EXPECT_EQ(&real.con, console_drivers);
	EXPECT_EQ(nullptr, real.con.next);
	EXPECT_EQ(0, real.con.flags & CONSOLE_REPLAY_LOG);
	EXPECT_NE(0, real.con.flags & CONSOLE_DEVICE);
	EXPECT_EQ(1, unregister_console(&boot.con)) << "the boot console is gone";
	// 51 is the length of the expected line: 3 for the token, 47 for the text and 1 for the
	// newline. It must change along with the names used here.
	EXPECT_EQ("<6>console handover: boot [early0] -> real [real0]\n",
		  fake::syslog_read_all().substr(fake::syslog_read_all().size() - 51));

	boot.writes.clear();
	printk("<6>later\n");
	EXPECT_EQ("later\n", real.text());
	EXPECT_TRUE(boot.writes.empty());
}

TEST_F(Log, BootConsoleLeftAtTheEndOfStartUpIsTurnedOff)
{
	fake::Console boot("early", -1, CONSOLE_BOOT);
	register_console(&boot.con);
	boot.writes.clear();
	EXPECT_EQ(0, disable_boot_consoles());
	// The notice is printed before the console is removed, so it still appears there.
	EXPECT_EQ("turn off boot console early0\n", boot.text());
	EXPECT_EQ(nullptr, console_drivers);
	EXPECT_EQ("<6>turn off boot console early0\n",
		  fake::syslog_read_all().substr(fake::syslog_read_all().size() - 32));

	// A real console first in the list stays.
	fake::Console real("real", -1, 0);
	register_console(&real.con);
	EXPECT_EQ(0, disable_boot_consoles());
	EXPECT_EQ(&real.con, console_drivers);
	EXPECT_EQ(0, unregister_console(&real.con));
}

TEST_F(Log, SetupFailureLeavesTheConsoleOut)
{
	fake::Console c("fake", -1, 0, true);
	c.setup_result = -19;
	register_console(&c.con);
	EXPECT_EQ(nullptr, console_drivers);
	EXPECT_EQ((std::vector<std::string>{"(null)"}), c.setups);
	EXPECT_EQ(0, c.con.flags & CONSOLE_ENABLED);
}

TEST_F(Log, StopStartUnblankAndDevice)
{
	// The callbacks below are plain function pointers, so their lambdas cannot capture and need
	// static variables. The driver address is made up: this test only compares it.
	static int unblanks;
	static struct tty_driver *const driver = reinterpret_cast<struct tty_driver *>(0x1234);
	fake::Console c("fake", -1, 0);
	c.con.unblank = [] { unblanks++; };
	c.con.device = [](struct console *co, int *index) {
		*index = co->index;
		return driver;
	};
	register_console(&c.con);
	c.writes.clear();

	console_stop(&c.con);
	printk("<3>hidden\n");
	console_unblank();
	EXPECT_EQ(0, unblanks) << "a stopped console is not unblanked";
	console_start(&c.con);
	printk("<3>shown\n");
	// A stopped console misses text for good: "hidden" is not delivered once the console is
	// started again.
	EXPECT_EQ("shown\n", c.text());
	console_unblank();
	EXPECT_EQ(1, unblanks);

	// During an oops a busy semaphore makes unblanking give up.
	oops_in_progress = 1;
	ASSERT_EQ(0, try_acquire_console_sem());
	console_unblank();
	EXPECT_EQ(1, unblanks);
	// The semaphore is still taken after console_unblank returned, so it did not release a
	// semaphore that it had failed to get.
	EXPECT_EQ(-1, try_acquire_console_sem());
	release_console_sem();
	oops_in_progress = 0;

	int index = -1;
	EXPECT_EQ(driver, console_device(&index));
	EXPECT_EQ(0, index);
	EXPECT_EQ(0, have_callable_console());
}

// The text goes to the terminal's driver as it is: not into the log, not
// to the consoles, and nowhere when there is no terminal or no write.
TEST_F(Log, TtyWriteMessageGoesStraightToTheDriver)
{
	static std::string written;
	static struct tty_struct *written_to;
	fake::Console c("fake", -1, 0);
	register_console(&c.con);
	c.writes.clear();
	fake::drain_log();

	struct tty_driver driver = {};
	struct tty_struct tty = {};
	tty.driver = &driver;
	driver.write = [](struct tty_struct *t, const unsigned char *buf, int count) {
		written_to = t;
		written.append(reinterpret_cast<const char *>(buf), (size_t)count);
		return count;
	};
	tty_write_message(&tty, "sda1: write failed, user block limit reached.\r\n");
	EXPECT_EQ("sda1: write failed, user block limit reached.\r\n", written);
	EXPECT_EQ(&tty, written_to);
	EXPECT_EQ("", fake::syslog_read_all());
	EXPECT_TRUE(c.writes.empty());

	written.clear();
	// Without a terminal, or with a driver that has no write, the call must return without doing
	// anything. Following either null pointer would crash the test.
	tty_write_message(nullptr, "lost");
	driver.write = nullptr;
	tty_write_message(&tty, "lost");
	EXPECT_EQ("", written);
}

// Console drivers yield through console_conditional_schedule, which reads
// this flag: the holder of the semaphore taken in process context must set
// the very flag it reads, and a release must clear it.
TEST_F(Log, ConsoleSemaphoreHolderMaySchedule)
{
	acquire_console_sem();
	EXPECT_EQ(1, console_may_schedule);
	release_console_sem();
	EXPECT_EQ(0, console_may_schedule);
	ASSERT_EQ(0, try_acquire_console_sem());
	EXPECT_EQ(0, console_may_schedule) << "a trylock may come from atomic context";
	release_console_sem();
}

TEST_F(Log, SuspendedConsolesQueueUntilResumed)
{
	fake::Console c("fake", -1, 0);
	register_console(&c.con);
	c.writes.clear();
	// The notice is printed before the consoles go quiet. Later text waits in the ring until
	// resume_console, which has to follow in the same test because TearDown expects the semaphore
	// to be free.
	suspend_console();
	EXPECT_EQ("Suspending console(s)\n", c.text());
	printk("<3>while asleep\n");
	EXPECT_EQ("Suspending console(s)\n", c.text());
	// Console users during the suspension take the secondary semaphore.
	acquire_console_sem();
	release_console_sem();
	resume_console();
	EXPECT_EQ("Suspending console(s)\nwhile asleep\n", c.text());
}

// ---------------------------------------------------------------------------
// Waking readers and the no-wake path

TEST_F(Log, ReadersAreWokenUnlessAskedNotTo)
{
	// The wait queue of ve0 has to be there before a waiter can be put on it, so one message is
	// logged first.
	printk("<6>attach\n");
	ASSERT_NE(nullptr, ve0._log_wait);
	fake::Waiter klogd(ve0._log_wait);
	fake::Console c("fake", -1, 0);
	register_console(&c.con);
	fake::wakes.clear();

	printk("<6>wake\n");
	EXPECT_EQ((std::vector<wait_queue_head_t *>{ve0._log_wait}), fake::wakes);

	oops_in_progress = 1;
	printk("<6>oops\n");
	EXPECT_EQ(1u, fake::wakes.size()) << "no wake-ups during an oops";
	oops_in_progress = 0;

	// The no-wake path prints but wakes nobody.
	printk_no_wake_var[0].flag = 1;
	c.writes.clear();
	printk("<6>quiet\n");
	EXPECT_EQ("quiet\n", c.text());
	EXPECT_EQ(1u, fake::wakes.size());

	// With the semaphore busy it leaves the text to the holder.
	ASSERT_EQ(0, try_acquire_console_sem());
	printk("<6>for the holder\n");
	// The flag is cleared before the release, so the release takes the normal path and wakes the
	// readers for the text that was left behind.
	printk_no_wake_var[0].flag = 0;
	c.writes.clear();
	release_console_sem();
	EXPECT_EQ("for the holder\n", c.text());
	EXPECT_EQ(2u, fake::wakes.size()) << "the holder wakes the readers";
}

TEST_F(Log, PeriodicFlushPrintsStrandedText)
{
	fake::Console c("fake", -1, CONSOLE_ANY_CPU);
	register_console(&c.con);
	printk("<6>attach\n");
	fake::Waiter klogd(ve0._log_wait);
	c.writes.clear();
	fake::wakes.clear();

	// Text from a processor not yet online, with no console usable there,
	// stays in the ring...
	c.con.flags &= ~CONSOLE_ANY_CPU;
	cpu_online_map.bits[0] = 0;
	printk("<6>stranded\n");
	EXPECT_TRUE(c.writes.empty());
	// Coming online prints nothing by itself. The text would otherwise wait for the next use of
	// the console.
	cpu_online_map.bits[0] = 1;
	// ...until the periodic flush prints it and wakes the readers.
	conswakeup_timer_call(0);
	EXPECT_EQ("stranded\n", c.text());
	EXPECT_EQ(1u, fake::wakes.size());
	EXPECT_EQ(0, fake::sem_wakes);

}

// ---------------------------------------------------------------------------
// Rate limits

TEST(RateLimit, PrintkRatelimitBurstAndRefill)
{
	// These tests do not use the Log fixture, so they have to reset the fakes and empty the log
	// themselves.
	fake::reset();
	fake::drain_log();
	// The first call ever comes long after the counter's start: the bucket is full.
	jiffies = INITIAL_JIFFIES + 10;
	for (int i = 0; i < 10; i++)
		EXPECT_EQ(1, __printk_ratelimit(5000, 10)) << i;
	EXPECT_EQ(0, __printk_ratelimit(5000, 10));
	jiffies = jiffies + 500;
	EXPECT_EQ(0, __printk_ratelimit(5000, 10)) << "500 jiffies refill a tenth of a token";
	// 500 + 4500 jiffies make one whole token, so part refills add up even across a refused call.
	// The call that passes also reports the two refused before it.
	jiffies = jiffies + 4500;
	EXPECT_EQ(1, __printk_ratelimit(5000, 10));
	EXPECT_EQ("<4>printk: 2 messages suppressed.\n", fake::syslog_read_all());

	// A long quiet period refills the whole burst, no more.
	jiffies = jiffies + 1000000;
	int allowed = 0;
	for (int i = 0; i < 20; i++)
		allowed += printk_ratelimit();
	// 1000000 jiffies are worth far more than one burst, yet the bucket holds no more than that.
	// The check needs a burst of at most 20, the number of calls made.
	EXPECT_EQ(printk_ratelimit_burst, allowed);
	fake::drain_log();
}

TEST(RateLimit, TimedRatelimit)
{
	jiffies = 1000;
	unsigned long deadline = 0;
	EXPECT_EQ(1, printk_timed_ratelimit(&deadline, 100));
	EXPECT_EQ(1100u, deadline);
	EXPECT_EQ(0, printk_timed_ratelimit(&deadline, 100));
	jiffies = 1100;
	EXPECT_EQ(0, printk_timed_ratelimit(&deadline, 100)) << "the deadline itself has not passed";
	jiffies = 1101;
	EXPECT_EQ(1, printk_timed_ratelimit(&deadline, 100));
	// The new deadline counts from the current time, 1101 + 100, not from the old deadline.
	EXPECT_EQ(1201u, deadline);
	// Across the counter's wrap.
	jiffies = 0xFFFFFFF0UL;
	deadline = 0xFFFFFFF0UL + 0x20; // wraps to 0x10
	// The deadline 0x10 is numerically smaller than the current time but lies 0x20 jiffies ahead.
	// A plain comparison of the two would wrongly let this call through.
	EXPECT_EQ(0, printk_timed_ratelimit(&deadline, 100));
}

TEST(RateLimit, QzRatelimit)
{
	jiffies = 50000;
	struct qz_rate_info r = {3, 100, 0, 0};
	int got[4];
	for (int &g : got)
		g = qz_ratelimit(&r);
	EXPECT_EQ(1, got[0]);
	EXPECT_EQ(1, got[1]);
	EXPECT_EQ(1, got[2]);
	EXPECT_EQ(0, got[3]);
	// The refused fourth call is not added to the count.
	EXPECT_EQ(3, r.count);
	EXPECT_EQ(50000u, r.last);
	// 250 jiffies later: 3 - 2 = 1, then this event makes 2.
	jiffies = 50250;
	EXPECT_EQ(1, qz_ratelimit(&r));
	EXPECT_EQ(2, r.count);
	// A long silence empties the count.
	jiffies = 90000;
	EXPECT_EQ(1, qz_ratelimit(&r));
	// 39750 jiffies cover far more intervals than the 2 events counted. The count stops at zero
	// instead of going below it, and this event makes it 1.
	EXPECT_EQ(1, r.count);
	// A zero interval never limits and never divides by zero.
	struct qz_rate_info z = {1, 0, 0, 0};
	for (int i = 0; i < 5; i++)
		EXPECT_EQ(1, qz_ratelimit(&z));
}

// ---------------------------------------------------------------------------
// Container logs

class ContainerLog : public Log {
protected:
	wait_queue_head_t wait;
	// The container's structure only points to these counters, so the fixture owns them. The
	// unread text is what lies between start and end, and logged is the amount kept.
	unsigned long start = 0, end = 0, logged = 0;
	// Starts zeroed, so there is no log buffer until the first message to the container's log
	// allocates one.
	struct ve_struct ve = {};

	void SetUp() override
	{
		Log::SetUp();
		init_waitqueue_head(&wait);
		ve.veid = 101;
		ve._log_wait = &wait;
		ve._log_start = &start;
		ve._log_end = &end;
		ve._logged_chars = &logged;
	}
	void TearDown() override
	{
		// The task returns to the host first, so the base clean-up works on the host's log and
		// nothing runs in a container whose buffer has been freed.
		fake::task.ve_task_info.exec_env = &ve0;
		free(ve.log_buf);
		Log::TearDown();
	}
	// The environment of the current task decides which log do_syslog and ve_printk work on, so
	// enter and leave switch between the two logs.
	void enter() { fake::task.ve_task_info.exec_env = &ve; }
	void leave() { fake::task.ve_task_info.exec_env = &ve0; }
};

TEST_F(ContainerLog, VePrintkRoutesByFlags)
{
	fake::Console c("fake", -1, 0);
	register_console(&c.con);
	c.writes.clear();
	enter();
	struct {
		int dst;
		const char *text;
		bool host, own;
	} cases[] = {
		{VE_LOG, "own\n", false, true},
		{VE0_LOG, "host\n", true, false},
		{VE_LOG_BOTH, "both\n", true, true},
		{0, "none\n", false, false},
	};
	for (const auto &k : cases) {
		// drain_log acts on the log of the current environment, so the host's is emptied from
		// outside. The container's is marked as read by moving start up to end.
		leave();
		fake::drain_log();
		enter();
		start = end;
		int ret = ve_printk(k.dst, "%s", k.text);
		// A message sent to both logs is counted once: "both\n" returns 5 + 3 = 8, not 16.
		EXPECT_EQ(k.own || k.host ? (int)strlen(k.text) + 3 : 0, ret) << k.text;
		EXPECT_EQ(&ve, get_exec_env()) << "the environment is restored";
		EXPECT_EQ(k.own ? (int)strlen(k.text) + 3 : 0, fake::syslog_unread()) << k.text;
		leave();
		EXPECT_EQ(k.host ? (int)strlen(k.text) + 3 : 0, fake::syslog_unread()) << k.text;
		enter();
	}
	leave();
	EXPECT_EQ("host\nboth\n", c.text()) << "a container's own log never reaches the consoles";

	// From the host every flag writes the host log.
	fake::drain_log();
	EXPECT_EQ(7, ve_printk(VE_LOG, "<3>abc\n"));
	EXPECT_EQ(7, fake::syslog_unread());
}

TEST_F(ContainerLog, OwnLogIsOnePageAndItsOwnSyslog)
{
	enter();
	EXPECT_EQ(4096, do_syslog(10, nullptr, 0));
	std::string chunk(1000, 'x');
	// The five pieces and their one token make 5003 characters, and the last message adds 7, so
	// the oldest text is lost and the counts stop at one page of 4096.
	for (int i = 0; i < 5; i++)
		ve_printk(VE_LOG, "%s", chunk.c_str());
	ve_printk(VE_LOG, "<2>end\n");
	EXPECT_EQ(4096, fake::syslog_unread());
	EXPECT_EQ(4096u, logged);
	EXPECT_EQ(4096u, end - start);
	std::string all = fake::syslog_read_all();
	ASSERT_EQ(4096u, all.size());
	// The line was still open, so "<2>" is kept as ordinary text in the middle of it. Together
	// with one 'x' before it, that fills the last 8 characters.
	EXPECT_EQ("x<2>end\n", all.substr(4088));

	// The console level belongs to the host.
	EXPECT_EQ(0, do_syslog(6, nullptr, 0));
	// Inside a container the level commands report success but change nothing, even for level 9,
	// which the host refuses.
	EXPECT_EQ(0, do_syslog(8, nullptr, 1));
	EXPECT_EQ(0, do_syslog(8, nullptr, 9));
	EXPECT_EQ(7, console_loglevel);

	// Clearing acts on the container's log only.
	leave();
	printk("<6>host\n");
	enter();
	EXPECT_EQ(0, do_syslog(5, nullptr, 0));
	EXPECT_EQ(0u, logged);
	leave();
	EXPECT_EQ("<6>host\n", fake::syslog_read_all());
}

TEST_F(ContainerLog, ReadersAreWokenAndAllocationFailureIsReported)
{
	enter();
	fake::page_alloc_fails = true;
	EXPECT_EQ(-ENOMEM, ve_printk(VE_LOG, "lost\n"));
	// A failed allocation leaves the container's log untouched, so the next message simply tries
	// again and succeeds below.
	EXPECT_EQ(nullptr, ve.log_buf);
	EXPECT_EQ(0u, end);
	fake::page_alloc_fails = false;

	fake::Waiter reader(&wait);
	fake::wakes.clear();
	EXPECT_EQ(8, ve_printk(VE_LOG, "kept\n"));
	ASSERT_NE(nullptr, ve.log_buf);
	EXPECT_EQ(0, reinterpret_cast<unsigned long>(ve.log_buf) & 4095);
	// Only the container's own queue is woken, not the one that belongs to the host.
	EXPECT_EQ((std::vector<wait_queue_head_t *>{&wait}), fake::wakes);
	char buf[16];
	int n = do_syslog(2, buf, sizeof(buf));
	EXPECT_EQ("<4>kept\n", std::string(buf, n));
	leave();
}

} // namespace
