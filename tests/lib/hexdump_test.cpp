// Hex dumps: the row layouts for each group size, the ascii column and its
// alignment, fallbacks for odd lengths and sizes, truncation to the line
// buffer, and the per-row log lines with their prefixes.
#include <gtest/gtest.h>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

static std::string host_format(const char *fmt, unsigned long v)
{
	char buf[32];
	std::snprintf(buf, sizeof(buf), fmt, v);
	return buf;
}

#include "hosted.h"
#include <kavix/hexdump.h>
#include <kavix/sprintf.h>

namespace {
std::vector<std::string> log_lines;
}

// Formats with the kernel's own engine, as the real printk does.
extern "C" int printk(const char *fmt, ...)
{
	char buf[512];
	va_list ap;
	va_start(ap, fmt);
	int n = vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	log_lines.push_back(buf);
	return n;
}

namespace {

const unsigned char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz0123";
const unsigned char odd[] = {0x00, 0x1f, 0x20, 0x7e, 0x7f, 0x80, 0xff, 'A'};

std::string dump(const void *buf, size_t len, int rowsize, int groupsize, bool ascii, size_t linebuflen = 200)
{
	std::vector<char> line(linebuflen + 8, '#');
	hex_dump_to_buffer(buf, len, rowsize, groupsize, line.data(), linebuflen, ascii);
	for (size_t k = linebuflen; k < line.size(); k++)
		EXPECT_EQ(line[k], '#') << "wrote past the line buffer";
	return std::string(line.data());
}

TEST(HexDumpToBuffer, RowLayouts)
{
	struct Case {
		const void *buf;
		size_t len;
		int rowsize, groupsize;
		bool ascii;
		std::string line;
	} cases[] = {
		{digits, 16, 16, 1, true,
		 "30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66  0123456789abcdef"},
		{digits, 16, 16, 2, true, "3130 3332 3534 3736 3938 6261 6463 6665  0123456789abcdef"},
		{digits, 16, 16, 4, true, "33323130 37363534 62613938 66656463  0123456789abcdef"},
		{digits, 16, 16, 8, true, "3736353433323130 6665646362613938  0123456789abcdef"},
		{digits, 8, 16, 4, false, "33323130 37363534 "},
		// A partial row of single bytes keeps the ascii column where a
		// full row has it.
		{digits, 5, 16, 1, true, "30 31 32 33 34" + std::string(35, ' ') + "01234"},
		// 5 bytes do not make groups of 4: single bytes instead.
		{digits, 5, 16, 4, true, "30 31 32 33 34" + std::string(35, ' ') + "01234"},
		{digits, 6, 16, 4, false, "30 31 32 33 34 35 "},
		// Sizes that are no group size, 0 among them, mean single bytes.
		{digits, 3, 16, 0, false, "30 31 32 "},
		{digits, 6, 16, 3, false, "30 31 32 33 34 35 "},
		{digits, 4, 16, -4, false, "30 31 32 33 "},
		{odd, 8, 16, 1, true, "00 1f 20 7e 7f 80 ff 41" + std::string(26, ' ') + ".. ~...A"},
		// Longer than a row: cut to the row.
		{digits, 20, 16, 1, true,
		 "30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66  0123456789abcdef"},
		// A row size other than 16 or 32 means 16.
		{digits, 20, 20, 1, false, "30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66 "},
		{digits, 0, 16, 1, true, ""},
	};
	for (const Case &c : cases)
		EXPECT_EQ(dump(c.buf, c.len, c.rowsize, c.groupsize, c.ascii), c.line)
			<< "len " << c.len << " group " << c.groupsize;
}

TEST(HexDumpToBuffer, ThirtyTwoByteRows)
{
	std::string hex;
	for (int k = 0; k < 32; k++)
		hex += host_format("%02lx ", digits[k]);
	EXPECT_EQ(dump(digits, 32, 32, 1, true), hex + " " + std::string((const char *)digits, 32));
	EXPECT_EQ(dump(digits, 32, 32, 8, false),
		  "3736353433323130 6665646362613938 6e6d6c6b6a696867 767574737271706f ");
}

TEST(HexDumpToBuffer, EveryLineSizeStaysInBoundsAndTerminated)
{
	for (int group : {1, 2, 4, 8}) {
		for (bool ascii : {false, true}) {
			std::string full = dump(digits, 32, 32, group, ascii);
			for (size_t size = 1; size <= full.size() + 2; size++) {
				std::string got = dump(digits, 32, 32, group, ascii, size);
				ASSERT_LT(got.size(), size) << "group " << group << " size " << size;
				if (size > full.size())
					ASSERT_EQ(got, full) << "group " << group << " size " << size;
			}
		}
	}
	char untouched = '#';
	hex_dump_to_buffer(digits, 16, 16, 1, &untouched, 0, true);
	EXPECT_EQ(untouched, '#');
}

// The row's address as the formatting engine prints an 8-wide pointer.
std::string pointer(const void *p)
{
	char buf[32];
	snprintf(buf, sizeof(buf), "%*p", 8, p);
	return buf;
}

TEST(PrintHexDump, OneLinePerRowWithPrefixes)
{
	log_lines.clear();
	print_hex_dump("<6>", "dev: ", DUMP_PREFIX_OFFSET, 16, 1, digits, 40, false);
	ASSERT_EQ(log_lines.size(), 3u);
	EXPECT_EQ(log_lines[0], "<6>dev: 00000000: " + dump(digits, 16, 16, 1, false) + "\n");
	EXPECT_EQ(log_lines[1], "<6>dev: 00000010: " + dump(digits + 16, 16, 16, 1, false) + "\n");
	EXPECT_EQ(log_lines[2], "<6>dev: 00000020: 77 78 79 7a 30 31 32 33 \n");

	log_lines.clear();
	print_hex_dump("<3>", "", DUMP_PREFIX_NONE, 32, 4, digits, 32, true);
	ASSERT_EQ(log_lines.size(), 1u);
	EXPECT_EQ(log_lines[0], "<3>" + dump(digits, 32, 32, 4, true) + "\n");

	log_lines.clear();
	print_hex_dump("<7>", "p ", DUMP_PREFIX_ADDRESS, 16, 2, digits, 17, false);
	ASSERT_EQ(log_lines.size(), 2u);
	EXPECT_EQ(log_lines[0], "<7>p " + pointer(digits) + ": " + dump(digits, 16, 16, 2, false) + "\n");
	EXPECT_EQ(log_lines[1], "<7>p " + pointer(digits + 16) + ": 67 \n");

	log_lines.clear();
	print_hex_dump("<7>", "x", DUMP_PREFIX_NONE, 16, 1, digits, 0, true);
	EXPECT_TRUE(log_lines.empty());
}

TEST(PrintHexDump, BytesFormIsDebugLevelSixteenSingleBytesWithAscii)
{
	log_lines.clear();
	print_hex_dump_bytes("b: ", DUMP_PREFIX_OFFSET, odd, sizeof(odd));
	ASSERT_EQ(log_lines.size(), 1u);
	EXPECT_EQ(log_lines[0], "<7>b: 00000000: " + dump(odd, 8, 16, 1, true) + "\n");
}

} // namespace
