// Kernel parameters: how parse_args cuts and routes words (quotes, "=", dashes,
// the fallback), its messages and stop-at-first-error rule, the typed setters'
// conversions and refusals, strings, arrays, getters, and records declared
// into the "__param" section.
#include <gtest/gtest.h>
#include <cstdarg>
#include <cstdio>
#include <algorithm>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace {
// One entry per printk call, level prefix included. Tests compare the whole vector, so an extra,
// missing or reordered message fails them.
std::vector<std::string> log_lines;
} // namespace

extern "C" int printk(const char *fmt, ...)
{
	// Has to hold the message that quotes a 1025-character value; a shorter buffer would cut it
	// and break the comparison.
	char buf[2048];
	va_list ap;
	va_start(ap, fmt);
	int n = std::vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	log_lines.push_back(buf);
	return n;
}

#include "hosted.h"
#include "fake_cpu.h"
#include <asm/irqflags.h>
#include <kavix/errno.h>
#include <kavix/moduleparam.h>


// Records declared the way built-in units declare theirs.
#define MODULE_PARAM_PREFIX "ut."
// The record's name is the prefix plus the first argument, "ut.level", and the variable may be
// called something else.
static int ut_level = 1;
module_param_named(level, ut_level, int, 0644);
// Here the variable's own name becomes the parameter's name, "ut.verbose".
static int verbose;
module_param(verbose, bool, 0);
// Room for seven characters and the terminator.
static char ut_name[8] = "none";
module_param_string(name, ut_name, sizeof(ut_name), 0444);
static int vals[4];
// Receives how many elements the last setting stored.
static unsigned int nvals;
module_param_array(vals, int, &nvals, 0444);

namespace {

using Word = std::pair<std::string, std::string>; // value "<null>" when absent
std::vector<Word> seen;

// Stands in for the caller's fallback. "<null>" keeps a word without "=" apart from one with an
// empty value, and returning 0 lets the parse go on.
int record_unknown(char *param, char *val)
{
	seen.emplace_back(param, val ? val : "<null>");
	return 0;
}

class Params : public ::testing::Test {
protected:
	void SetUp() override
	{
		log_lines.clear();
		seen.clear();
		// parse_args warns when an option turns interrupts on. Starting with them on keeps that
		// warning out of the other tests' logs.
		fakecpu::set_irqs(true);
	}
};

TEST_F(Params, WordsQuotesAndEquals)
{
	struct Case {
		const char *cmdline;
		std::vector<Word> words;
	} cases[] = {
		{"  a b=1   c=\"x y\"  d ", {{"a", "<null>"}, {"b", "1"}, {"c", "x y"}, {"d", "<null>"}}},
		{"x=\"a b c\"", {{"x", "a b c"}}},
		{"x=a b c", {{"x", "a"}, {"b", "<null>"}, {"c", "<null>"}}},
		{"\"q=1 2\" r", {{"q", "1 2"}, {"r", "<null>"}}},
		{"k=v=w", {{"k", "v=w"}}},
		{"e=", {{"e", ""}}},
		{"=v", {{"=v", "<null>"}}}, // a word never starts with its "="
		{"p=\"unterminated", {{"p", "unterminated"}}},
		{"-- init arg", {{"--", "<null>"}, {"init", "<null>"}, {"arg", "<null>"}}},
		{"", {}},
		{"    ", {}},
	};
	for (const Case &c : cases) {
		seen.clear();
		// The parser cuts words by writing terminators into the text, so it needs a writable copy
		// rather than the literal.
		std::string buf = c.cmdline;
		// With no records, each word goes to the fallback.
		EXPECT_EQ(parse_args("test", buf.data(), nullptr, 0, record_unknown), 0) << c.cmdline;
		EXPECT_EQ(seen, c.words) << c.cmdline;
	}
	EXPECT_TRUE(log_lines.empty());
}

// The unknown-word handler of the start-up code puts "=" back and moves a
// quoted value down; that needs the value one byte after the name's end.
TEST_F(Params, QuotedValueStartsRightAfterTheSkippedQuote)
{
	char buf[] = "foo=\"a b\" next";
	char *param, *val;
	char *rest = next_arg(buf, &param, &val);
	EXPECT_STREQ(param, "foo");
	// "foo" takes offsets 0 to 2, "=" is 3 and the opening quote 4, so the value begins at 5.
	EXPECT_EQ(val, param + 5);
	EXPECT_STREQ(val, "a b");
	EXPECT_STREQ(rest, "next");
}

struct Targets {
	int i = 0;
	unsigned char b = 0;
	char *s = nullptr;
	int foo_bar = 0;
	int flag = 0;
};

// The records hold pointers into t, which must therefore outlive the table. "ro" shares i's target
// but has no setter, so setting it is refused with -EPERM.
std::vector<kernel_param> table_for(Targets &t)
{
	return {
		{"i", 0644, param_set_int, param_get_int, {&t.i}},
		{"b", 0644, param_set_byte, param_get_byte, {&t.b}},
		{"s", 0644, param_set_charp, param_get_charp, {&t.s}},
		{"foo_bar", 0644, param_set_int, param_get_int, {&t.foo_bar}},
		{"flag", 0644, param_set_bool, param_get_bool, {&t.flag}},
		{"ro", 0444, nullptr, param_get_int, {&t.i}},
	};
}

TEST_F(Params, RoutesWordsToRecordsAndDashesMatchUnderscores)
{
	Targets t;
	auto table = table_for(t);
	// Covers a hexadecimal number, a dash for an underscore, a flag without a value, a quoted
	// string with a blank, and a word no record claims.
	char buf[] = "i=0x20 foo-bar=7 flag s=\"hello world\" b=200 other=1";
	EXPECT_EQ(parse_args("test", buf, table.data(), table.size(), record_unknown), 0);
	EXPECT_EQ(t.i, 32);
	EXPECT_EQ(t.foo_bar, 7);
	EXPECT_EQ(t.flag, 1);
	ASSERT_NE(t.s, nullptr);
	EXPECT_STREQ(t.s, "hello world");
	// The string setter keeps a pointer instead of a copy, so the command line must live as long
	// as the parameter.
	EXPECT_GE(t.s, buf); // points into the command line itself
	EXPECT_LT(t.s, buf + sizeof(buf));
	EXPECT_EQ(t.b, 200);
	EXPECT_EQ(seen, (std::vector<Word>{{"other", "1"}}));
}

TEST_F(Params, FirstFailingWordStopsTheParseWithItsMessage)
{
	// One character more than the 1024 a string parameter may have.
	std::string long_value(1025, 'x');
	struct Case {
		// Each line sets i to 5 before the failing word and to 7 after it, so i tells where the
		// parse stopped. Where the setter prints a message of its own, it comes before the one
		// from parse_args.
		std::string cmdline;
		// Without a fallback an unclaimed word is an error, -ENOENT.
		bool with_unknown;
		int ret;
		std::vector<std::string> messages;
	} cases[] = {
		{"i=5 b=256 i=7", false, -EINVAL, {"<3>test: `256' invalid for parameter `b'\n"}},
		{"i=5 nosuch=1 i=7", false, -ENOENT, {"<3>test: Unknown parameter `nosuch'\n"}},
		{"i=5 i i=7", false, -EINVAL, {"<3>test: `' invalid for parameter `i'\n"}},
		{"i=5 flag=2 i=7", true, -EINVAL, {"<3>test: `2' invalid for parameter `flag'\n"}},
		{"i=5 s=" + long_value + " i=7", false, -ENOSPC,
		 {"<3>s: string parameter too long\n",
		  "<3>test: `" + long_value + "' too large for parameter `s'\n"}},
		{"i=5 s i=7", false, -EINVAL,
		 {"<3>s: string parameter expected\n", "<3>test: `' invalid for parameter `s'\n"}},
		{"i=5 ro=1 i=7", false, -EPERM, {"<3>test: `1' invalid for parameter `ro'\n"}},
	};
	for (const Case &c : cases) {
		log_lines.clear();
		Targets t;
		auto table = table_for(t);
		// A fresh copy, as the parse changes the text.
		std::string buf = c.cmdline;
		EXPECT_EQ(parse_args("test", buf.data(), table.data(), table.size(),
				     c.with_unknown ? record_unknown : nullptr),
			  c.ret)
			<< c.cmdline.substr(0, 40);
		EXPECT_EQ(t.i, 5) << "words after the failing one must not be looked at";
		EXPECT_EQ(log_lines, c.messages) << c.cmdline.substr(0, 40);
	}
}

int refuse_unknown(char *param, char *val) { return -EINVAL; }

TEST_F(Params, FallbackErrorsStopTheParseToo)
{
	int i = 0;
	kernel_param p = {"i", 0, param_set_int, param_get_int, {&i}};
	char buf[] = "zz=3 i=1";
	// The fallback's return value is passed on and reported in the same words as a setter's
	// -EINVAL.
	EXPECT_EQ(parse_args("mod", buf, &p, 1, refuse_unknown), -EINVAL);
	// "i=1" comes after the refused word and is never reached.
	EXPECT_EQ(i, 0);
	EXPECT_EQ(log_lines, (std::vector<std::string>{"<3>mod: `3' invalid for parameter `zz'\n"}));
}

// A setter with the side effect the warning looks for; it ignores its value and succeeds.
int enable_irqs(const char *, const kernel_param *)
{
	fakecpu::set_irqs(true);
	return 0;
}

TEST_F(Params, WarnsWhenAnOptionEnablesInterrupts)
{
	kernel_param p[] = {{"irqy", 0, enable_irqs, nullptr, {nullptr}},
			    {"quiet", 0, param_set_bool, nullptr, {&p}}};
	int dummy;
	// Replaces the placeholder given in the initialiser, since the bool setter writes an int
	// through this pointer.
	p[1].arg = &dummy;
	fakecpu::set_irqs(false);
	// The state is compared around each option. The first "quiet" leaves interrupts off, "irqy"
	// turns them on and is named, and the last "quiet" finds them on already, so there is one
	// message.
	char buf[] = "quiet irqy quiet";
	// The warning does not make the parse fail.
	EXPECT_EQ(parse_args("early options", buf, p, 2, nullptr), 0);
	EXPECT_EQ(log_lines, (std::vector<std::string>{"<4>parse_args(): option 'irqy' enabled irq's!\n"}));
}

// Every setter with inputs it takes and refuses; a refused value leaves the
// target as it was (bytes 0x5a).
TEST(ParamSetters, NumericAndBooleanConversions)
{
	// For refused inputs the value column is unused. Numbers follow their prefix, so "017" is 15
	// and "-0x10" is -16, and trailing text is ignored, as in "12abc". A missing value means true
	// for bool and false for invbool, but is an error for int.
	struct Case {
		const char *type;
		param_set_fn set;
		const char *val;
		int ret;
		long long value;
	} cases[] = {
		{"int", param_set_int, "12abc", 0, 12},
		{"int", param_set_int, "-0x10", 0, -16},
		{"int", param_set_int, "017", 0, 15},
		{"int", param_set_int, "abc", -EINVAL, 0},
		{"int", param_set_int, "", -EINVAL, 0},
		{"int", param_set_int, nullptr, -EINVAL, 0},
		{"byte", param_set_byte, "255", 0, 255},
		{"byte", param_set_byte, "0x7f", 0, 127},
		{"byte", param_set_byte, "256", -EINVAL, 0},
		{"short", param_set_short, "-32768", 0, -32768},
		{"short", param_set_short, "32767", 0, 32767},
		{"short", param_set_short, "32768", -EINVAL, 0},
		{"short", param_set_short, "-32769", -EINVAL, 0},
		{"ushort", param_set_ushort, "65535", 0, 65535},
		{"ushort", param_set_ushort, "65536", -EINVAL, 0},
		{"uint", param_set_uint, "4294967295", 0, 4294967295LL},
		{"uint", param_set_uint, "x", -EINVAL, 0},
		{"long", param_set_long, "-2147483648", 0, -2147483648LL},
		{"ulong", param_set_ulong, "0xffffffff", 0, 0xffffffffLL},
		{"bool", param_set_bool, "yes", 0, 1},
		{"bool", param_set_bool, "Y", 0, 1},
		{"bool", param_set_bool, "1", 0, 1},
		{"bool", param_set_bool, "no", 0, 0},
		{"bool", param_set_bool, "N", 0, 0},
		{"bool", param_set_bool, "0", 0, 0},
		{"bool", param_set_bool, nullptr, 0, 1},
		{"bool", param_set_bool, "2", -EINVAL, 0},
		{"bool", param_set_bool, "true", -EINVAL, 0},
		{"bool", param_set_bool, "", -EINVAL, 0},
		{"invbool", param_set_invbool, "y", 0, 0},
		{"invbool", param_set_invbool, nullptr, 0, 0},
		{"invbool", param_set_invbool, "n", 0, 1},
		{"invbool", param_set_invbool, "x", -EINVAL, 0},
	};
	for (const Case &c : cases) {
		// Aligned and sized for the widest target, with spare bytes behind the narrower ones to
		// catch a write that is too wide.
		alignas(8) unsigned char store[8];
		std::fill(std::begin(store), std::end(store), 0x5a);
		kernel_param kp = {"p", 0, c.set, nullptr, {store}};
		std::string what = std::string(c.type) + " <- " + (c.val ? c.val : "(none)");
		ASSERT_EQ(c.set(c.val, &kp), c.ret) << what;
		// The whole store is checked, so a setter that writes before it validates is caught.
		if (c.ret) {
			for (unsigned char byte : store)
				EXPECT_EQ(byte, 0x5a) << what;
			continue;
		}
		// Read back with the target's own width and sign. long and ulong are taken as four bytes,
		// like int and uint, and bool targets are ints.
		long long got;
		std::string type = c.type;
		if (type == "byte")
			got = *(unsigned char *)store;
		else if (type == "short")
			got = *(short *)store;
		else if (type == "ushort")
			got = *(unsigned short *)store;
		else if (type == "uint" || type == "ulong")
			got = *(unsigned int *)store;
		else
			got = *(int *)store;
		EXPECT_EQ(got, c.value) << what;
		// Nothing beyond the target's width is touched.
		size_t width = type == "byte" ? 1 : (type == "short" || type == "ushort") ? 2 : 4;
		for (size_t k = width; k < sizeof(store); k++)
			EXPECT_EQ(store[k], 0x5a) << what;
	}
}

TEST(ParamGetters, FormatEachType)
{
	unsigned char b = 65;
	short s = -3;
	unsigned short us = 65535;
	int i = 5, yes = 1, no = 0;
	unsigned int ui = 4000000000u;
	long l = -7;
	unsigned long ul = 0xffffffffUL;
	char text[] = "hi there";
	// The string getter is given the address of the pointer, not the text itself.
	char *cp = text;
	struct Case {
		param_get_fn get;
		void *arg;
		const char *text;
	} cases[] = {
		{param_get_byte, &b, "65"}, // a number, as the setter reads it
		{param_get_short, &s, "-3"},
		{param_get_ushort, &us, "65535"},
		{param_get_int, &i, "5"},
		{param_get_uint, &ui, "4000000000"},
		{param_get_long, &l, "-7"},
		{param_get_ulong, &ul, "4294967295"},
		{param_get_bool, &yes, "Y"},
		{param_get_bool, &no, "N"},
		{param_get_invbool, &yes, "N"},
		{param_get_invbool, &no, "Y"},
		{param_get_charp, &cp, "hi there"},
	};
	for (const Case &c : cases) {
		char buf[64];
		kernel_param kp = {"p", 0444, nullptr, c.get, {c.arg}};
		int len = c.get(buf, &kp);
		EXPECT_STREQ(buf, c.text);
		// The returned length leaves out the terminator.
		EXPECT_EQ(len, (int)std::string(c.text).size()) << c.text;
	}
}

TEST_F(Params, CharpLengthLimit)
{
	char *target = nullptr;
	kernel_param kp = {"cp", 0, param_set_charp, param_get_charp, {&target}};
	// The longest string accepted and the shortest one refused.
	std::string ok(1024, 'a'), too_long(1025, 'a');
	EXPECT_EQ(param_set_charp(ok.c_str(), &kp), 0);
	// The pointer itself is stored, so the caller's string has to stay alive.
	EXPECT_EQ(target, ok.c_str());
	EXPECT_EQ(param_set_charp(too_long.c_str(), &kp), -ENOSPC);
	// A refusal leaves the earlier pointer in place.
	EXPECT_EQ(target, ok.c_str());
	EXPECT_EQ(log_lines, (std::vector<std::string>{"<3>cp: string parameter too long\n"}));
}

TEST_F(Params, CopyStringFitsTheBuffer)
{
	char buffer[8] = "old";
	// The size counts the terminator, so eight bytes take seven characters, the number the message
	// gives.
	param_string_spec spec = {sizeof(buffer), buffer};
	kernel_param kp = {"str", 0644, param_set_copystring, param_get_string, {nullptr}};
	// The braces above fill the generic argument pointer; the string description is assigned by
	// name.
	kp.str = &spec;

	EXPECT_EQ(param_set_copystring("1234567", &kp), 0);
	EXPECT_STREQ(buffer, "1234567");
	EXPECT_EQ(param_set_copystring("12345678", &kp), -ENOSPC);
	// The length is checked before copying, so the old text survives a string that is too long.
	EXPECT_STREQ(buffer, "1234567");
	EXPECT_EQ(param_set_copystring(nullptr, &kp), -EINVAL);
	EXPECT_EQ(log_lines, (std::vector<std::string>{"<3>str: string doesn't fit in 7 chars.\n",
						       "<3>str: missing param set value\n"}));

	char out[16];
	EXPECT_EQ(param_get_string(out, &kp), 7);
	EXPECT_STREQ(out, "1234567");
}

TEST_F(Params, ArraysCountRefuseAndPrint)
{
	int arr[3] = {0, 0, 0};
	// A value no setting here can produce, so the count is seen to be written.
	unsigned int num = 99;
	param_array_spec spec = {3, &num, param_set_int, param_get_int, sizeof(int), arr};
	kernel_param kp = {"arr", 0644, param_array_set, param_array_get, {nullptr}};
	kp.arr = &spec;

	// A writable array, because the list is cut at its commas in place.
	char ok[] = "1,2,3";
	EXPECT_EQ(param_array_set(ok, &kp), 0);
	EXPECT_EQ(num, 3u);
	char out[64];
	EXPECT_EQ(param_array_get(out, &kp), 5);
	EXPECT_STREQ(out, "1,2,3");

	char two[] = "7,8";
	EXPECT_EQ(param_array_set(two, &kp), 0);
	// The count falls back to 2; the third element keeps its old 3 but is no longer printed.
	EXPECT_EQ(num, 2u);
	param_array_get(out, &kp);
	EXPECT_STREQ(out, "7,8"); // only the elements set

	char four[] = "4,5,6,7";
	// The limit is noticed only at the fourth value, after three have been stored. A failed
	// setting can thus leave the array changed.
	EXPECT_EQ(param_array_set(four, &kp), -EINVAL);
	EXPECT_EQ(arr[0], 4);
	EXPECT_EQ(arr[1], 5);
	EXPECT_EQ(arr[2], 6);

	char bad[] = "9,x";
	EXPECT_EQ(param_array_set(bad, &kp), -EINVAL);
	// Elements before the bad one stay set, and the count says how many that was: 1. The array
	// code prints nothing for a bad element, which is why the log below has three messages for
	// four failures.
	EXPECT_EQ(arr[0], 9);
	EXPECT_EQ(num, 1u);

	EXPECT_EQ(param_array_set(nullptr, &kp), -EINVAL);

	int pair[2];
	unsigned int n;
	char one[] = "5";
	// Called directly to give a minimum of 2, which the array record above has no field for.
	EXPECT_EQ(param_array("pair", one, 2, 2, pair, sizeof(int), param_set_int, &n), -EINVAL);

	EXPECT_EQ(log_lines, (std::vector<std::string>{"<3>arr: can only take 3 arguments\n",
						       "<3>arr: expects arguments\n",
						       "<3>pair: needs at least 2 arguments\n"}));
}

TEST_F(Params, ArrayWithoutCountPrintsEveryElementAndKeepsCharpPieces)
{
	char *names[3] = {nullptr, nullptr, nullptr};
	// With no count pointer the getter cannot know how many were set, so it prints the maximum, 3.
	param_array_spec spec = {3, nullptr, param_set_charp, param_get_charp, sizeof(char *), names};
	kernel_param kp = {"names", 0444, param_array_set, param_array_get, {nullptr}};
	kp.arr = &spec;

	// The empty piece between the commas counts as an element. The pointers stored lead into this
	// buffer.
	char text[] = "eth0,,lo";
	EXPECT_EQ(param_array_set(text, &kp), 0);
	EXPECT_STREQ(names[0], "eth0");
	EXPECT_STREQ(names[1], "");
	EXPECT_STREQ(names[2], "lo");
	char out[64];
	// Four characters, a comma, nothing, a comma and two characters make 8.
	EXPECT_EQ(param_array_get(out, &kp), 8);
	EXPECT_STREQ(out, "eth0,,lo");
}

TEST_F(Params, DeclaredRecordsLandInTheParamSection)
{
	// The linker supplies these two symbols around a section whose name is a valid C identifier,
	// so the records need no registration.
	const kernel_param *first = __start___param, *last = __stop___param;
	// Exactly the four declared at the top of the file. Declaring another, or linking in a unit
	// that does, changes this count.
	ASSERT_EQ(last - first, 4);

	std::vector<std::pair<std::string, unsigned>> names;
	for (const kernel_param *p = first; p < last; p++)
		names.emplace_back(p->name, p->perm);
	// Sorted so that the check does not depend on the order in which records were placed in the
	// section.
	std::stable_sort(names.begin(), names.end());
	EXPECT_EQ(names, (std::vector<std::pair<std::string, unsigned>>{
				 {"ut.level", 0644}, {"ut.name", 0444}, {"ut.vals", 0444}, {"ut.verbose", 0}}));

	char buf[] = "ut.level=3 ut.verbose ut.name=abc ut.vals=4,5 unclaimed";
	// The section is used directly as the parser's table, the way a built-in command line is
	// handled; the cast is needed because the table parameter is not const.
	EXPECT_EQ(parse_args("Booting kernel", buf, const_cast<kernel_param *>(first), last - first,
			     record_unknown),
		  0);
	EXPECT_EQ(ut_level, 3);
	EXPECT_EQ(verbose, 1);
	EXPECT_STREQ(ut_name, "abc");
	// The array holds four, and the count shows that two were given.
	EXPECT_EQ(nvals, 2u);
	EXPECT_EQ(vals[0], 4);
	EXPECT_EQ(vals[1], 5);
	EXPECT_EQ(seen, (std::vector<Word>{{"unclaimed", "<null>"}}));
}

} // namespace
