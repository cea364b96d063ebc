// Hexadecimal dump rows and their printing to the kernel log. Groups are read
// in the processor's byte order, so a u32 dump reads as the numbers stored.
#include <kavix/hexdump.h>
#include <kavix/printk.h>
#include <kavix/sprintf.h>

// Rows are dumped from any address: read groups without assuming alignment.
typedef u16 __attribute__((aligned(1), may_alias)) u16_any;
typedef u32 __attribute__((aligned(1), may_alias)) u32_any;
typedef u64 __attribute__((aligned(1), may_alias)) u64_any;

static const char hex_asc[] = "0123456789abcdef";

KAPI void hex_dump_to_buffer(const void *buf, size_t len, int rowsize, int groupsize, char *linebuf,
			     size_t linebuflen, bool ascii)
{
	const u8 *ptr = (const u8 *)buf;
	size_t lx = 0;
	size_t ascii_column;

	if (!linebuflen)
		return;
	if (rowsize != 16 && rowsize != 32)
		rowsize = 16;
	if (!len)
		goto nil;
	if (len > (size_t)rowsize)
		len = rowsize;
	// Any other group size, and a length that would leave a partial group,
	// fall back to single bytes; this also keeps 0 away from the modulo.
	if (groupsize != 2 && groupsize != 4 && groupsize != 8)
		groupsize = 1;
	if (len % groupsize)
		groupsize = 1;

	switch (groupsize) {
	case 8: {
		size_t ngroups = len / 8;
		for (size_t j = 0; j < ngroups; j++)
			lx += scnprintf(linebuf + lx, linebuflen - lx, "%16.16llx ",
					(unsigned long long)((const u64_any *)ptr)[j]);
		ascii_column = 17 * ngroups + 2;
		break;
	}
	case 4: {
		size_t ngroups = len / 4;
		for (size_t j = 0; j < ngroups; j++)
			lx += scnprintf(linebuf + lx, linebuflen - lx, "%8.8x ",
					(unsigned int)((const u32_any *)ptr)[j]);
		ascii_column = 9 * ngroups + 2;
		break;
	}
	case 2: {
		size_t ngroups = len / 2;
		for (size_t j = 0; j < ngroups; j++)
			lx += scnprintf(linebuf + lx, linebuflen - lx, "%4.4x ",
					(unsigned int)((const u16_any *)ptr)[j]);
		ascii_column = 5 * ngroups + 2;
		break;
	}
	default:
		for (size_t j = 0; j < len && lx + 3 < linebuflen; j++) {
			u8 ch = ptr[j];
			linebuf[lx++] = hex_asc[ch >> 4];
			linebuf[lx++] = hex_asc[ch & 0x0f];
			linebuf[lx++] = ' ';
		}
		ascii_column = 3 * rowsize + 2;
		break;
	}
	if (!ascii)
		goto nil;

	// Every store below leaves room for the terminator, so a buffer of
	// the line's length plus one holds the whole line.

	while (lx < linebuflen - 1 && lx < ascii_column - 1)
		linebuf[lx++] = ' ';
	for (size_t j = 0; j < len && lx + 1 < linebuflen; j++) {
		u8 ch = ptr[j];
		linebuf[lx++] = (ch >= 0x20 && ch < 0x7f) ? (char)ch : '.';
	}
nil:
	linebuf[lx] = '\0';
}

KAPI void print_hex_dump(const char *level, const char *prefix_str, int prefix_type, int rowsize,
			 int groupsize, const void *buf, size_t len, bool ascii)
{
	const u8 *ptr = (const u8 *)buf;
	char linebuf[200];

	if (rowsize != 16 && rowsize != 32)
		rowsize = 16;

	for (size_t i = 0; i < len; i += rowsize) {
		size_t linelen = len - i < (size_t)rowsize ? len - i : rowsize;
		hex_dump_to_buffer(ptr + i, linelen, rowsize, groupsize, linebuf, sizeof(linebuf), ascii);

		switch (prefix_type) {
		case DUMP_PREFIX_ADDRESS:
			printk("%s%s%*p: %s\n", level, prefix_str, (int)(2 * sizeof(void *)), ptr + i,
			       linebuf);
			break;
		case DUMP_PREFIX_OFFSET:
			printk("%s%s%.8x: %s\n", level, prefix_str, (unsigned int)i, linebuf);
			break;
		default:
			printk("%s%s%s\n", level, prefix_str, linebuf);
			break;
		}
	}
}

KAPI void print_hex_dump_bytes(const char *prefix_str, int prefix_type, const void *buf, size_t len)
{
	print_hex_dump(KERN_DEBUG, prefix_str, prefix_type, 16, 1, buf, len, true);
}
