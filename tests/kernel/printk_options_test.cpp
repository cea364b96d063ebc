// Boot options of the kernel log, in a binary of their own because they leave
// state behind for good: "console=" choices and preferred-console selection,
// "log_buf_len=", "boot_delay=", "time", "ignore_loglevel", "no_console_suspend".
#include "printk_fakes.h"
#include "fake_cpu.h"

#include <kavix/errno.h>
#include <kavix/init.h>
#include <kavix/jiffies.h>
#include <kavix/moduleparam.h>

// Owned by the delay calibration.
extern "C" unsigned long preset_lpj;

namespace {

class Options : public ::testing::Test {
protected:
	void SetUp() override
	{
		fake::reset();
		fake::unregister_all_consoles();
		fake::drain_log();
	}
	void TearDown() override
	{
		fake::unregister_all_consoles();
		EXPECT_TRUE(fakecpu::irqs_enabled());
		EXPECT_EQ(0, fake::sleeps);
	}
};

// The tests below run in order: the command-line table only grows.
TEST_F(Options, BootConsoleHandsOverToTheChosenDevice)
{
	// Early options are parsed before "console=": the early console registers
	// with no choice made and takes the log.
	printk("<6>first words\n");
	fake::Console early("earlyser", -1, CONSOLE_REPLAY_LOG | CONSOLE_BOOT);
	register_console(&early.con);
	ASSERT_EQ(&early.con, console_drivers);
	EXPECT_EQ("first words\nconsole [earlyser0] enabled\n", early.text());

	char choice[] = "hvc0";
	EXPECT_EQ(1, console_setup(choice));
	fake::Console other("lp", -1, 0, true);
	register_console(&other.con);
	EXPECT_EQ(&early.con, console_drivers) << "a console nobody chose is not taken";
	EXPECT_EQ(nullptr, early.con.next);

	fake::Console hvc("hvc", -1, CONSOLE_REPLAY_LOG, true);
	early.writes.clear();
	register_console(&hvc.con);
	EXPECT_EQ("console handover: boot [earlyser0] -> real [hvc0]\n", early.text());
	EXPECT_EQ(&hvc.con, console_drivers);
	EXPECT_EQ(nullptr, hvc.con.next);
	EXPECT_EQ("", hvc.text());
	EXPECT_EQ((std::vector<std::string>{"(null)"}), hvc.setups);
}

TEST_F(Options, ConsoleChoicesPickTheLastAsDevice)
{
	// The kernel keeps its command line: options point into it for good.
	static char a[] = "ttyS0,115200";
	static char b[] = "tty0";
	EXPECT_EQ(1, console_setup(a));
	EXPECT_EQ(1, console_setup(b));

	fake::Console serial("ttyS", -1, CONSOLE_REPLAY_LOG, true);
	fake::Console vt("tty", -1, CONSOLE_REPLAY_LOG, true);
	fake::Console other("lp", -1, 0, true);
	register_console(&serial.con);
	register_console(&vt.con);
	register_console(&other.con);

	EXPECT_EQ((std::vector<std::string>{"115200"}), serial.setups);
	EXPECT_EQ((std::vector<std::string>{"(null)"}), vt.setups);
	EXPECT_TRUE(other.setups.empty()) << "a console nobody chose is not set up";
	EXPECT_EQ(0, serial.con.index);
	EXPECT_EQ(0, vt.con.index);

	// tty0 is the console device, at the head; ttyS0 is enabled behind it.
	ASSERT_EQ(&vt.con, console_drivers);
	EXPECT_EQ(&serial.con, vt.con.next);
	EXPECT_EQ(nullptr, serial.con.next);
	EXPECT_NE(0, vt.con.flags & CONSOLE_DEVICE);
	EXPECT_EQ(0, serial.con.flags & CONSOLE_DEVICE);
	EXPECT_NE(0, serial.con.flags & CONSOLE_ENABLED);

	vt.writes.clear();
	serial.writes.clear();
	printk("<3>both\n");
	EXPECT_EQ("both\n", vt.text());
	EXPECT_EQ("both\n", serial.text());

	// Removing the device makes the next head the device.
	EXPECT_EQ(0, unregister_console(&vt.con));
	EXPECT_EQ(1, unregister_console(&vt.con));
	EXPECT_EQ(&serial.con, console_drivers);
	EXPECT_NE(0, serial.con.flags & CONSOLE_DEVICE);
}

TEST_F(Options, ConsoleValuesAreParsedIntoNameIndexAndOptions)
{
	// ttyS1,115200n8 and a bare digit, which means ttyS.
	char a[] = "ttyS1,115200n8";
	EXPECT_EQ(1, console_setup(a));
	fake::Console s1("ttyS", 1, 0, true);
	register_console(&s1.con);
	EXPECT_EQ((std::vector<std::string>{"115200n8"}), s1.setups);
	EXPECT_NE(0, s1.con.flags & CONSOLE_DEVICE);
	fake::unregister_all_consoles();

	char b[] = "3";
	EXPECT_EQ(1, console_setup(b));
	fake::Console s3("ttyS", 3, 0, true);
	register_console(&s3.con);
	EXPECT_EQ(&s3.con, console_drivers);
	EXPECT_NE(0, s3.con.flags & CONSOLE_DEVICE);
	EXPECT_EQ((std::vector<std::string>{"(null)"}), s3.setups);
	fake::unregister_all_consoles();

	// A console index other than the choice's does not match.
	fake::Console s2("ttyS", 2, 0, true);
	register_console(&s2.con);
	EXPECT_EQ(nullptr, console_drivers);

	// A failing setup leaves the choice's console out.
	char c[] = "ttyS7";
	console_setup(c);
	fake::Console s7("ttyS", 7, 0, true);
	s7.setup_result = -5;
	register_console(&s7.con);
	EXPECT_EQ(nullptr, console_drivers);
	EXPECT_EQ(0, s7.con.flags & CONSOLE_ENABLED);
}

TEST_F(Options, PreferredConsoleTableFillsAndRenames)
{
	// Entries so far: hvc0, ttyS0, tty0, ttyS1, ttyS3, ttyS7.
	char name[] = "ttyS";
	EXPECT_EQ(0, add_preferred_console(name, 0, nullptr)) << "an existing choice is only selected";
	fake::Console s0("ttyS", 0, 0, true);
	register_console(&s0.con);
	EXPECT_NE(0, s0.con.flags & CONSOLE_DEVICE) << "the re-selected choice becomes the device";
	EXPECT_EQ((std::vector<std::string>{"115200"}), s0.setups) << "with its original options";
	fake::unregister_all_consoles();

	char longname[] = "averyverylongname";
	EXPECT_EQ(0, add_preferred_console(longname, 0, nullptr));
	char n6[] = "six";
	EXPECT_EQ(0, add_preferred_console(n6, 6, nullptr));
	char n8[] = "eight";
	EXPECT_EQ(-E2BIG, add_preferred_console(n8, 8, nullptr));

	// The long name was cut to seven characters; a choice that is not the
	// selected one enables its console without making it the device.
	fake::Console cut("averyve", 0, 0, false);
	register_console(&cut.con);
	EXPECT_EQ(&cut.con, console_drivers);
	EXPECT_EQ(CONSOLE_ENABLED, cut.con.flags);
	fake::unregister_all_consoles();
	EXPECT_EQ(0, add_preferred_console(longname, 0, nullptr)) << "still selectable when full";
	fake::Console cut2("averyve", 0, 0, false);
	register_console(&cut2.con);
	EXPECT_EQ(CONSOLE_ENABLED | CONSOLE_DEVICE, cut2.con.flags);
	fake::unregister_all_consoles();

	char old_name[] = "six", new_name[] = "ttyUSB";
	char opts[] = "9600";
	EXPECT_EQ(7, update_console_cmdline(old_name, 6, new_name, 0, opts));
	EXPECT_EQ(-1, update_console_cmdline(old_name, 6, new_name, 0, opts));
	EXPECT_EQ(0, add_preferred_console(new_name, 0, nullptr));
	fake::Console usb("ttyUSB", -1, 0, true);
	register_console(&usb.con);
	EXPECT_EQ(&usb.con, console_drivers);
	EXPECT_EQ((std::vector<std::string>{"9600"}), usb.setups);
}

TEST_F(Options, LogBufLenEnlargesAndKeepsUnreadText)
{
	printk("<6>read already\n");
	char buf[64];
	do_syslog(2, buf, sizeof(buf));
	printk("<6>not read yet\n");
	ASSERT_EQ(131072, do_syslog(10, nullptr, 0));

	char small[] = "100k";
	EXPECT_EQ(1, log_buf_len_setup(small));
	EXPECT_EQ(131072, do_syslog(10, nullptr, 0)) << "rounds to 128K: not larger";

	fake::bootmem_fails = true;
	char big[] = "1M";
	EXPECT_EQ(1, log_buf_len_setup(big));
	fake::bootmem_fails = false;
	EXPECT_EQ(131072, do_syslog(10, nullptr, 0));

	char odd[] = "600k";
	EXPECT_EQ(1, log_buf_len_setup(odd));
	EXPECT_EQ(1048576ul, fake::bootmem_size);
	EXPECT_EQ(1048576, do_syslog(10, nullptr, 0));

	char rest[256];
	int n = do_syslog(2, rest, sizeof(rest));
	EXPECT_EQ("<6>not read yet\n<4>log_buf_len: allocation failed\n<5>log_buf_len: 1048576\n",
		  std::string(rest, n));
	std::string kept = fake::syslog_read_all();
	EXPECT_NE(std::string::npos, kept.find("<6>read already\n<6>not read yet\n<4>log_buf_len: allocation failed\n"))
		<< kept;

	// The larger ring holds more than the old size.
	std::string chunk(1000, 'z');
	for (int i = 0; i < 200; i++)
		printk("%s", chunk.c_str());
	printk("\n");
	EXPECT_EQ(200001 + 3, fake::syslog_unread());
}

TEST_F(Options, BootDelayIsBoundedAndOnlyWhileBooting)
{
	char too_long[] = "20000";
	EXPECT_EQ(1, boot_delay_setup(too_long));
	EXPECT_EQ(0, boot_delay);
	EXPECT_EQ(1000000ull, printk_delay_msec);

	preset_lpj = 2345678;
	char five[] = "5";
	fake::drain_log();
	EXPECT_EQ(1, boot_delay_setup(five));
	EXPECT_EQ(5, boot_delay);
	EXPECT_EQ(2345000ull, printk_delay_msec);
	EXPECT_EQ("<7>boot_delay: 5, preset_lpj: 2345678, lpj: 2345678, HZ: 1000, printk_delay_msec: 2345000\n",
		  fake::syslog_read_all());

	// While booting each message waits until boot_delay jiffies have passed.
	system_state = SYSTEM_BOOTING;
	fake::touch_advances_jiffies = true;
	fake::nmi_touches = 0;
	printk("<6>slow\n");
	EXPECT_EQ(6, fake::nmi_touches);
	system_state = SYSTEM_RUNNING;
	fake::nmi_touches = 0;
	printk("<6>fast\n");
	EXPECT_EQ(0, fake::nmi_touches);
	boot_delay = 0;
	preset_lpj = 0;
}

TEST_F(Options, TimeParameterOfTheCommandLine)
{
	char line[] = "quiet printk.time=1 root=/dev/sda1";
	unsigned count = (unsigned)(__stop___param - __start___param);
	ASSERT_EQ(0, parse_args("Booting kernel", line, const_cast<struct kernel_param *>(__start___param),
				count, [](char *, char *) { return 0; }));
	EXPECT_EQ(1, printk_time);
	printk_time = 0;
}

TEST_F(Options, FlagOptions)
{
	char empty[] = "";
	char one[] = "1";
	EXPECT_EQ(0, printk_time_setup(one));
	EXPECT_EQ(0, printk_time);
	EXPECT_EQ(1, printk_time_setup(empty));
	EXPECT_EQ(1, printk_time);
	printk_time = 0;

	EXPECT_EQ(1, ignore_loglevel_setup(empty));
	EXPECT_EQ(1, ignore_loglevel);
	EXPECT_NE(std::string::npos, fake::syslog_read_all().find("<6>debug: ignoring loglevel setting.\n"));
	ignore_loglevel = 0;

	EXPECT_EQ(1, console_suspend_disable(empty));
	EXPECT_EQ(0, console_suspend_enabled);
	fake::drain_log();
	suspend_console();
	EXPECT_EQ("", fake::syslog_read_all()) << "consoles stay active";
	EXPECT_EQ(0, is_console_locked());
	resume_console();
}

} // namespace
