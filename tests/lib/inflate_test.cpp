// The gzip decompressor against the host's gzip output (samples made at
// build time in GZIP_SAMPLES) and against corrupt and hand-built streams.
#include <gtest/gtest.h>
#include <algorithm>
#include <functional>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>
#include "fake_slab.h"
#include "hosted.h"
#include <kavix/inflate.h>

namespace {

using Bytes = std::vector<unsigned char>;

Bytes slurp(const std::string &name)
{
	std::ifstream f(std::string(GZIP_SAMPLES) + "/" + name, std::ios::binary);
	EXPECT_TRUE(f.good()) << name;
	return Bytes(std::istreambuf_iterator<char>(f), {});
}

struct Outcome {
	Bytes out;
	std::vector<std::string> errors;
	int result;
	unsigned consumed;
};

// With piece > 0 the input comes through fill_inbuf that many bytes at a
// time, as the RAM-disk loader reads its device; consumed then counts the
// bytes handed out less those left in the last piece.
Outcome run_gunzip(const Bytes &in, unsigned piece = 0)
{
	static unsigned char window[WSIZE];
	struct Ctx {
		Outcome run;
		const Bytes *in;
		unsigned piece, given;
	} ctx;
	ctx.in = &in;
	ctx.piece = piece;
	ctx.given = 0;
	inflate_state s = {};
	s.inbuf = in.data();
	s.insize = piece ? 0 : in.size();
	if (piece)
		s.fill_inbuf = [](inflate_state *st) {
			auto *c = static_cast<Ctx *>(st->priv);
			if (c->given >= c->in->size())
				return -1;
			st->inbuf = c->in->data() + c->given;
			st->insize = std::min<unsigned>(c->piece, c->in->size() - c->given);
			st->inptr = 1;
			c->given += st->insize;
			return (int)st->inbuf[0];
		};
	s.window = window;
	s.priv = &ctx;
	s.flush_output = [](inflate_state *st, const u8 *buf, unsigned len) {
		auto *c = static_cast<Ctx *>(st->priv);
		c->run.out.insert(c->run.out.end(), buf, buf + len);
	};
	s.error = [](inflate_state *st, const char *text) { static_cast<Ctx *>(st->priv)->run.errors.push_back(text); };
	makecrc(&s);
	long before = fakeslab::live();
	ctx.run.result = gunzip(&s);
	EXPECT_EQ(fakeslab::live(), before) << "decoder tables leaked";
	ctx.run.consumed = piece ? ctx.given - (s.insize - s.inptr) : s.inptr;
	return ctx.run;
}

// Deflate bits: fields least significant bit first, Huffman codes most
// significant bit first.
struct BitWriter {
	Bytes bytes;
	unsigned bitpos = 0;
	void put(unsigned value, unsigned n)
	{
		for (unsigned i = 0; i < n; i++) {
			if (bitpos % 8 == 0)
				bytes.push_back(0);
			if ((value >> i) & 1)
				bytes.back() |= 1 << (bitpos % 8);
			bitpos++;
		}
	}
	void code(unsigned c, unsigned len)
	{
		for (unsigned i = len; i-- > 0;)
			put((c >> i) & 1, 1);
	}
};

Bytes member(const Bytes &deflate, unsigned crc, unsigned len)
{
	Bytes m = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};
	m.insert(m.end(), deflate.begin(), deflate.end());
	for (unsigned v : {crc, len})
		for (int i = 0; i < 4; i++)
			m.push_back((v >> (8 * i)) & 0xff);
	return m;
}

TEST(Gunzip, DecodesTheHostsOutput)
{
	for (const char *name : {"empty", "one", "text", "random", "runs"})
		for (const char *variant : {".1.gz", ".9.gz", ".named.gz"}) {
			Bytes raw = slurp(name), gz = slurp(std::string(name) + variant);
			Outcome r = run_gunzip(gz);
			EXPECT_EQ(r.result, 0) << name << variant << (r.errors.empty() ? "" : r.errors[0]);
			EXPECT_TRUE(r.out == raw) << name << variant;
			EXPECT_EQ(r.consumed, gz.size()) << "the trailer ends the member: " << name << variant;
		}
}

// The decoder keeps its bit buffer and positions in locals between
// refills: each piece size puts a refill at other places of the codes.
TEST(Gunzip, DecodesInputThatComesInPieces)
{
	for (unsigned piece : {1u, 2u, 7u, 4096u})
		for (const char *name : {"one", "text", "random", "runs"}) {
			Bytes raw = slurp(name), gz = slurp(std::string(name) + ".9.gz");
			Outcome r = run_gunzip(gz, piece);
			EXPECT_EQ(r.result, 0) << name << " in pieces of " << piece
					       << (r.errors.empty() ? "" : r.errors[0]);
			EXPECT_TRUE(r.out == raw) << name << " in pieces of " << piece;
			EXPECT_EQ(r.consumed, gz.size()) << name << " in pieces of " << piece;
		}
	// Input that ends inside the codes is out of data, whatever the piece.
	Bytes cut = slurp("random.9.gz");
	cut.resize(cut.size() / 2);
	for (unsigned piece : {1u, 7u, 4096u}) {
		Outcome r = run_gunzip(cut, piece);
		EXPECT_EQ(r.result, -1);
		ASSERT_EQ(r.errors.size(), 1u);
		EXPECT_EQ(r.errors[0], "out of input data");
	}
}

TEST(Gunzip, StopsRightAfterTheTrailerSoAnotherMemberCanFollow)
{
	Bytes a = slurp("text.9.gz"), b = slurp("one.9.gz"), both = a;
	both.insert(both.end(), b.begin(), b.end());
	Outcome r = run_gunzip(both);
	EXPECT_EQ(r.result, 0);
	EXPECT_EQ(r.consumed, a.size());
	EXPECT_TRUE(r.out == slurp("text"));
}

TEST(Gunzip, HeaderVariants)
{
	Bytes gz = slurp("text.9.gz");
	gz[1] = 0x9e; // the old magic is accepted
	EXPECT_EQ(run_gunzip(gz).result, 0);

	Bytes named = slurp("text.named.gz");
	ASSERT_EQ(named[3] & 0x08, 0x08);
	EXPECT_EQ(run_gunzip(named).result, 0);

	// An extra field of 3 bytes is skipped.
	Bytes extra = slurp("one.9.gz");
	extra[3] |= 0x04;
	extra.insert(extra.begin() + 10, {3, 0, 'x', 'y', 'z'});
	Outcome r = run_gunzip(extra);
	EXPECT_EQ(r.result, 0);
	EXPECT_TRUE(r.out == slurp("one"));
}

TEST(Gunzip, RefusesCorruptStreams)
{
	const Bytes good = slurp("text.9.gz");
	struct Case {
		const char *what;
		std::function<void(Bytes &)> corrupt;
		const char *error;
	} cases[] = {
		{"bad magic", [](Bytes &b) { b[1] = 0x8c; }, "bad gzip magic numbers"},
		{"bad method", [](Bytes &b) { b[2] = 7; }, "internal error, invalid method"},
		{"encrypted", [](Bytes &b) { b[3] = 0x20; }, "Input is encrypted"},
		{"multi part", [](Bytes &b) { b[3] = 0x02; }, "Multi part input"},
		{"reserved flags", [](Bytes &b) { b[3] = 0x40; }, "Input has invalid flags"},
		{"crc", [](Bytes &b) { b[b.size() - 8] ^= 1; }, "crc error"},
		{"length", [](Bytes &b) { b[b.size() - 1] ^= 1; }, "length error"},
		{"cut in the data", [](Bytes &b) { b.resize(b.size() / 2); }, "out of input data"},
		{"cut in the trailer", [](Bytes &b) { b.resize(b.size() - 3); }, "out of input data"},
		{"cut in the header", [](Bytes &b) { b.resize(5); }, "out of input data"},
		{"name without end", [](Bytes &b) { b.resize(10); b[3] = 0x08; b.push_back('n'); }, "out of input data"},
	};
	for (auto &c : cases) {
		Bytes b = good;
		c.corrupt(b);
		Outcome r = run_gunzip(b);
		EXPECT_EQ(r.result, -1) << c.what;
		ASSERT_FALSE(r.errors.empty()) << c.what;
		EXPECT_EQ(r.errors.back(), c.error) << c.what;
	}
}

TEST(Gunzip, GarbageNeverReadsOutsideTheTables)
{
	// Any byte flipped inside the compressed data either decodes to
	// something or fails with one of the decoder's texts.
	const Bytes good = slurp("text.1.gz");
	for (size_t pos = 10; pos < good.size() - 8; pos += 97) {
		Bytes b = good;
		b[pos] ^= 0x5a;
		Outcome r = run_gunzip(b);
		if (r.result)
			EXPECT_FALSE(r.errors.empty());
	}
}

TEST(Gunzip, StoredBlocks)
{
	BitWriter w;
	w.put(1, 1); // last
	w.put(0, 2); // stored
	Bytes d = w.bytes;
	d.insert(d.end(), {3, 0, 0xfc, 0xff, 'a', 'b', 'c'});
	Outcome r = run_gunzip(member(d, 0x352441c2, 3)); // crc32("abc")
	EXPECT_EQ(r.result, 0);
	EXPECT_EQ(std::string(r.out.begin(), r.out.end()), "abc");

	d[3] = 0xfd; // complement does not match
	r = run_gunzip(member(d, 0, 3));
	EXPECT_EQ(r.result, -1);
	EXPECT_EQ(r.errors.back(), "invalid compressed format (err=1)");
}

TEST(Gunzip, ReservedBlockType)
{
	BitWriter w;
	w.put(1, 1);
	w.put(3, 2);
	w.put(0, 13);
	Outcome r = run_gunzip(member(w.bytes, 0, 0));
	EXPECT_EQ(r.errors.back(), "invalid compressed format (err=2)");
}

TEST(Gunzip, FixedBlockWithItsIncompleteDistanceCode)
{
	// "aaaa": a literal and a match of length 3 at distance 1 in the fixed code.
	BitWriter w;
	w.put(1, 1);
	w.put(1, 2);
	w.code(0x30 + 'a', 8); // literal 0..143: 8 bits from 0x30
	w.code(1, 7);          // length code 257 (length 3): 7 bits from 0
	w.code(0, 5);          // distance code 0 (distance 1)
	w.code(0, 7);          // end of block (256)
	Outcome r = run_gunzip(member(w.bytes, 0xad98e545, 4)); // crc32("aaaa")
	EXPECT_EQ(r.result, 0) << (r.errors.empty() ? "" : r.errors[0]);
	EXPECT_EQ(std::string(r.out.begin(), r.out.end()), "aaaa");
}

// A dynamic block header whose code-length alphabet is {0: '0', 1: '10',
// 2: '11'}, then lengths for 257 literal/length codes and one distance code.
BitWriter dynamic_header(const std::vector<unsigned> &lit_lengths)
{
	BitWriter w;
	w.put(1, 1);
	w.put(2, 2);
	w.put(0, 5);  // 257 literal/length codes
	w.put(0, 5);  // 1 distance code
	w.put(14, 4); // 18 code-length lengths
	const unsigned order[] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1};
	for (unsigned sym : order)
		w.put(sym == 0 ? 1 : sym == 1 || sym == 2 ? 2 : 0, 3);
	auto len_code = [&](unsigned l) {
		if (l == 0)
			w.code(0, 1);
		else if (l == 1)
			w.code(2, 2);
		else
			w.code(3, 2);
	};
	for (unsigned l : lit_lengths)
		len_code(l);
	len_code(1); // the distance code
	return w;
}

TEST(Gunzip, IncompleteLiteralTreeIsRefused)
{
	std::vector<unsigned> lens(257, 0);
	lens[0] = 1;
	lens[256] = 2; // leaves one code of length 2 unused
	BitWriter w = dynamic_header(lens);
	w.code(0, 1);
	w.code(2, 2);
	Outcome r = run_gunzip(member(w.bytes, 0, 1));
	ASSERT_GE(r.errors.size(), 2u);
	EXPECT_EQ(r.errors[0], "incomplete literal tree");
	EXPECT_EQ(r.errors.back(), "invalid compressed format (err=1)");
}

TEST(Gunzip, CompleteHandBuiltDynamicBlock)
{
	std::vector<unsigned> lens(257, 0);
	lens['x'] = 1;
	lens[256] = 1;
	BitWriter w = dynamic_header(lens);
	w.code(0, 1); // 'x'
	w.code(0, 1);
	w.code(1, 1); // end of block
	Outcome r = run_gunzip(member(w.bytes, 0xf8e1180f, 2)); // crc32("xx")
	EXPECT_EQ(r.result, 0) << (r.errors.empty() ? "" : r.errors[0]);
	EXPECT_EQ(std::string(r.out.begin(), r.out.end()), "xx");
}

TEST(Gunzip, OutOfMemoryIsReported)
{
	Bytes gz = slurp("text.9.gz");
	fakeslab::fail_next(1);
	Outcome r = run_gunzip(gz);
	fakeslab::fail_next(0);
	EXPECT_EQ(r.errors.back(), "out of memory");
}

TEST(HuftBuild, OversubscribedAndEmptyCodeSets)
{
	inflate_state s = {};
	huft *t;
	const unsigned over[] = {1, 1, 1};
	int m = 7;
	EXPECT_EQ(huft_build(&s, over, 3, 3, nullptr, nullptr, &t, &m), 2);
	const unsigned none[] = {0, 0, 0};
	m = 7;
	EXPECT_EQ(huft_build(&s, none, 3, 3, nullptr, nullptr, &t, &m), 2);
	EXPECT_EQ(m, 0);
	const unsigned single[] = {0, 1, 0};
	m = 7;
	ASSERT_EQ(huft_build(&s, single, 3, 3, nullptr, nullptr, &t, &m), 0) << "one code of one bit is complete enough";
	EXPECT_EQ(m, 1);
	EXPECT_EQ(t[0].e, 16);
	EXPECT_EQ(t[0].v.n, 1);
	EXPECT_EQ(t[1].e, 99);
	huft_free(t);
}

} // namespace
