// gzip member parsing and DEFLATE decoding for the boot loaders of the root
// file system. Codes are decoded through tables indexed by the low bits of
// the bit buffer: a first level of 9 (literal/length) or 6 (distance) bits and
// second-level tables for longer codes. Invalid codes sit in the tables as
// entries with e == 99, so corrupt input stops decoding without ever indexing
// outside a table. All state lives in the caller's inflate_state.
#include <kavix/inflate.h>
#include <kavix/slab.h>
#include <kavix/gfp.h>
#include <kavix/string.h>
#include <kavix/crc32.h>

namespace {

constexpr int BMAX = 16;  // longest code
constexpr int N_MAX = 288; // most codes of one table
constexpr int lbits = 9;
constexpr int dbits = 6;

// Order of the code-length code lengths in a dynamic block header.
constexpr unsigned border[] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
// Lengths and extra bits of codes 257..285 (and two invalid ones).
constexpr u16 cplens[] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27, 31,
			  35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258, 0,  0};
constexpr u16 cplext[] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2,
			  3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0, 99, 99};
constexpr u16 cpdist[] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
			  193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr u16 cpdext[] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

constexpr u16 mask_bits[] = {0x0000, 0x0001, 0x0003, 0x0007, 0x000f, 0x001f, 0x003f, 0x007f, 0x00ff,
			     0x01ff, 0x03ff, 0x07ff, 0x0fff, 0x1fff, 0x3fff, 0x7fff, 0xffff};

// The input's next byte once inbuf is used up, or -1.
noinline int refill(inflate_state *s) { return s->fill_inbuf ? s->fill_inbuf(s) : -1; }

int get_byte(inflate_state *s)
{
	if (s->inptr < s->insize)
		return s->inbuf[s->inptr++];
	return refill(s);
}

// Makes at least n bits available in the bit buffer.
[[nodiscard]] bool need_bits(inflate_state *s, unsigned n)
{
	while (s->bk < n) {
		int c = get_byte(s);
		if (c < 0)
			return false;
		s->bb |= (u32)c << s->bk;
		s->bk += 8;
	}
	return true;
}

void dump_bits(inflate_state *s, unsigned n)
{
	s->bb >>= n;
	s->bk -= n;
}

// The library's word-at-a-time CRC-32 costs less per byte than a byte
// walk of the window through a table.
void flush_window(inflate_state *s)
{
	s->crc = crc32_le(s->crc, s->window, s->outcnt);
	s->bytes_out += s->outcnt;
	if (s->flush_output)
		s->flush_output(s, s->window, s->outcnt);
	s->outcnt = 0;
}

void put_byte(inflate_state *s, u8 c)
{
	s->window[s->outcnt++] = c;
	if (s->outcnt == WSIZE)
		flush_window(s);
}

// Per-call work space of huft_build.
struct huft_work {
	unsigned count[BMAX + 1]; // codes of each length, less those placed
	unsigned offs[BMAX + 1];
	unsigned sorted[N_MAX + 32];
};

struct huft *new_table(inflate_state *s, unsigned entries, huft ***link)
{
	huft *q = (huft *)kmalloc((entries + 1) * sizeof(huft), GFP_KERNEL);
	if (!q)
		return nullptr;
	s->hufts += entries + 1;
	q->v.t = nullptr; // link to the next table of this build
	**link = q + 1;
	*link = &q->v.t;
	return q + 1;
}

} // namespace

KAPI int huft_free(struct huft *t)
{
	while (t) {
		huft *q = t - 1;
		t = q->v.t;
		kfree(q);
	}
	return 0;
}

// Builds decoding tables for n symbols whose code lengths are b[]; symbols
// below nsimple decode to themselves (256 ends a block), the others through
// the base table d and extra-bit table e. *m is the wanted first-level width
// on entry and the one used on return. Result 0, 1 (the code is incomplete;
// the tables are still built), 2 (over-subscribed or empty), 3 (no memory).
KAPI int huft_build(struct inflate_state *s, const unsigned *b, unsigned n, unsigned nsimple, const u16 *d,
		    const u16 *e, struct huft **t, int *m)
{
	*t = nullptr;
	if (n > N_MAX)
		return 2;
	huft_work *w = (huft_work *)kmalloc(sizeof(*w), GFP_KERNEL);
	if (!w)
		return 3;
	memset(w->count, 0, sizeof(w->count));
	for (unsigned i = 0; i < n; i++)
		w->count[b[i]]++;
	if (w->count[0] == n) {
		*m = 0;
		kfree(w);
		return 2;
	}

	int kmin = 1, kmax = BMAX;
	while (!w->count[kmin])
		kmin++;
	while (!w->count[kmax])
		kmax--;
	int root = *m;
	if (root < kmin)
		root = kmin;
	if (root > kmax)
		root = kmax;
	*m = root;

	// Over-subscription; whatever the code leaves free is filled with
	// invalid entries of the longest length.
	int left = 1 << kmin;
	for (int len = kmin; len < kmax; len++, left <<= 1)
		if ((left -= (int)w->count[len]) < 0) {
			kfree(w);
			return 2;
		}
	if ((left -= (int)w->count[kmax]) < 0) {
		kfree(w);
		return 2;
	}
	const int dummies = left;
	w->count[kmax] += dummies;

	// Symbols sorted by length, symbol order within a length.
	w->offs[1] = 0;
	for (int len = 1; len < BMAX; len++)
		w->offs[len + 1] = w->offs[len] + w->count[len];
	unsigned nsorted = 0;
	for (unsigned i = 0; i < n; i++)
		if (b[i]) {
			w->sorted[w->offs[b[i]]++] = i;
			nsorted++;
		}

	huft **link = t;
	huft *rtab = new_table(s, 1u << root, &link);
	if (!rtab) {
		kfree(w);
		return 3;
	}

	unsigned code = 0; // canonical code, most significant bit first
	unsigned idx = 0;  // position in sorted
	huft *sub = nullptr;
	unsigned sub_prefix = ~0u, sub_bits = 0;
	for (int len = kmin; len <= kmax; len++) {
		for (unsigned a = w->count[len]; a; a--) {
			huft r;
			if (idx >= nsorted) {
				r.e = 99;
				r.v.n = 0;
			} else {
				unsigned sym = w->sorted[idx++];
				if (sym < nsimple) {
					r.e = sym == 256 ? 15 : 16;
					r.v.n = (u16)sym;
				} else {
					r.e = (u8)e[sym - nsimple];
					r.v.n = d[sym - nsimple];
				}
			}
			unsigned rev = 0; // codes are sent least significant bit first
			for (int bit = 0; bit < len; bit++)
				rev |= ((code >> bit) & 1) << (len - 1 - bit);

			if (len <= root) {
				r.b = (u8)len;
				for (unsigned j = rev; j < (1u << root); j += 1u << len)
					rtab[j] = r;
			} else {
				unsigned prefix = rev & ((1u << root) - 1);
				if (prefix != sub_prefix) {
					// The smallest table that takes this length and the
					// longer ones still to come under this prefix.
					int bits = len - root;
					int free_slots = 1 << bits;
					while (bits + root < kmax) {
						free_slots -= (int)w->count[bits + root];
						if (free_slots <= 0)
							break;
						bits++;
						free_slots <<= 1;
					}
					sub = new_table(s, 1u << bits, &link);
					if (!sub) {
						huft_free(*t);
						*t = nullptr;
						kfree(w);
						return 3;
					}
					sub_prefix = prefix;
					sub_bits = bits;
					rtab[prefix].e = (u8)(16 + bits);
					rtab[prefix].b = (u8)root;
					rtab[prefix].v.t = sub;
				}
				r.b = (u8)(len - root);
				for (unsigned j = rev >> root; j < (1u << sub_bits); j += 1u << (len - root))
					sub[j] = r;
			}
			code++;
			w->count[len]--; // the width search counts only codes not yet placed
		}
		code <<= 1;
	}
	kfree(w);
	return dummies != 0 && kmax != 1;
}

namespace {

// The bit buffer, the input position and the window position in locals
// for the length of one decoding loop: the window's byte stores may alias
// the state, which through its pointer would be reloaded after every byte.
// Bytes are still taken one at a time, only as the codes need them, so
// what is read ahead at the end of the stream stays in the bit buffer.
struct bit_reader {
	inflate_state *s;
	const u8 *inbuf;
	unsigned inptr, insize;
	u32 bb;
	unsigned bk;
	unsigned outcnt;

	explicit bit_reader(inflate_state *st)
		: s(st), inbuf(st->inbuf), inptr(st->inptr), insize(st->insize), bb(st->bb), bk(st->bk),
		  outcnt(st->outcnt)
	{
	}
	void store() const
	{
		s->inptr = inptr;
		s->bb = bb;
		s->bk = bk;
		s->outcnt = outcnt;
	}
	static u32 mask(unsigned n) { return (1u << n) - 1; }

	__always_inline bool need(unsigned n)
	{
		while (bk < n) {
			int c;
			if (inptr < insize) {
				c = inbuf[inptr++];
			} else {
				store();
				c = refill(s);
				inbuf = s->inbuf;
				inptr = s->inptr;
				insize = s->insize;
			}
			if (c < 0)
				return false;
			bb |= (u32)c << bk;
			bk += 8;
		}
		return true;
	}
	__always_inline void dump(unsigned n)
	{
		bb >>= n;
		bk -= n;
	}
	__always_inline void flush_if_full()
	{
		if (outcnt == WSIZE) {
			store();
			flush_window(s);
			outcnt = 0;
		}
	}

	// One symbol through a table chain; 0 with *out set, or a result code.
	__always_inline int decode(const huft *t, int bits, const huft **out)
	{
		if (!need(bits))
			return INFLATE_EOF;
		t += bb & mask(bits);
		unsigned e;
		while ((e = t->e) > 16) {
			if (e == 99)
				return INFLATE_BAD;
			dump(t->b);
			e -= 16;
			if (!need(e))
				return INFLATE_EOF;
			t = t->v.t + (bb & mask(e));
		}
		dump(t->b);
		*out = t;
		return 0;
	}
};

int decode(inflate_state *s, const huft *t, int bits, const huft **out)
{
	bit_reader r(s);
	const int res = r.decode(t, bits, out);
	r.store();
	return res;
}

__always_inline int codes_loop(bit_reader &r, const huft *tl, const huft *td, int bl, int bd)
{
	u8 *const window = r.s->window;
	for (;;) {
		const huft *t;
		int res = r.decode(tl, bl, &t);
		if (res)
			return res;
		unsigned e = t->e;
		if (e == 16) {
			window[r.outcnt++] = (u8)t->v.n;
			r.flush_if_full();
			continue;
		}
		if (e == 15)
			return 0;
		if (!r.need(e))
			return INFLATE_EOF;
		unsigned len = t->v.n + (r.bb & r.mask(e));
		r.dump(e);

		res = r.decode(td, bd, &t);
		if (res)
			return res;
		e = t->e;
		if (e > 13) // only a distance entry may come out of this table
			return INFLATE_BAD;
		if (!r.need(e))
			return INFLATE_EOF;
		unsigned from = r.outcnt - t->v.n - (r.bb & r.mask(e));
		r.dump(e);

		while (len) {
			from &= WSIZE - 1;
			unsigned run = WSIZE - (from > r.outcnt ? from : r.outcnt);
			if (run > len)
				run = len;
			len -= run;
			if (r.outcnt >= from + run || from >= r.outcnt + run) {
				memcpy(window + r.outcnt, window + from, run);
				r.outcnt += run;
				from += run;
			} else {
				// Overlapping: a short distance repeats the bytes just written.
				while (run--)
					window[r.outcnt++] = window[from++];
			}
			r.flush_if_full();
		}
	}
}

int inflate_codes(inflate_state *s, const huft *tl, const huft *td, int bl, int bd)
{
	bit_reader r(s);
	const int res = codes_loop(r, tl, td, bl, bd);
	r.store();
	return res;
}

int inflate_stored(inflate_state *s)
{
	dump_bits(s, s->bk & 7);
	if (!need_bits(s, 16))
		return INFLATE_EOF;
	unsigned n = s->bb & 0xffff;
	dump_bits(s, 16);
	if (!need_bits(s, 16))
		return INFLATE_EOF;
	if (n != (~s->bb & 0xffff))
		return INFLATE_BAD;
	dump_bits(s, 16);
	// Bytes already in the bit buffer first, then whole runs from the input.
	while (n && s->bk >= 8) {
		put_byte(s, (u8)s->bb);
		dump_bits(s, 8);
		n--;
	}
	while (n) {
		if (s->inptr >= s->insize) {
			if (!need_bits(s, 8))
				return INFLATE_EOF;
			put_byte(s, (u8)s->bb);
			dump_bits(s, 8);
			n--;
			continue;
		}
		unsigned run = s->insize - s->inptr;
		if (run > n)
			run = n;
		if (run > WSIZE - s->outcnt)
			run = WSIZE - s->outcnt;
		memcpy(s->window + s->outcnt, s->inbuf + s->inptr, run);
		s->inptr += run;
		s->outcnt += run;
		n -= run;
		if (s->outcnt == WSIZE)
			flush_window(s);
	}
	return 0;
}

int inflate_fixed(inflate_state *s)
{
	unsigned *l = (unsigned *)kmalloc(N_MAX * sizeof(unsigned), GFP_KERNEL);
	if (!l)
		return INFLATE_NOMEM;
	unsigned i = 0;
	for (; i < 144; i++)
		l[i] = 8;
	for (; i < 256; i++)
		l[i] = 9;
	for (; i < 280; i++)
		l[i] = 7;
	for (; i < 288; i++)
		l[i] = 8;
	huft *tl, *td;
	int bl = 7;
	int r = huft_build(s, l, 288, 257, cplens, cplext, &tl, &bl);
	if (r) {
		huft_free(tl);
		kfree(l);
		return r;
	}
	for (i = 0; i < 30; i++)
		l[i] = 5;
	int bd = 5;
	r = huft_build(s, l, 30, 0, cpdist, cpdext, &td, &bd);
	if (r > 1) { // the fixed distance code is incomplete by design
		huft_free(td);
		huft_free(tl);
		kfree(l);
		return r;
	}
	r = inflate_codes(s, tl, td, bl, bd);
	huft_free(tl);
	huft_free(td);
	kfree(l);
	return r;
}

int inflate_dynamic(inflate_state *s)
{
	if (!need_bits(s, 14))
		return INFLATE_EOF;
	unsigned nl = 257 + (s->bb & 0x1f);
	dump_bits(s, 5);
	unsigned nd = 1 + (s->bb & 0x1f);
	dump_bits(s, 5);
	unsigned nb = 4 + (s->bb & 0xf);
	dump_bits(s, 4);
	if (nl > 286 || nd > 30)
		return INFLATE_BAD;

	unsigned *ll = (unsigned *)kmalloc((286 + 30) * sizeof(unsigned), GFP_KERNEL);
	if (!ll)
		return INFLATE_NOMEM;
	int r = INFLATE_EOF;
	huft *tl = nullptr, *td = nullptr;
	unsigned j;
	for (j = 0; j < nb; j++) {
		if (!need_bits(s, 3))
			goto out;
		ll[border[j]] = s->bb & 7;
		dump_bits(s, 3);
	}
	for (; j < 19; j++)
		ll[border[j]] = 0;
	{
		int bl = 7;
		r = huft_build(s, ll, 19, 19, nullptr, nullptr, &tl, &bl);
		if (r) {
			huft_free(tl);
			goto out;
		}
		unsigned total = nl + nd, prev = 0;
		for (unsigned i = 0; i < total;) {
			const huft *t;
			r = decode(s, tl, bl, &t);
			if (r)
				break;
			unsigned v = t->v.n, rep, val;
			if (v < 16) {
				ll[i++] = prev = v;
				continue;
			}
			if (v == 16) {
				if (!need_bits(s, 2)) {
					r = INFLATE_EOF;
					break;
				}
				rep = 3 + (s->bb & 3);
				dump_bits(s, 2);
				val = prev;
			} else {
				unsigned xb = v == 17 ? 3 : 7;
				if (!need_bits(s, xb)) {
					r = INFLATE_EOF;
					break;
				}
				rep = (v == 17 ? 3 : 11) + (s->bb & mask_bits[xb]);
				dump_bits(s, xb);
				val = prev = 0;
			}
			if (i + rep > total) {
				r = INFLATE_BAD;
				break;
			}
			while (rep--)
				ll[i++] = val;
		}
		huft_free(tl);
		tl = nullptr;
		if (r)
			goto out;
	}
	{
		int bl = lbits;
		r = huft_build(s, ll, nl, 257, cplens, cplext, &tl, &bl);
		if (r) {
			if (r == INFLATE_BAD)
				s->error(s, "incomplete literal tree");
			huft_free(tl);
			goto out;
		}
		int bd = dbits;
		r = huft_build(s, ll + nl, nd, 0, cpdist, cpdext, &td, &bd);
		if (r) {
			if (r == INFLATE_BAD)
				s->error(s, "incomplete distance tree");
			huft_free(td);
			huft_free(tl);
			goto out;
		}
		kfree(ll);
		ll = nullptr;
		r = inflate_codes(s, tl, td, bl, bd);
		huft_free(tl);
		huft_free(td);
		if (r && r != INFLATE_EOF && r != INFLATE_NOMEM)
			r = INFLATE_BAD;
	}
out:
	kfree(ll);
	return r;
}

int inflate_block(inflate_state *s, int *last)
{
	if (!need_bits(s, 3))
		return INFLATE_EOF;
	*last = s->bb & 1;
	unsigned type = (s->bb >> 1) & 3;
	dump_bits(s, 3);
	switch (type) {
	case 0:
		return inflate_stored(s);
	case 1:
		return inflate_fixed(s);
	case 2:
		return inflate_dynamic(s);
	default:
		return INFLATE_BAD_SET;
	}
}

} // namespace

KAPI int inflate(struct inflate_state *s)
{
	s->outcnt = 0;
	s->bb = 0;
	s->bk = 0;
	int last;
	do {
		s->hufts = 0;
		int r = inflate_block(s, &last);
		if (r)
			return r;
	} while (!last);
	// Bytes read ahead into the bit buffer belong to the trailer.
	while (s->bk >= 8) {
		s->bk -= 8;
		s->inptr--;
	}
	flush_window(s);
	return 0;
}

// The check runs through the library's CRC-32 (the IEEE 802.3 polynomial,
// reflected), whose table is built once: a stream starts only the sum.
KAPI void makecrc(struct inflate_state *s) { s->crc = 0xffffffff; }

KAPI int gunzip(struct inflate_state *s)
{
	u8 hdr[10];
	for (int i = 0; i < 10; i++) {
		int c = get_byte(s);
		if (c < 0)
			goto eof;
		hdr[i] = (u8)c;
	}
	if (hdr[0] != 0x1f || (hdr[1] != 0x8b && hdr[1] != 0x9e)) {
		s->error(s, "bad gzip magic numbers");
		return -1;
	}
	if (hdr[2] != 8) {
		s->error(s, "internal error, invalid method");
		return -1;
	}
	if (hdr[3] & 0x20) {
		s->error(s, "Input is encrypted");
		return -1;
	}
	if (hdr[3] & 0x02) {
		s->error(s, "Multi part input");
		return -1;
	}
	if (hdr[3] & 0xc0) {
		s->error(s, "Input has invalid flags");
		return -1;
	}
	if (hdr[3] & 0x04) {
		int lo = get_byte(s), hi = get_byte(s);
		if (lo < 0 || hi < 0)
			goto eof;
		for (unsigned len = lo | hi << 8; len; len--)
			if (get_byte(s) < 0)
				goto eof;
	}
	for (int flag = 0x08; flag <= 0x10; flag <<= 1) {
		if (!(hdr[3] & flag))
			continue;
		int c;
		while ((c = get_byte(s)) != 0)
			if (c < 0)
				goto eof;
	}

	switch (inflate(s)) {
	case 0:
		break;
	case 1:
		s->error(s, "invalid compressed format (err=1)");
		return -1;
	case 2:
		s->error(s, "invalid compressed format (err=2)");
		return -1;
	case 3:
		s->error(s, "out of memory");
		return -1;
	case 4:
		goto eof;
	default:
		s->error(s, "invalid compressed format (other)");
		return -1;
	}

	{
		u8 tr[8];
		for (int i = 0; i < 8; i++) {
			int c = get_byte(s);
			if (c < 0)
				goto eof;
			tr[i] = (u8)c;
		}
		u32 orig_crc = tr[0] | tr[1] << 8 | tr[2] << 16 | (u32)tr[3] << 24;
		u32 orig_len = tr[4] | tr[5] << 8 | tr[6] << 16 | (u32)tr[7] << 24;
		if (orig_crc != (s->crc ^ 0xffffffff)) {
			s->error(s, "crc error");
			return -1;
		}
		if (orig_len != (u32)s->bytes_out) {
			s->error(s, "length error");
			return -1;
		}
	}
	return 0;
eof:
	s->error(s, "out of input data");
	return -1;
}
