// The boot-time gzip (RFC 1952) decompressor with its DEFLATE (RFC 1951)
// decoder. Each user (the initramfs unpacker, the RAM-disk loader) owns one
// inflate_state and supplies its input, output and error routines; the
// decoder allocates its tables from the kernel allocator.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>

#define WSIZE 0x8000 // the sliding window: back-references reach 32 KB

// One decoding-table entry. e: 0-5 extra bits of a length or distance, 15
// end of block, 16 literal, 17-32 a next-level table of e-16 bits, 99 an
// invalid code. b: bits of this code at this level.
struct huft {
	u8 e;
	u8 b;
	union {
		u16 n;
		struct huft *t;
	} v;
};

struct inflate_state {
	const u8 *inbuf;
	unsigned insize, inptr;
	// Refills inbuf when it is used up: the next byte, or -1 at the end.
	// Null when the whole input is in inbuf.
	int (*fill_inbuf)(struct inflate_state *s);
	// Receives each full (or the last) window of output.
	void (*flush_output)(struct inflate_state *s, const u8 *buf, unsigned len);
	void (*error)(struct inflate_state *s, const char *text);
	void *priv;

	u8 *window; // WSIZE bytes, the user's
	unsigned outcnt;
	u32 bb; // bit buffer, least significant bit first
	unsigned bk;
	unsigned long bytes_out;
	u32 crc;
	unsigned hufts;
};

// Result codes of the decoder routines.
enum { INFLATE_OK = 0, INFLATE_BAD = 1, INFLATE_BAD_SET = 2, INFLATE_NOMEM = 3, INFLATE_EOF = 4 };

KAPI void makecrc(struct inflate_state *s);
// One gzip member from the input; 0, or -1 after calling error.
KAPI int gunzip(struct inflate_state *s);
KAPI int inflate(struct inflate_state *s);
KAPI int huft_build(struct inflate_state *s, const unsigned *b, unsigned n, unsigned nsimple, const u16 *d,
		    const u16 *e, struct huft **t, int *m);
KAPI int huft_free(struct huft *t);
