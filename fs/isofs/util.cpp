// Recorded dates and the plain name translations of iso9660 directory
// records: pure functions of the record's bytes and the mount's options.
#include "isofs.h"
#include <kavix/string.h>
#include <kavix/sprintf.h>

KAPI int iso_date(const unsigned char *p, int high_sierra)
{
	static constexpr int monlen[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
	const int year = p[0], month = p[1], day = p[2], hour = p[3], minute = p[4], second = p[5];
	if (year < 70)
		return 0;
	int days = (year - 70) * 365;
	if (year >= 73)
		days += (year - 69) / 4;
	// A month byte outside 1-12 adds no months rather than reading past
	// the table.
	for (int i = 0; i < month - 1 && i < 12; i++)
		days += monlen[i];
	if (year % 4 == 0 && month > 2)
		days++;
	days += day - 1;
	int crtime = ((((days * 24) + hour) * 60 + minute) * 60) + second;
	if (!high_sierra) {
		const int tz = (s8)p[6];
		// Offsets beyond 13 hours are recording faults, not zones.
		if (-52 <= tz && tz <= 52)
			crtime -= tz * 15 * 60;
	}
	return crtime;
}

KAPI int isofs_name_translate(const unsigned char *de, char *out, struct inode *)
{
	const unsigned char *name = de + iso_dr::name;
	const int len = de[iso_dr::name_len];
	int i;
	for (i = 0; i < len; i++) {
		unsigned char c = name[i];
		if (!c)
			break;
		if (c >= 'A' && c <= 'Z')
			c |= 0x20;
		// The version suffix goes, and with it a dot left before it.
		if (c == '.' && i == len - 3 && name[i + 1] == ';' && name[i + 2] == '1')
			break;
		if (c == ';' && i == len - 2 && name[i + 1] == '1')
			break;
		if (c == ';' || c == '/')
			c = '.';
		out[i] = (char)c;
	}
	return i;
}

KAPI int get_acorn_filename(const unsigned char *de, char *out, struct inode *inode)
{
	int std = isofs_name_translate(de, out, inode);
	const int name_len = de[iso_dr::name_len];
	const int sua_start = iso_dr::name + name_len + ((name_len & 1) ? 0 : 1);
	if (de[iso_dr::length] - sua_start != 32)
		return std;
	const unsigned char *chr = de + sua_start;
	if (memcmp(chr, "ARCHIMEDES", 10))
		return std;
	if (out[0] == '_' && (chr[19] & 1))
		out[0] = '!';
	if (!(de[iso_dr::flags] & ISO_FLAG_DIR) && chr[13] == 0xff && (chr[12] & 0xf0) == 0xf0) {
		out[std] = ',';
		sprintf(out + std + 1, "%3.3x", ((chr[12] & 0xf) << 8) | chr[11]);
		std += 4;
	}
	return std;
}
