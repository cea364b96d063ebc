// Small services of the networking core: the rate limit every network
// warning passes, and the readers of textual IPv4 and IPv6 addresses.
#include <kavix/inet.h>
#include <kavix/net_ratelimit.h>
#include <kavix/printk.h>
#include <kavix/string.h>
#include <kavix/ctype.h>

int net_msg_cost = 5000; // jiffies
int net_msg_burst = 10;
int net_msg_warn = 1;

// The kernel's shared limiter with the network settings: heavy logging
// elsewhere suppresses network messages too.
KAPI int net_ratelimit(void) { return __printk_ratelimit(net_msg_cost, net_msg_burst); }

KAPI __be32 in_aton(const char *str)
{
	u32 l = 0;
	for (int i = 0; i < 4; i++) {
		l <<= 8;
		if (*str == '\0')
			continue;
		u32 val = 0;
		while (*str != '\0' && *str != '.' && *str != '\n') {
			val = val * 10 + (u32)(*str - '0');
			str++;
		}
		l |= val;
		if (*str != '\0')
			str++;
	}
	return htonl(l);
}

namespace {

// The text as a bounded sequence whose end reads as a NUL.
struct text {
	const char *p, *lim;
	int at(int ahead = 0) const { return p + ahead < lim ? (unsigned char)p[ahead] : 0; }
};

int hexval(int c) { return isdigit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }

} // namespace

KAPI int in4_pton(const char *src, int srclen, u8 *dst, int delim, const char **end)
{
	if (srclen < 0)
		srclen = (int)strlen(src);
	text t{src, src + srclen};
	u8 dbuf[4];
	int parts = 0, ret = 0;
	unsigned int w = 0;
	bool have = false;
	for (;; t.p++) {
		int c = t.at();
		bool ends = c == delim || c == '\0' || c == ':' ||
			    (delim == -1 && !isdigit(c) && !isxdigit(c) && c != '.');
		if (ends) {
			if (have && parts == 3) {
				dbuf[parts++] = (u8)w;
				ret = 1;
			}
			break;
		}
		if (c == '.') {
			if (!have || parts == 3)
				break;
			dbuf[parts++] = (u8)w;
			w = 0;
			have = false;
		} else if (isdigit(c)) {
			w = w * 10 + (unsigned)(c - '0');
			if (w > 255)
				break;
			have = true;
		} else {
			break;
		}
	}
	if (ret)
		memcpy(dst, dbuf, sizeof(dbuf));
	if (end)
		*end = t.p;
	return ret;
}

KAPI int in6_pton(const char *src, int srclen, u8 *dst, int delim, const char **end)
{
	if (srclen < 0)
		srclen = (int)strlen(src);
	text t{src, src + srclen};
	auto ends = [delim](int c) {
		return c == 0 || c == delim || (delim == -1 && !isxdigit(c) && c != ':' && c != '.');
	};
	u16 groups[8];
	int ngroups = 0, gap = -1, ret = 0;
	if (t.at() == ':') {
		if (t.at(1) != ':')
			goto out;
		gap = 0;
		t.p += 2;
	}
	while (!ends(t.at())) {
		const char *start = t.p;
		unsigned int v = 0;
		int digits = 0;
		while (isxdigit(t.at()) && digits < 5) {
			v = v << 4 | (unsigned)hexval(t.at());
			t.p++;
			digits++;
		}
		if (!digits)
			goto out;
		if (t.at() == '.') {
			// The IPv4 tail takes the last 32 bits.
			if (ngroups > 6 || (gap < 0 && ngroups != 6))
				goto out;
			u8 v4[4];
			const char *e;
			int ok = in4_pton(start, (int)(t.lim - start), v4, delim, &e);
			t.p = e;
			if (!ok || t.at() == ':')
				goto out;
			groups[ngroups++] = (u16)(v4[0] << 8 | v4[1]);
			groups[ngroups++] = (u16)(v4[2] << 8 | v4[3]);
			break;
		}
		if (digits > 4 || ngroups == 8)
			goto out;
		groups[ngroups++] = (u16)v;
		if (t.at() != ':')
			break;
		if (t.at(1) == ':') {
			if (gap >= 0)
				goto out;
			gap = ngroups;
			t.p += 2;
		} else {
			t.p++;
			if (ends(t.at()))
				goto out; // a single colon must be followed by a group
		}
	}
	if (!ends(t.at()))
		goto out;
	if (gap < 0 ? ngroups != 8 : ngroups > 7)
		goto out;
	{
		int zeros = 8 - ngroups, k = 0;
		for (int i = 0; i < 8; i++) {
			u16 g = (gap >= 0 && i >= gap && i < gap + zeros) ? 0 : groups[k++];
			dst[2 * i] = (u8)(g >> 8);
			dst[2 * i + 1] = (u8)g;
		}
	}
	ret = 1;
out:
	if (end)
		*end = t.p;
	return ret;
}
