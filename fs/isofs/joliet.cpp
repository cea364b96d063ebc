// Joliet names: big-endian UCS-2 in the directory record, turned into
// the mount's character table or UTF-8.
#include "isofs.h"
#include <kavix/nls.h>

namespace {

// Names travel to readdir and the dcache with an 8-bit length, so a longer
// conversion is cut at the last whole character that fits.
constexpr int JOLIET_NAME_MAX = 255;

int uni16_to_x8(unsigned char *ascii, const u8 *uni, int len, struct nls_table *nls)
{
	unsigned char *op = ascii;
	for (int i = 0; i < len; i++) {
		const wchar16_t ch = (wchar16_t)(uni[2 * i] << 8 | uni[2 * i + 1]);
		if (!ch)
			break;
		unsigned char tmp[6];
		int n = nls->uni2char(ch, tmp, (int)sizeof(tmp));
		if (n <= 0) {
			tmp[0] = '?';
			n = 1;
		}
		if (op - ascii + n > JOLIET_NAME_MAX)
			break;
		for (int k = 0; k < n; k++)
			*op++ = tmp[k];
	}
	return (int)(op - ascii);
}

int uni16_to_utf8(unsigned char *out, const u8 *uni, int len)
{
	int n = 0;
	for (int i = 0; i < len; i++) {
		const wchar16_t ch = (wchar16_t)(uni[2 * i] << 8 | uni[2 * i + 1]);
		if (!ch)
			break;
		if (ch < 0x80) {
			if (n + 1 > JOLIET_NAME_MAX)
				break;
			out[n++] = (unsigned char)ch;
			continue;
		}
		const int w = utf8_wctomb(out + n, ch, JOLIET_NAME_MAX - n);
		if (w < 0)
			break;
		n += w;
	}
	return n;
}

} // namespace

KAPI int get_joliet_filename(const unsigned char *de, unsigned char *outname, struct inode *inode)
{
	const isofs_mount *sbi = ISOFS_SB(inode->i_sb);
	const u8 *uni = de + iso_dr::name;
	const int chars = de[iso_dr::name_len] / 2;
	int len = sbi->utf8 ? uni16_to_utf8(outname, uni, chars) : uni16_to_x8(outname, uni, chars, sbi->iocharset_table);
	if (len > 2 && outname[len - 2] == ';' && outname[len - 1] == '1')
		len -= 2;
	while (len >= 2 && outname[len - 1] == '.')
		len--;
	return len;
}
