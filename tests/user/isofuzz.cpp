// A seeded fuzzer of the iso9660 file system on a RAM disk with 2048-byte
// sectors: CD images from the initrd (a Rock Ridge and Joliet one, a zisofs
// one and a hand-made multi-extent one) are parsed here, damaged with
// intent in their volume descriptors, directory records, system use
// entries, zisofs headers and block tables and Joliet names, mounted with
// random option sets and walked whole in a child under an alarm. A mount
// must be refused with an error or be walkable; a file whose records, data
// and the volume's own roots were left alone must read its known contents
// through read, pread and mmap; no read may show bytes of freed memory;
// after each umount the inode cache and buffer heads come back.
#include "runtime/ulib.h"
#include "runtime/fuzz.h"

namespace {

constexpr long O_RDONLY = 0, O_WRONLY = 1, O_RDWR = 2, O_NONBLOCK = 04000, O_DIRECTORY = 0200000,
	       O_NOFOLLOW = 0400000;
constexpr long S_IFMT = 0170000, S_IFDIR = 0040000, S_IFREG = 0100000, S_IFLNK = 0120000, S_IFBLK = 060000;
constexpr long PROT_READ = 1, PROT_RW = 3, MAP_SHARED = 1, MAP_PRIVATE = 2, MAP_ANONYMOUS = 0x20;
constexpr long MS_RDONLY = 1, PAGE = 4096;
constexpr unsigned long BLKFLSBUF = 0x1261;
constexpr u32 SECTOR = 2048;
constexpr int SIGALRM_ = 14;
constexpr long WHOLE_CAP = 1 << 20; // the most of a file the walk reads

long uopen(const char *p, long flags) { return sc(__NR_open, (long)p, flags, 0); }
void uclose(long fd) { sc(__NR_close, fd); }
long uread(long fd, void *b, long n) { return sc(__NR_read, fd, (long)b, n); }
long pread(long fd, void *b, long n, long long off)
{
	return sc(__NR_pread64, fd, (long)b, n, (long)(u32)off, (long)(u32)(off >> 32));
}
long pwrite(long fd, const void *b, long n, long long off)
{
	return sc(__NR_pwrite64, fd, (long)b, n, (long)(u32)off, (long)(u32)(off >> 32));
}
long ulstat(const char *p, stat64_rec *st) { return sc(__NR_lstat64, (long)p, (long)st); }
bool well_formed(long r) { return r >= -133; }

// ---- the images and what the fuzzer knows of them ----

constexpr int MAX_RECS = 1200, MAX_SU = 6000, MAX_DIRS = 160, MAX_CHAIN = 4, MAX_CE = 4;

// A directory record of one of the trees, by its byte position.
struct rec {
	u32 pos, dir_extent, extent, size;
	u8 len, flags, name_len;
	bool joliet, dotdir;	  // "." or ".."
	u32 su_pos, su_len;	  // its own system use area
	u32 ce_sector[MAX_CE];	  // continuation areas it reaches
	int nce;
	u32 chain_extent[MAX_CHAIN], chain_size[MAX_CHAIN];
	int nchain;		  // 0 for a record inside a chain
	bool zf;		  // a ZF entry
	// The contents the record's file reads back: as stored (computed from
	// the image) and inflated (from a mount of the untouched image).
	u32 plain_size, plain_hash, z_size, z_hash, link_hash;
	bool has_plain, has_z, has_link;
};
struct susp {
	u32 pos;
	u16 sig;
	u8 len;
	int rec;
};
struct dirent_dir {
	u32 extent, size, parent_extent;
	bool joliet;
};

struct image {
	const char *name;
	u8 *data;
	u32 bytes, sectors;
	u32 vd_end; // the terminator's sector, or the last descriptor's
	u32 pvd, svd; // 0 when absent
	u32 root_extent, jroot_extent;
	u32 path_tables[4];
	int npath;
	rec recs[MAX_RECS];
	int nrecs;
	susp su[MAX_SU];
	int nsu;
	dirent_dir dirs[MAX_DIRS];
	int ndirs;
	u32 root_ce[MAX_CE];
	int nroot_ce;
	int nfiles; // regular files, links and special files of the rock tree
	// The record each inode number's block and 32-byte slot holds (files
	// only), or -1: a file's lookup by its inode number.
	short *rec_at;
};

image images[3];

// Bytes of memory the program owns beyond its small statics.
u8 *pool;
u32 pool_used, pool_size;
u8 *palloc(u32 n)
{
	n = (n + 4095) & ~4095u;
	if (!pool) {
		pool_size = 12u << 20;
		pool = (u8 *)sc(__NR_mmap2, 0, pool_size, PROT_RW, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		if (!is_addr((long)pool))
			return nullptr;
	}
	if (pool_used + n > pool_size)
		return nullptr;
	u8 *p = pool + pool_used;
	pool_used += n;
	return p;
}

u32 le32(const u8 *p) { return p[0] | p[1] << 8 | p[2] << 16 | (u32)p[3] << 24; }
u16 sig_of(const u8 *p) { return (u16)(p[0] << 8 | p[1]); }
constexpr u16 SIG(char a, char b) { return (u16)((u8)a << 8 | (u8)b); }

// A digest of the contents a file or link must read: FNV over 32-bit words
// (the last few bytes singly), each step folding the high bits down so that
// a change in any byte reaches them all. A word a step: the walk digests
// every byte it reads.
u32 digest(const u8 *p, u32 n)
{
	u32 h = 2166136261u, i = 0;
	for (; i + 4 <= n; i += 4) {
		h = (h ^ le32(p + i)) * 16777619u;
		h ^= h >> 13;
	}
	for (; i < n; i++)
		h = (h ^ p[i]) * 16777619u;
	return h;
}

bool load_image(image *im, const char *name, const char *path)
{
	im->name = name;
	long fd = uopen(path, O_RDONLY);
	if (fd < 0)
		return false;
	stat64_rec st;
	sc(__NR_fstat64, fd, (long)&st);
	im->bytes = (u32)st.st_size;
	im->sectors = im->bytes / SECTOR;
	im->data = palloc(im->bytes);
	const bool ok = im->data && ufull(__NR_read, fd, im->data, im->bytes);
	uclose(fd);
	return ok;
}

// The system use entries from pos for len bytes, into the list; the
// continuation areas they name are followed (each once).
void parse_su(image *im, int r, u32 pos, u32 len, int depth)
{
	rec &d = im->recs[r];
	u32 end = pos + len;
	while (pos + 4 <= end && im->nsu < MAX_SU) {
		const u8 *e = im->data + pos;
		const u8 elen = e[2];
		if (elen < 4 || pos + elen > end)
			break;
		const u16 sig = sig_of(e);
		im->su[im->nsu++] = {pos, sig, elen, r};
		if (sig == SIG('Z', 'F'))
			d.zf = true;
		if (sig == SIG('C', 'E') && elen >= 28 && depth < 3 && d.nce < MAX_CE) {
			const u32 ext = le32(e + 4), off = le32(e + 12), size = le32(e + 20);
			if (ext < im->sectors && off + size <= SECTOR) {
				d.ce_sector[d.nce++] = ext;
				parse_su(im, r, ext * SECTOR + off, size, depth + 1);
			}
		}
		pos += elen;
	}
}

bool have_dir(image *im, u32 extent)
{
	for (int i = 0; i < im->ndirs; i++)
		if (im->dirs[i].extent == extent)
			return true;
	return false;
}

// The records of every directory of both trees, breadth first.
void parse_tree(image *im, u32 root_extent, u32 root_size, bool joliet)
{
	const int first = im->ndirs, first_rec = im->nrecs;
	im->dirs[im->ndirs++] = {root_extent, root_size, root_extent, joliet};
	for (int di = first; di < im->ndirs; di++) {
		const dirent_dir dir = im->dirs[di];
		for (u32 s = 0; s < (dir.size + SECTOR - 1) / SECTOR; s++) {
			const u32 base = (dir.extent + s) * SECTOR;
			u32 off = 0;
			int chain_head = -1;
			while (off < SECTOR && im->data[base + off] && im->nrecs < MAX_RECS) {
				const u8 *de = im->data + base + off;
				rec &d = im->recs[im->nrecs];
				umemset(&d, 0, sizeof(d));
				d.pos = base + off;
				d.dir_extent = dir.extent;
				d.len = de[0];
				d.flags = de[25];
				d.name_len = de[32];
				d.extent = le32(de + 2) + de[1];
				d.size = le32(de + 10);
				d.joliet = joliet;
				d.dotdir = d.name_len == 1 && de[33] <= 1;
				const u32 su = 33 + d.name_len + ((d.name_len & 1) ? 0 : 1);
				d.su_pos = d.pos + su;
				d.su_len = d.len > su ? d.len - su : 0;
				const int r = im->nrecs++;
				if (!joliet && d.su_len)
					parse_su(im, r, d.su_pos, d.su_len, 0);
				if (r == first_rec && !joliet)
					for (int k = 0; k < d.nce; k++)
						im->root_ce[im->nroot_ce++] = d.ce_sector[k];
				// A file in several extents: its first record carries them all.
				if (!(d.flags & 2)) {
					if (chain_head < 0) {
						chain_head = r;
					} else {
						d.nchain = 0;
					}
					rec &h = im->recs[chain_head];
					if (h.nchain < MAX_CHAIN) {
						h.chain_extent[h.nchain] = d.extent;
						h.chain_size[h.nchain] = d.size;
						h.nchain++;
					}
					if (!(d.flags & 0x80))
						chain_head = -1;
				}
				if ((d.flags & 2) && !d.dotdir && im->ndirs < MAX_DIRS && !have_dir(im, d.extent))
					im->dirs[im->ndirs++] = {d.extent, d.size, dir.extent, joliet};
				off += d.len;
			}
		}
	}
}

void parse_image(image *im)
{
	for (u32 s = 16; s < 100 && s < im->sectors; s++) {
		const u8 *vd = im->data + s * SECTOR;
		if (umemcmp(vd + 1, "CD001", 5))
			break;
		im->vd_end = s;
		if (vd[0] == 255)
			break;
		if (vd[0] == 1 && !im->pvd)
			im->pvd = s;
		if (vd[0] == 2 && !im->svd)
			im->svd = s;
		if (vd[0] <= 2 && le32(vd + 132) && im->npath < 4) {
			im->path_tables[im->npath++] = le32(vd + 140);
			if (im->npath < 4)
				im->path_tables[im->npath++] = (u32)vd[148] << 24 | vd[149] << 16 | vd[150] << 8 | vd[151];
		}
	}
	const u8 *pvd = im->data + im->pvd * SECTOR;
	im->root_extent = le32(pvd + 156 + 2);
	parse_tree(im, im->root_extent, le32(pvd + 156 + 10), false);
	if (im->svd) {
		const u8 *svd = im->data + im->svd * SECTOR;
		im->jroot_extent = le32(svd + 156 + 2);
		parse_tree(im, im->jroot_extent, le32(svd + 156 + 10), true);
	}
	// What each file reads as stored: its extents one after another.
	for (int r = 0; r < im->nrecs; r++) {
		rec &d = im->recs[r];
		if ((d.flags & 2) || !d.nchain)
			continue;
		u64 total = 0;
		bool ok = true;
		for (int k = 0; k < d.nchain; k++) {
			ok &= (u64)d.chain_extent[k] * SECTOR + d.chain_size[k] <= im->bytes;
			total += d.chain_size[k];
		}
		// A file in several extents is digested as it reads: whole.
		const u8 *whole = nullptr;
		if (ok && d.nchain == 1) {
			whole = im->data + d.chain_extent[0] * SECTOR;
		} else if (ok && total <= WHOLE_CAP) {
			u8 *joined = palloc((u32)total);
			for (u32 k = 0, at = 0; joined && k < (u32)d.nchain; at += d.chain_size[k++])
				umemcpy(joined + at, im->data + d.chain_extent[k] * SECTOR, d.chain_size[k]);
			whole = joined;
		}
		if (whole) {
			d.has_plain = true;
			d.plain_size = (u32)total;
			d.plain_hash = digest(whole, (u32)total);
		}
		if (!d.joliet)
			im->nfiles++;
	}
	im->rec_at = (short *)palloc(im->sectors * 64 * sizeof(short));
	if (!im->rec_at)
		return;
	for (u32 i = 0; i < im->sectors * 64; i++)
		im->rec_at[i] = -1;
	for (int r = 0; r < im->nrecs; r++) {
		const rec &d = im->recs[r];
		if (d.pos / SECTOR >= im->sectors || (d.flags & 2))
			continue;
		short &at = im->rec_at[d.pos / SECTOR * 64 + ((d.pos % SECTOR) >> 5)];
		if (at < 0)
			at = (short)r;
	}
}

// The record an inode number names (the record's block and its offset in
// 32-byte units), or -1.
int rec_of_ino(const image *im, u64 ino)
{
	const u32 block = (u32)(ino >> 6), slot = (u32)(ino & 63);
	return block < im->sectors ? im->rec_at[block * 64 + slot] : -1;
}

// ---- one damaged image ----

constexpr int MAX_EDITS = 4096;
struct edit {
	u32 pos;
	u8 val;
};

// The working copy of the image being fuzzed and what was done to it.
struct damage {
	const image *im;
	u8 *img;
	u8 touched[1024]; // by sector
	edit edits[MAX_EDITS];
	int nedits;
	bool rr_global; // a signature that sets the mount's Rock Ridge state
	bool joliet;	// Joliet names damaged: mounts favour the Joliet tree
	bool any;

	void put8(u32 pos, u8 v)
	{
		if (pos >= im->bytes)
			return;
		if (img[pos] != v) {
			any = true;
			touched[pos / SECTOR] = 1;
		}
		img[pos] = v;
		if (nedits < MAX_EDITS)
			edits[nedits++] = {pos, v};
	}
	void put16(u32 pos, u32 v)
	{
		put8(pos, (u8)v);
		put8(pos + 1, (u8)(v >> 8));
		put8(pos + 2, (u8)(v >> 8));
		put8(pos + 3, (u8)v);
	}
	void put32(u32 pos, u32 v)
	{
		for (int i = 0; i < 4; i++) {
			put8(pos + i, (u8)(v >> (8 * i)));
			put8(pos + 7 - i, (u8)(v >> (8 * i)));
		}
	}
	void put32le(u32 pos, u32 v)
	{
		for (int i = 0; i < 4; i++)
			put8(pos + i, (u8)(v >> (8 * i)));
	}
	void copy(u32 to, u32 from, u32 n)
	{
		for (u32 i = 0; i < n && from + i < im->bytes; i++)
			put8(to + i, img[from + i]);
	}
};

damage dmg;
urng rnd;

u32 any_extent(const image *im)
{
	const u32 s = im->sectors;
	const u32 table[] = {0, 1, 15, 16, 17, 18, s - 1, s, s + 1, 1024, 0x7fffffff, 0xffffffff, 0xfffffffe};
	if (rnd.one_in(2) && im->ndirs)
		return im->dirs[rnd.below(im->ndirs)].extent;
	if (rnd.one_in(3) && im->nrecs)
		return im->recs[rnd.below(im->nrecs)].extent;
	return rnd.pick(table);
}

u32 any_size(u32 size)
{
	const u32 table[] = {0, 1, 33, 2047, 2048, 2049, 4096, size - 1, size + 1, size + 2048, size * 2,
			     0x7fffffff, 0x80000000, 0xfffff800, 0xffffffff, 16u << 20};
	return rnd.pick(table);
}

void damage_vd()
{
	const image *im = dmg.im;
	const u32 vd = 16 + rnd.below(im->vd_end - 15);
	const u32 base = vd * SECTOR, pvd = im->pvd * SECTOR;
	switch (rnd.below(12)) {
	case 0: {
		const u8 types[] = {0, 1, 2, 3, 4, 0xfe, 0xff};
		dmg.put8(base, rnd.one_in(4) ? (u8)rnd.next() : rnd.pick(types));
		break;
	}
	case 1: // the terminator goes: the scan runs into whatever follows
		dmg.put8(im->vd_end * SECTOR + (rnd.one_in(2) ? 0 : 1 + rnd.below(5)), rnd.one_in(2) ? 1 : 'X');
		break;
	case 2: { // a second primary or supplementary descriptor, first or later
		const u32 from = rnd.one_in(2) ? im->pvd : (im->svd ? im->svd : im->pvd);
		const u32 to = rnd.one_in(2) ? im->vd_end : 16 + rnd.below(im->vd_end - 15);
		dmg.copy(to * SECTOR, from * SECTOR, SECTOR);
		if (rnd.one_in(2))
			dmg.put32(to * SECTOR + 156 + 2, any_extent(im));
		break;
	}
	case 3: {
		const u32 sizes[] = {0, 1, 2, 256, 511, 512, 1024, 1025, 2047, 2049, 4096, 0x8000, 0xffff};
		const u32 v = rnd.pick(sizes);
		if (rnd.one_in(4))
			dmg.put8(base + 128 + rnd.below(4), (u8)v);
		else
			dmg.put16(base + 128, v);
		break;
	}
	case 4: {
		const u32 v[] = {0, 1, 16, 17, 19, im->sectors - 1, im->sectors / 2, 0xffffffff};
		dmg.put32(base + 80, rnd.pick(v));
		break;
	}
	case 5: // the root record's extent and size
		if (rnd.one_in(2))
			dmg.put32(base + 156 + 2, any_extent(im));
		else
			dmg.put32(base + 156 + 10, any_size(SECTOR));
		break;
	case 6: {
		const u32 off[] = {0, 1, 25, 26, 27, 32};
		const u8 v[] = {0, 1, 2, 32, 33, 34, 0x80, 0x82, 0xff};
		dmg.put8(base + 156 + rnd.pick(off), rnd.one_in(3) ? (u8)rnd.next() : rnd.pick(v));
		break;
	}
	case 7: // path tables
		dmg.put32(base + 132, rnd.one_in(2) ? 0xffffffff : rnd.next() & 0xffff);
		dmg.put32le(base + 140, any_extent(im));
		break;
	case 8: { // Joliet's escape sequence, on any descriptor
		const u8 e[] = {0x40, 0x43, 0x45, 0x44, 0};
		dmg.put8(base + 88, 0x25);
		dmg.put8(base + 89, 0x2f);
		dmg.put8(base + 90, rnd.pick(e));
		break;
	}
	case 9: { // High Sierra's signature
		const char *hs = "CDROM";
		for (int i = 0; i < 5; i++)
			dmg.put8(base + 9 + i, (u8)hs[i]);
		const u8 t[] = {1, 1, 2, 255};
		dmg.put8(base + 8, rnd.pick(t));
		break;
	}
	case 10:
		dmg.put8(base + rnd.below(256), (u8)rnd.next());
		break;
	default: // the primary descriptor's root record taken whole from another record
		if (im->nrecs) {
			const rec &d = im->recs[rnd.below(im->nrecs)];
			dmg.copy(pvd + 156, d.pos, 34);
		}
		break;
	}
}

const rec *pick_rec(bool joliet_only = false)
{
	const image *im = dmg.im;
	for (int tries = 0; tries < 50; tries++) {
		const rec &d = im->recs[rnd.below(im->nrecs)];
		if (!joliet_only || (d.joliet && !d.dotdir))
			return &d;
	}
	return nullptr;
}

void damage_record()
{
	const image *im = dmg.im;
	const rec *d = pick_rec();
	if (!d)
		return;
	const u32 p = d->pos;
	switch (rnd.below(13)) {
	case 0: {
		const u8 v[] = {0, 1, 2, 32, 33, 34, (u8)(d->len - 1), (u8)(d->len + 1), (u8)(d->len + 2), 254, 255};
		dmg.put8(p, rnd.one_in(4) ? (u8)rnd.next() : rnd.pick(v));
		break;
	}
	case 1: {
		const u8 v[] = {0, 1, 2, (u8)(d->len - 33), (u8)(d->len - 32), (u8)(d->len - 31), 222, 255};
		dmg.put8(p + 32, rnd.pick(v));
		break;
	}
	case 2: {
		const u8 v[] = {1, 2, 16, 255};
		dmg.put8(p + 1, rnd.pick(v));
		break;
	}
	case 3:
		dmg.put32(p + 2, any_extent(im));
		break;
	case 4:
		dmg.put32(p + 10, any_size(d->size));
		break;
	case 5: {
		const u8 bits[] = {0x80, 0x02, 0x01, 0x04, 0x08, 0x10, 0x40, 0x82, 0xff};
		dmg.put8(p + 25, rnd.one_in(5) ? 0 : (u8)(d->flags ^ rnd.pick(bits)));
		break;
	}
	case 6: { // chains: every record of the sector from this one on continues
		u32 q = p;
		const u32 end = (p / SECTOR + 1) * SECTOR;
		while (q < end && dmg.img[q]) {
			dmg.put8(q + 25, (u8)(dmg.img[q + 25] | 0x80));
			q += dmg.img[q];
			if (rnd.one_in(3))
				break;
		}
		break;
	}
	case 7: // interleaved
		dmg.put8(p + 26, (u8)(1 + rnd.below(255)));
		dmg.put8(p + 27, (u8)rnd.next());
		break;
	case 8:
		dmg.put16(p + 28, rnd.next());
		break;
	case 9: { // a directory whose "." or ".." points elsewhere
		const dirent_dir &dir = im->dirs[rnd.below(im->ndirs)];
		const u32 dot = dir.extent * SECTOR;
		if (dot + 34 * 2 < im->bytes) {
			const u32 at = rnd.one_in(2) ? dot : dot + dmg.img[dot];
			dmg.put32(at + 2, rnd.one_in(2) ? dir.extent : any_extent(im));
		}
		break;
	}
	case 10: // a directory that contains itself or its parent
		if (d->flags & 2) {
			const u32 v[] = {d->dir_extent, d->extent, im->root_extent};
			dmg.put32(p + 2, rnd.pick(v));
		} else {
			dmg.put8(p + 25, 2);
			dmg.put32(p + 2, d->dir_extent);
		}
		break;
	case 11: { // the date
		const u8 v[] = {0, 13, 99, 255, 0x80};
		dmg.put8(p + 18 + rnd.below(7), rnd.pick(v));
		break;
	}
	default:
		dmg.put8(p + (d->len > 33 ? 33 + rnd.below(d->len - 33) : rnd.below(34)),
			 rnd.one_in(3) ? (u8)rnd.next() : (rnd.one_in(2) ? '/' : 0));
		break;
	}
}

void damage_su()
{
	const image *im = dmg.im;
	if (!im->nsu)
		return;
	const susp &e = im->su[rnd.below(im->nsu)];
	const u32 p = e.pos;
	const rec &d = im->recs[e.rec];
	const u16 sigs[] = {SIG('P', 'X'), SIG('P', 'N'), SIG('T', 'F'), SIG('N', 'M'), SIG('S', 'L'), SIG('R', 'E'),
			    SIG('C', 'L'), SIG('P', 'L'), SIG('Z', 'F'), SIG('C', 'E'), SIG('R', 'R'), SIG('S', 'T'),
			    SIG('E', 'R'), SIG('S', 'P')};
	const u32 here = p / SECTOR;
	switch (rnd.below(6)) {
	case 0: {
		const u8 v[] = {0, 1, 2, 3, 4, 5, (u8)(e.len - 1), (u8)(e.len + 1), 255};
		dmg.put8(p + 2, rnd.pick(v));
		return;
	}
	case 1: { // another signature over this body: short bodies of every kind
		const u16 s = rnd.pick(sigs);
		if (s == SIG('S', 'P') || s == SIG('E', 'R'))
			dmg.rr_global = true;
		dmg.put8(p, (u8)(s >> 8));
		dmg.put8(p + 1, (u8)s);
		return;
	}
	case 2: // a continuation area made of this entry: past the device, itself, in a cycle
		if (e.len >= 28) {
			dmg.put8(p, 'C');
			dmg.put8(p + 1, 'E');
			dmg.put8(p + 2, 28);
			const u32 ext[] = {here, here, d.pos / SECTOR, im->sectors, 0xffffffff, 0};
			const u32 x = rnd.pick(ext);
			const u32 off[] = {d.su_pos % SECTOR, p % SECTOR, 2044, 2045, 2047, 2048, 0xffffffff, 0};
			const u32 len[] = {d.su_len, 28, 0, 3, 4, 2048, 2049, 0xffffffff};
			dmg.put32(p + 4, x);
			dmg.put32(p + 12, rnd.pick(off));
			dmg.put32(p + 20, rnd.pick(len));
		}
		return;
	case 3:
		dmg.put8(p + 3, (u8)rnd.next());
		if (rnd.one_in(2))
			return;
		break;
	default:
		break;
	}
	// Fields of the entry's own kind.
	switch (e.sig) {
	case SIG('S', 'P'): {
		const u8 v[] = {1, 2, 14, 255, 0};
		dmg.put8(p + 4 + rnd.below(3) * (rnd.one_in(3) ? 1 : 0), rnd.pick(v));
		dmg.put8(p + 6, rnd.pick(v));
		break;
	}
	case SIG('E', 'R'):
		dmg.put8(p + 4 + rnd.below(4), rnd.one_in(2) ? 255 : 0);
		break;
	case SIG('C', 'E'): {
		const u32 ext[] = {here, d.pos / SECTOR, im->sectors, im->sectors - 1, 0xffffffff, 0, im->root_extent};
		const u32 off[] = {0, p % SECTOR, d.su_pos % SECTOR, 2040, 2044, 2045, 2047, 2048, 4096, 0xffffffff};
		const u32 len[] = {0, 1, 3, 4, 28, 2048, 2049, 0xffffffff, 0x7ffffffc};
		switch (rnd.below(3)) {
		case 0: dmg.put32(p + 4, rnd.pick(ext)); break;
		case 1: dmg.put32(p + 12, rnd.pick(off)); break;
		default: dmg.put32(p + 20, rnd.pick(len)); break;
		}
		break;
	}
	case SIG('P', 'X'):
		if (rnd.one_in(2)) {
			const u32 m[] = {0040755, 0120777, 0100644, 0060600, 0020600, 0010600, 0140777, 0, 0xffffffff};
			dmg.put32(p + 4, rnd.pick(m));
		} else {
			dmg.put8(p + 2, (u8)(4 + rnd.below(32)));
		}
		break;
	case SIG('P', 'N'):
		dmg.put32(p + 4 + 8 * rnd.below(2), rnd.next());
		break;
	case SIG('T', 'F'): {
		const u8 f[] = {0x8f, 0xff, 0x0e, 0x80, 0x0f, 0x7f};
		dmg.put8(p + 4, rnd.pick(f));
		if (rnd.one_in(2))
			dmg.put8(p + 2, (u8)(5 + rnd.below(e.len)));
		break;
	}
	case SIG('N', 'M'): {
		const u8 f[] = {0, 1, 2, 4, 0x20, 0xff, 1, 1};
		dmg.put8(p + 4, rnd.pick(f));
		if (rnd.one_in(3))
			dmg.put8(p + 2, (u8)(4 + rnd.below(4)));
		if (rnd.one_in(3) && e.len > 5)
			dmg.put8(p + 5 + rnd.below(e.len - 5), rnd.one_in(2) ? '/' : 0);
		break;
	}
	case SIG('S', 'L'): {
		// One component: its length past the entry, or its flags.
		u32 c = p + 5;
		const u32 end = p + e.len;
		for (int skip = (int)rnd.below(4); skip > 0 && c + 2 < end; skip--)
			c += 2 + dmg.img[c + 1];
		if (c + 2 > end) {
			dmg.put8(p + 4, rnd.one_in(2) ? 1 : 0xff);
			break;
		}
		if (rnd.one_in(2)) {
			const u8 v[] = {0, 1, 255, (u8)(end - c - 1), (u8)(end - c)};
			dmg.put8(c + 1, rnd.pick(v));
		} else {
			const u8 v[] = {0, 1, 2, 4, 8, 9, 0x10, 0xff, 3, 5};
			dmg.put8(c, rnd.pick(v));
		}
		break;
	}
	case SIG('C', 'L'):
	case SIG('P', 'L'): {
		const u32 v[] = {0, d.dir_extent, d.pos / SECTOR, im->root_extent, d.extent, im->sectors, 0xffffffff,
				 im->recs[rnd.below(im->nrecs)].extent};
		dmg.put32(p + 4, rnd.pick(v));
		break;
	}
	case SIG('Z', 'F'):
		switch (rnd.below(4)) {
		case 0: dmg.put8(p + 4 + rnd.below(2), (u8)rnd.next()); break;
		case 1: {
			const u8 v[] = {0, 1, 3, 4, 5, 8, 64, 255};
			dmg.put8(p + 6, rnd.pick(v));
			break;
		}
		case 2: {
			const u8 v[] = {0, 11, 12, 13, 15, 16, 17, 18, 255};
			dmg.put8(p + 7, rnd.pick(v));
			break;
		}
		default: {
			const u32 size = le32(im->data + p + 8);
			const u32 v[] = {0, 1, size - 1, size + 1, size * 2, size + 65536, 0x7fffffff, 0xffffffff};
			dmg.put32(p + 8, rnd.pick(v));
			break;
		}
		}
		break;
	default:
		if (e.len > 4)
			dmg.put8(p + 4 + rnd.below(e.len - 4), (u8)rnd.next());
		break;
	}
}

// The zisofs headers and block tables of compressed files.
void damage_zisofs()
{
	const image *im = dmg.im;
	int cand[64], n = 0;
	for (int r = 0; r < im->nrecs && n < 64; r++)
		if (im->recs[r].zf && im->recs[r].extent < im->sectors)
			cand[n++] = r;
	if (!n)
		return;
	const rec &d = im->recs[cand[rnd.below(n)]];
	const u32 base = d.extent * SECTOR;
	const u8 *h = im->data + base;
	const u32 hdr = h[12] * 4u, shift = h[13];
	const u32 nblocks = shift >= 12 && shift <= 17 ? (le32(h + 8) + (1u << shift) - 1) >> shift : 1;
	const u32 k = rnd.below(nblocks + 1), tab = base + hdr + 4 * k;
	const u32 cur = le32(im->data + tab);
	const u32 next = k < nblocks ? le32(im->data + tab + 4) : cur;
	const u32 prev = k ? le32(im->data + tab - 4) : cur;
	switch (rnd.below(7)) {
	case 0: {
		const u8 v[] = {0, 1, 2, 3, 5, 255};
		dmg.put8(base + 12, rnd.pick(v));
		break;
	}
	case 1: {
		const u8 v[] = {0, 11, 12, 16, 18, 255};
		dmg.put8(base + 13, rnd.pick(v));
		break;
	}
	case 2: { // a block pointer decreasing, past the file or the device, or far
		const u32 v[] = {prev - 1, prev, cur + 1, cur - 1, next, d.size + 1, d.size + 4096, 0x7fffffff,
				 0xffffffff, cur + 0x20000, 0};
		dmg.put32le(tab, rnd.pick(v));
		break;
	}
	case 3: // a corrupt deflate stream
		if (next > cur && base + next <= im->bytes) {
			for (int i = 0, m = 1 + (int)rnd.below(8); i < m; i++)
				dmg.put8(base + cur + rnd.below(next - cur), (u8)rnd.next());
		}
		break;
	case 4: // the stream's own header
		if (next > cur + 2) {
			dmg.put8(base + cur, (u8)rnd.next());
			dmg.put8(base + cur + 1, (u8)rnd.next());
		}
		break;
	case 5: // cut short
		if (k < nblocks && next > cur)
			dmg.put32le(tab + 4, cur + (next - cur) / 2);
		break;
	default: // another block's stream: one that inflates to less than a block
		if (nblocks > 1) {
			const u32 last = base + hdr + 4 * (nblocks - 1);
			dmg.put32le(tab, le32(im->data + last));
			if (k < nblocks)
				dmg.put32le(tab + 4, le32(im->data + last + 4));
		}
		break;
	}
}

void damage_joliet()
{
	const rec *d = pick_rec(true);
	if (!d)
		return;
	dmg.joliet = true;
	const u32 p = d->pos, chars = d->name_len / 2;
	if (rnd.one_in(3)) {
		const u8 v[] = {(u8)(d->name_len - 1), (u8)(d->name_len + 1), 1, 3, 255};
		dmg.put8(p + 32, rnd.pick(v));
		return;
	}
	const u32 units[] = {0xd800, 0xdbff, 0xdc00, 0xdfff, 0, 0xffff, 0xfffe, 0x00e9, 0x20ac, 0x002f, 0x003b,
			     0x00ff, 0x0100, 0x4e2d};
	const u32 u = rnd.pick(units);
	if (rnd.one_in(4)) {
		for (u32 i = 0; i < chars; i++) {
			dmg.put8(p + 33 + 2 * i, (u8)(u >> 8));
			dmg.put8(p + 34 + 2 * i, (u8)u);
		}
	} else if (chars) {
		const u32 i = rnd.below(chars);
		dmg.put8(p + 33 + 2 * i, (u8)(u >> 8));
		dmg.put8(p + 34 + 2 * i, (u8)u);
	}
}

void damage_bytes()
{
	const image *im = dmg.im;
	if (im->npath && rnd.one_in(3)) {
		const u32 s = im->path_tables[rnd.below(im->npath)];
		for (int i = 0; i < 4; i++)
			dmg.put8(s * SECTOR + rnd.below(256), (u8)rnd.next());
		return;
	}
	// Anywhere in the metadata: the descriptors and directory sectors.
	const dirent_dir &dir = im->dirs[rnd.below(im->ndirs)];
	const u32 at = rnd.one_in(4) ? 16 * SECTOR + rnd.below(3 * SECTOR) : dir.extent * SECTOR + rnd.below(SECTOR);
	for (int i = 0, m = 1 + (int)rnd.below(4); i < m; i++)
		dmg.put8(at + rnd.below(64), (u8)rnd.next());
}

void make_damage(const image *im, bool pristine)
{
	// The copy differs from its image in the sectors the last case
	// touched alone: those come back, the rest stays.
	if (dmg.im == im) {
		for (u32 s = 0; s < im->sectors; s++)
			if (dmg.touched[s])
				umemcpy(dmg.img + s * SECTOR, im->data + s * SECTOR, SECTOR);
	} else {
		umemcpy(dmg.img, im->data, im->bytes);
	}
	umemset(dmg.touched, 0, sizeof(dmg.touched));
	dmg.im = im;
	dmg.nedits = 0;
	dmg.rr_global = false;
	dmg.joliet = false;
	dmg.any = false;
	if (pristine)
		return;
	const bool z = im == &images[1];
	for (int i = 0, n = 1 + (int)rnd.below(rnd.one_in(4) ? 8 : 3); i < n; i++) {
		const u32 w = rnd.below(100);
		if (w < 10)
			damage_vd();
		else if (w < 40)
			damage_record();
		else if ((w < 70 || (!z && w < 82)) && im->nsu)
			damage_su();
		else if (w < 82)
			damage_record();
		else if (z && w < 90)
			damage_zisofs();
		else if (im->svd && w < 92)
			damage_joliet();
		else
			damage_bytes();
	}
}

// ---- mount options ----

char options[256];
bool opt_zclass; // compressed files read inflated
bool opt_invalid;

void add_opt(const char *s)
{
	unsigned long n = ustrlen(options);
	if (n && n + 1 < sizeof(options))
		options[n++] = ',';
	for (; *s && n + 1 < sizeof(options); s++)
		options[n++] = *s;
	options[n] = 0;
}

void add_opt_num(const char *key, u32 v)
{
	char buf[32];
	int n = 0;
	for (; key[n]; n++)
		buf[n] = key[n];
	char tmp[12];
	int k = 0;
	do {
		tmp[k++] = (char)('0' + v % 10);
		v /= 10;
	} while (v);
	while (k)
		buf[n++] = tmp[--k];
	buf[n] = 0;
	add_opt(buf);
}

void pick_options(bool z, bool joliet_bias)
{
	options[0] = 0;
	bool norock = rnd.one_in(joliet_bias ? 2 : 5), nocompress = rnd.one_in(z ? 4 : 10);
	opt_invalid = false;
	if (norock)
		add_opt("norock");
	if (rnd.one_in(5))
		add_opt("nojoliet");
	if (rnd.one_in(5))
		add_opt(rnd.one_in(2) ? "check=r" : "check=s");
	if (rnd.one_in(5)) {
		const char *m[] = {"map=n", "map=a", "map=o", "map=normal", "map=acorn", "map=off"};
		add_opt(rnd.pick(m));
	}
	if (rnd.one_in(6)) {
		const u32 b[] = {512, 1024, 2048};
		add_opt_num("block=", rnd.pick(b));
	}
	if (rnd.one_in(20))
		add_opt_num("session=", rnd.below(4));
	if (rnd.one_in(25)) {
		const u32 s[] = {0, 0, 1, 2, 16, 40};
		add_opt_num("sbsector=", rnd.pick(s));
	}
	if (rnd.one_in(8))
		add_opt_num("uid=", rnd.below(70000));
	if (rnd.one_in(8))
		add_opt_num("gid=", rnd.below(70000));
	if (rnd.one_in(8))
		add_opt_num("mode=", rnd.below(01000));
	if (rnd.one_in(joliet_bias ? 3 : 8))
		add_opt("utf8");
	if (rnd.one_in(joliet_bias ? 3 : 8)) {
		const char *c[] = {"iocharset=cp437", "iocharset=ascii", "iocharset=default"};
		add_opt(rnd.pick(c));
	}
	if (rnd.one_in(15))
		add_opt("cruft");
	if (rnd.one_in(8))
		add_opt("hide");
	if (rnd.one_in(8))
		add_opt(rnd.one_in(2) ? "unhide" : "showassoc");
	if (nocompress)
		add_opt("nocompress");
	if (rnd.one_in(50)) {
		const char *bad[] = {"bogus", "block=4096", "block=3000", "session=100", "uid=x", "mode=077x"};
		add_opt(rnd.pick(bad));
		opt_invalid = true;
	}
	opt_zclass = !norock && !nocompress;
}

// ---- what one child reports ----

struct shared_counts {
	u32 faults, mounted, refused, dirs, entries, files, links, judged, judged_links, read_errors, kib_read;
	u32 refused_by[134];
};
shared_counts *counts;

#define FAULT(...)                                                   \
	do {                                                         \
		counts->faults++;                                    \
		uprintf("isofuzz: FAULT case %d: ", case_no);        \
		uprintf(__VA_ARGS__);                                \
	} while (0)

// Freed memory carries this mark, so a read that shows it has handed out
// bytes nobody wrote.
constexpr u32 MARK0 = 0x5a1509f2, MARK1 = 0xc3a5f00d;

void poison_free_memory(u32 bytes)
{
	u32 *p = (u32 *)sc(__NR_mmap2, 0, bytes, PROT_RW, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (!is_addr((long)p))
		return;
	for (u32 i = 0; i < bytes / 4; i += 2) {
		p[i] = MARK0;
		p[i + 1] = MARK1;
	}
	sc(__NR_munmap, (long)p, bytes);
}

// Whether buf (read from file offset off) holds the mark where a freed
// page's would lie.
bool marked(const u8 *buf, long n, long long off)
{
	long i = (long)((8 - (off & 7)) & 7);
	for (; i + 8 <= n; i += 8)
		if (le32(buf + i) == MARK0 && le32(buf + i + 4) == MARK1)
			return true;
	return false;
}

// ---- the walk ----

constexpr long IMAGE_BYTES_CAP = 6 << 20;
constexpr int MAX_DEPTH = 14, MAX_VISITED = 400, MAX_ENTRIES = 1500;

struct walk_state {
	const image *im;
	bool judge; // the volume's own roots were left alone
	u64 visited[MAX_VISITED];
	int nvisited, entries;
	long bytes;
	long pipe_r, pipe_w;
};
walk_state ws;
alignas(4096) u8 filebuf[WHOLE_CAP + PAGE];
alignas(4096) u8 piecebuf[65536 + PAGE];
u8 dentbuf[8192];
u8 walkbuf[MAX_DEPTH + 1][8192]; // one listing per level of the walk
int case_no;
// The disk the images go to: the RAM disk, then the test disk.
const char *dev_path = "/dev/ram0";

// The record of an inode this run may judge: its records, data and
// continuation areas untouched; -1 otherwise.
int judged_rec(u64 ino)
{
	if (!ws.judge)
		return -1;
	const int r = rec_of_ino(ws.im, ino);
	if (r < 0)
		return -1;
	const rec &d = ws.im->recs[r];
	if (dmg.touched[d.pos / SECTOR])
		return -1;
	if (d.nchain > 1 || (d.flags & 0x80)) {
		// A chain is read through its later records: the whole directory.
		for (int i = 0; i < ws.im->ndirs; i++)
			if (ws.im->dirs[i].extent == d.dir_extent)
				for (u32 s = 0; s < (ws.im->dirs[i].size + SECTOR - 1) / SECTOR; s++)
					if (dmg.touched[d.dir_extent + s])
						return -1;
	}
	for (int k = 0; k < d.nce; k++)
		if (dmg.touched[d.ce_sector[k]])
			return -1;
	for (int k = 0; k < d.nchain; k++)
		for (u32 s = 0; s < (d.chain_size[k] + SECTOR - 1) / SECTOR; s++)
			if (d.chain_extent[k] + s < 1024 && dmg.touched[d.chain_extent[k] + s])
				return -1;
	return r;
}

void read_file(const char *path, const stat64_rec &st)
{
	counts->files++;
	if (ws.bytes > IMAGE_BYTES_CAP)
		return;
	const int r = judged_rec(st.st_ino);
	const rec *d = r >= 0 ? &ws.im->recs[r] : nullptr;
	bool judged = false;
	u32 want_size = 0, want_hash = 0;
	if (d) {
		if (opt_zclass && d->has_z) {
			judged = true;
			want_size = d->z_size;
			want_hash = d->z_hash;
		} else if (d->has_plain && !(opt_zclass && d->zf)) {
			judged = true;
			want_size = d->plain_size;
			want_hash = d->plain_hash;
		}
	}
	if (judged) {
		counts->judged++;
		if ((u64)st.st_size != want_size)
			FAULT("%s size %u, recorded %u\n", path, (u32)st.st_size, want_size);
	}
	const long fd = uopen(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
	if (fd < 0) {
		if (!well_formed(fd) || judged)
			FAULT("open %s: %ld\n", path, fd);
		return;
	}
	// Whole, in pieces of a random size.
	const long cap = st.st_size < WHOLE_CAP ? (long)st.st_size : WHOLE_CAP;
	long got = 0, err = 0;
	const long chunks[] = {1, 7, 512, 2048, 4096, 5000, 65536, WHOLE_CAP};
	const long chunk = rnd.pick(chunks);
	while (got < cap) {
		long want = cap - got < chunk ? cap - got : chunk;
		if (chunk == 1 && got > 64)
			want = cap - got; // a few bytes singly, then the rest
		const long n = uread(fd, filebuf + got, want);
		if (n <= 0) {
			err = n;
			break;
		}
		got += n;
	}
	ws.bytes += got;
	counts->kib_read += (u32)(got >> 10);
	if (err < 0) {
		counts->read_errors++;
		if (!well_formed(err) || judged)
			FAULT("read %s at %ld: %ld\n", path, got, err);
	}
	if (marked(filebuf, got, 0))
		FAULT("%s shows freed memory in its first %ld bytes\n", path, got);
	if (judged && err == 0) {
		if (got != (long)want_size)
			FAULT("%s read %ld of %u bytes\n", path, got, want_size);
		else if (digest(filebuf, (u32)got) != want_hash)
			FAULT("%s reads other bytes than recorded\n", path);
	}
	// At random offsets: what the whole read gave, again.
	for (int i = 0, n = rnd.one_in(3) ? 1 + (int)rnd.below(4) : 0; i < n; i++) {
		const long long offs[] = {(long long)rnd.below((u32)cap + 1), (long long)st.st_size - 1,
					  (long long)st.st_size, (long long)rnd.below((u32)st.st_size + 1),
					  0x7fffffffLL, 0xfffff000LL};
		const long long off = rnd.pick(offs);
		const long lens[] = {1, (long)rnd.below(8192) + 1, 65536};
		const long len = rnd.pick(lens);
		if (off < 0)
			continue;
		const long n2 = pread(fd, piecebuf, len, off);
		if (n2 < 0) {
			if (!well_formed(n2) || (judged && off < st.st_size))
				FAULT("pread %s %ld at %u: %ld\n", path, len, (u32)off, n2);
			continue;
		}
		if (n2 > len)
			FAULT("pread %s gave %ld of %ld\n", path, n2, len);
		if (marked(piecebuf, n2, off))
			FAULT("%s shows freed memory at %u\n", path, (u32)off);
		const long same = off + n2 <= got ? n2 : (off < got ? got - (long)off : 0);
		if (same > 0 && umemcmp(piecebuf, filebuf + off, (unsigned long)same))
			FAULT("pread %s at %u differs from the read\n", path, (u32)off);
		if (judged && off < st.st_size && n2 != (st.st_size - off < len ? st.st_size - off : len))
			FAULT("pread %s at %u gave %ld\n", path, (u32)off, n2);
	}
	// Mapped: touched directly when the file must read, else copied out
	// by the kernel, which fails a page that cannot be read with EFAULT.
	if (got > 0 && rnd.one_in(judged ? 2 : 4)) {
		const long len = (got + PAGE - 1) & ~(PAGE - 1);
		u8 *m = (u8 *)sc(__NR_mmap2, 0, len, PROT_READ, MAP_PRIVATE, fd, 0);
		if (!is_addr((long)m)) {
			FAULT("mmap %s: %ld\n", path, (long)m);
		} else if (judged && err == 0) {
			if (umemcmp(m, filebuf, (unsigned long)got))
				FAULT("mapped %s differs from the read\n", path);
		} else {
			for (long o = 0; o < got; o += PAGE) {
				const long n3 = got - o < PAGE ? got - o : PAGE;
				const long w = sc(__NR_write, ws.pipe_w, (long)(m + o), n3);
				if (w < 0) {
					FAULT("mapped %s at %ld fails (%ld) where read gave data\n", path,
					      o, w);
					break;
				}
				if (w > 0 && (uread(ws.pipe_r, piecebuf, w) != w || umemcmp(piecebuf, filebuf + o, w)))
					FAULT("mapped %s at %ld differs from the read\n", path, o);
			}
		}
		if (is_addr((long)m))
			sc(__NR_munmap, (long)m, len);
	}
	uclose(fd);
}

void read_link(const char *path, const stat64_rec &st)
{
	counts->links++;
	static u8 buf[PAGE + 8];
	const long n = sc(__NR_readlink, (long)path, (long)buf, PAGE);
	if (n < 0) {
		if (!well_formed(n))
			FAULT("readlink %s: %ld\n", path, n);
		return;
	}
	if (n > PAGE)
		FAULT("readlink %s gave %ld\n", path, n);
	if (marked(buf, n, 0))
		FAULT("link %s shows freed memory\n", path);
	const int r = judged_rec(st.st_ino);
	if (r >= 0 && ws.im->recs[r].has_link) {
		counts->judged_links++;
		if (digest(buf, (u32)n) != ws.im->recs[r].link_hash)
			FAULT("link %s reads other text than recorded\n", path);
	}
}

bool visited(u64 ino)
{
	for (int i = 0; i < ws.nvisited; i++)
		if (ws.visited[i] == ino)
			return true;
	if (ws.nvisited < MAX_VISITED)
		ws.visited[ws.nvisited++] = ino;
	return false;
}

void walk(char *path, int len, int depth)
{
	counts->dirs++;
	const long fd = uopen(path, O_RDONLY | O_DIRECTORY);
	if (fd < 0) {
		if (!well_formed(fd) || depth == 0)
			FAULT("open directory %s: %ld\n", path, fd);
		return;
	}
	u8 *const dentbuf = walkbuf[depth];
	const long sizes[] = {64, 100, 280, 300, 1024, 8192};
	long bufsize = rnd.pick(sizes);
	for (int calls = 0;; calls++) {
		if (calls > 3000) {
			FAULT("listing %s never ends\n", path);
			break;
		}
		long n = sc(__NR_getdents64, fd, (long)dentbuf, bufsize);
		if (n == -EINVAL && bufsize < 8192) {
			bufsize = 8192; // too small for the next name
			continue;
		}
		if (n < 0) {
			if (!well_formed(n))
				FAULT("getdents %s: %ld\n", path, n);
			break;
		}
		if (!n)
			break;
		for (long at = 0; at < n;) {
			const udirent64 *de = (const udirent64 *)(dentbuf + at);
			if (de->reclen < 20 || at + de->reclen > n) {
				FAULT("getdents %s: record of %u at %ld of %ld\n", path, de->reclen,
				      at, n);
				at = n;
				break;
			}
			at += de->reclen;
			const char *name = de->name;
			int nl = 0;
			while (nl < de->reclen - 19 && name[nl])
				nl++;
			if (nl == de->reclen - 19 || nl == 0 || nl > 255) {
				FAULT("getdents %s: name of %d bytes\n", path, nl);
				continue;
			}
			if ((nl == 1 && name[0] == '.') || (nl == 2 && name[0] == '.' && name[1] == '.'))
				continue;
			bool slash = false;
			for (int i = 0; i < nl; i++)
				slash |= name[i] == '/';
			if (slash || len + 1 + nl >= 1000 || ws.entries >= MAX_ENTRIES)
				continue;
			ws.entries++;
			counts->entries++;
			path[len] = '/';
			umemcpy(path + len + 1, name, (unsigned long)nl + 1);
			stat64_rec st;
			const long s = ulstat(path, &st);
			if (s < 0) {
				if (!well_formed(s))
					FAULT("lstat %s: %ld\n", path, s);
			} else if ((st.st_mode & S_IFMT) == S_IFDIR) {
				if (depth < MAX_DEPTH && !visited(st.st_ino))
					walk(path, len + 1 + nl, depth + 1);
			} else if ((st.st_mode & S_IFMT) == S_IFREG) {
				read_file(path, st);
			} else if ((st.st_mode & S_IFMT) == S_IFLNK) {
				read_link(path, st);
			}
			if (rnd.one_in(16)) {
				// A lookup of a name the listing did not give.
				path[len + 1 + nl] = rnd.one_in(2) ? '.' : ';';
				path[len + 2 + nl] = 0;
				const long s2 = ulstat(path, &st);
				if (!well_formed(s2))
					FAULT("lstat %s: %ld\n", path, s2);
			}
			path[len] = 0;
		}
	}
	uclose(fd);
}

// The child: mount, walk, umount; its exit status is 0.
int fuzz_child(void *)
{
	sc(__NR_alarm, 20);
	poison_free_memory(512 * 1024);
	const long m = sc(__NR_mount, (long)dev_path, (long)"/mnt", (long)"iso9660", MS_RDONLY, (long)options);
	if (m < 0) {
		counts->refused++;
		if (!well_formed(m))
			FAULT("mount gave %ld\n", m);
		else
			counts->refused_by[-m]++;
		return 0;
	}
	counts->mounted++;
	if (opt_invalid)
		FAULT("mount took options '%s'\n", options);
	long pipefd[2];
	int fds[2];
	if (sc(__NR_pipe, (long)fds) == 0) {
		pipefd[0] = fds[0];
		pipefd[1] = fds[1];
	} else {
		pipefd[0] = pipefd[1] = -1;
	}
	ws.pipe_r = pipefd[0];
	ws.pipe_w = pipefd[1];
	statfs64_rec sf;
	const long s = sc(__NR_statfs64, (long)"/mnt", sizeof(sf), (long)&sf);
	if (s < 0 || sf.f_type != 0x9660)
		FAULT("statfs %ld type %x\n", s, s < 0 ? 0 : sf.f_type);
	static char path[1024];
	umemcpy(path, "/mnt", 5);
	walk(path, 4, 0);
	uclose(pipefd[0]);
	uclose(pipefd[1]);
	const long u = sc(__NR_umount2, (long)"/mnt", 0);
	if (u != 0)
		FAULT("umount gave %ld\n", u);
	return 0;
}

// ---- the parent ----

long ram_fd; // dev_path's

bool load_ramdisk(const u8 *img, u32 bytes)
{
	const long f = sc(__NR_ioctl, ram_fd, (long)BLKFLSBUF, 0);
	if (f != 0) {
		uprintf("isofuzz: BLKFLSBUF gave %ld\n", f);
		return false;
	}
	for (u32 off = 0; off < bytes; off += 65536) {
		const long n = bytes - off < 65536 ? bytes - off : 65536;
		if (pwrite(ram_fd, img + off, n, off) != n)
			return false;
	}
	return sc(__NR_fsync, ram_fd) == 0;
}

// The whole of a file that a single read gives a page of at a time.
long slurp_all(const char *path, char *buf, long size)
{
	const long fd = uopen(path, O_RDONLY);
	if (fd < 0)
		return fd;
	long got = 0, n;
	while (got < size - 1 && (n = uread(fd, buf + got, size - 1 - got)) > 0)
		got += n;
	uclose(fd);
	buf[got] = 0;
	return got;
}

// Active objects and objects a slab of the named cache holds, from the
// text of /proc/slabinfo.
bool slab_count_in(const char *text, const char *name, long *active, long *per_slab)
{
	const unsigned long nl = ustrlen(name);
	for (const char *line = text; *line;) {
		const char *end = line;
		while (*end && *end != '\n')
			end++;
		if (!umemcmp(line, name, nl) && line[nl] == ' ') {
			const char *p = line + nl;
			long v[4] = {};
			for (int k = 0; k < 4; k++) {
				while (*p == ' ')
					p++;
				while (*p >= '0' && *p <= '9')
					v[k] = v[k] * 10 + (*p++ - '0');
			}
			*active = v[0];
			*per_slab = v[3];
			return true;
		}
		line = *end ? end + 1 : end;
	}
	return false;
}

char slab_text[65536];

bool slab_count(const char *name, long *active, long *per_slab)
{
	return slurp_all("/proc/slabinfo", slab_text, sizeof(slab_text)) > 0 &&
	       slab_count_in(slab_text, name, active, per_slab);
}

// The slab caches' bytes in use, by cache, from the whole slabinfo file.
constexpr int MAX_CACHES = 160;
struct slab_snapshot {
	char name[MAX_CACHES][24];
	long bytes[MAX_CACHES];
	int n;
	long total;
};
void take_slabs(slab_snapshot *ss)
{
	static char text[65536];
	ss->n = 0;
	ss->total = 0;
	if (slurp_all("/proc/slabinfo", text, sizeof(text)) <= 0)
		return;
	for (char *line = text; *line;) {
		char *end = line;
		while (*end && *end != '\n')
			end++;
		if (*line != '#' && umemcmp(line, "slabinfo", 8) && ss->n < MAX_CACHES) {
			char *p = line;
			int k = 0;
			while (*p && *p != ' ' && k < 23)
				ss->name[ss->n][k++] = *p++;
			ss->name[ss->n][k] = 0;
			while (*p && *p != ' ')
				p++;
			long v[3] = {};
			for (int f = 0; f < 3; f++) {
				while (*p == ' ')
					p++;
				while (*p >= '0' && *p <= '9')
					v[f] = v[f] * 10 + (*p++ - '0');
			}
			ss->bytes[ss->n++] = v[0] * v[2];
			ss->total += v[0] * v[2];
		}
		line = *end ? end + 1 : end;
	}
}
slab_snapshot slabs_before, slabs_after;

long mem_free_kb()
{
	static char text[4096];
	if (uslurp("/proc/meminfo", text, sizeof(text)) <= 0)
		return -1;
	return unumber_after(text, "MemFree:");
}

void print_case(int n, const image *im)
{
	uprintf("isofuzz: case %d on %s, options '%s', %d edits:", n, im->name, options, dmg.nedits);
	for (int i = 0; i < dmg.nedits && i < 64; i++)
		uprintf(" %u=%u", dmg.edits[i].pos, dmg.edits[i].val);
	uprintf("\n");
}

long isofs_base, isofs_per, bh_base, bh_per, last_free;

// After a case, with the disk flushed: the mount's inodes and buffers must
// have come back. A leak raises the mark it is judged against from then on.
void check_returned(int n, const image *im)
{
	if (!load_ramdisk(im->data, 0)) {
		counts->faults++;
		return;
	}
	long isofs_now, bh_now, per;
	// Both from one reading: the file is long to make.
	if (slurp_all("/proc/slabinfo", slab_text, sizeof(slab_text)) <= 0 ||
	    !slab_count_in(slab_text, "isofs_inode_cache", &isofs_now, &per) ||
	    !slab_count_in(slab_text, "buffer_head", &bh_now, &per)) {
		counts->faults++;
		return;
	}
	if (isofs_now > isofs_base + 2 * isofs_per || bh_now > bh_base + 2 * bh_per) {
		uprintf("isofuzz: FAULT after case %d: %ld isofs inodes (%ld before), %ld buffer heads (%ld before)\n",
			n, isofs_now, isofs_base, bh_now, bh_base);
		print_case(n, im);
		counts->faults++;
		isofs_base = isofs_now > isofs_base ? isofs_now : isofs_base;
		bh_base = bh_now > bh_base ? bh_now : bh_base;
	}
	const long free_now = mem_free_kb();
	if (free_now < last_free - 512) {
		uprintf("isofuzz: free %ld KiB after %ld\n", free_now, last_free);
		print_case(n, im);
	}
	last_free = free_now;
}

// Runs one image in a child: false when the child did not end well.
bool run_case(int n, const image *im)
{
	const u32 faults_before = counts->faults;
	case_no = n;
	ws.im = im;
	ws.nvisited = ws.entries = 0;
	ws.bytes = 0;
	ws.judge = !dmg.rr_global;
	for (u32 s = 16; s <= im->vd_end; s++)
		ws.judge &= !dmg.touched[s];
	ws.judge &= !dmg.touched[im->root_extent] && !(im->svd && dmg.touched[im->jroot_extent]);
	for (int k = 0; k < im->nroot_ce; k++)
		ws.judge &= !dmg.touched[im->root_ce[k]];
	const int status = run_child(fuzz_child, nullptr);
	bool ok = true;
	if (!WIFEXITED(status) || WEXITSTATUS(status)) {
		counts->faults++;
		uprintf("isofuzz: FAULT child of case %d ended with status %x%s\n", n, status,
			WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM_ ? " (a hang)" : "");
		sc(__NR_umount2, (long)"/mnt", 0);
		ok = false;
	}
	if (counts->faults != faults_before)
		print_case(n, im);
	return ok;
}

// The inflated contents of compressed files, from a mount of the untouched
// image, and each link's text.
void learn_from_mount(image *im)
{
	make_damage(im, true);
	if (!load_ramdisk(dmg.img, im->bytes))
		return;
	if (sc(__NR_mount, (long)dev_path, (long)"/mnt", (long)"iso9660", MS_RDONLY, 0) != 0)
		return;
	// Breadth first over the rock tree, each entry noted by its record.
	static char path[1024];
	static char queue[64][256];
	int head = 0, tail = 0;
	umemcpy(queue[tail++], "/mnt", 5);
	while (head < tail) {
		umemcpy(path, queue[head++], 256);
		const int len = (int)ustrlen(path);
		const long fd = uopen(path, O_RDONLY | O_DIRECTORY);
		if (fd < 0)
			continue;
		long n;
		while ((n = sc(__NR_getdents64, fd, (long)dentbuf, sizeof(dentbuf))) > 0) {
			for (long at = 0; at < n;) {
				const udirent64 *de = (const udirent64 *)(dentbuf + at);
				at += de->reclen;
				const int nl = (int)ustrlen(de->name);
				if (de->name[0] == '.' && (nl == 1 || (nl == 2 && de->name[1] == '.')))
					continue;
				if (len + 1 + nl >= 255)
					continue;
				path[len] = '/';
				umemcpy(path + len + 1, de->name, (unsigned long)nl + 1);
				stat64_rec st;
				if (ulstat(path, &st) == 0) {
					const int r = rec_of_ino(im, st.st_ino);
					if ((st.st_mode & S_IFMT) == S_IFDIR && tail < 64) {
						umemcpy(queue[tail++], path, 256);
					} else if (r >= 0 && (st.st_mode & S_IFMT) == S_IFLNK) {
						static u8 buf[PAGE];
						const long k = sc(__NR_readlink, (long)path, (long)buf, PAGE);
						if (k > 0) {
							im->recs[r].has_link = true;
							im->recs[r].link_hash = digest(buf, (u32)k);
						}
					} else if (r >= 0 && im->recs[r].zf && (st.st_mode & S_IFMT) == S_IFREG &&
						   st.st_size <= WHOLE_CAP) {
						const long f = uopen(path, O_RDONLY);
						if (f >= 0 && ufull(__NR_read, f, filebuf, (long)st.st_size)) {
							im->recs[r].has_z = true;
							im->recs[r].z_size = (u32)st.st_size;
							im->recs[r].z_hash = digest(filebuf, (u32)st.st_size);
						}
						uclose(f);
					}
				}
				path[len] = 0;
			}
		}
		uclose(fd);
	}
	sc(__NR_umount2, (long)"/mnt", 0);
}

// Damage the fuzzer once found faults with, kept as fixed cases.
const rec *first_in_root(const image *im, bool with_nm)
{
	for (int r = 0; r < im->nrecs; r++) {
		const rec &d = im->recs[r];
		if (d.dir_extent != im->root_extent || d.dotdir || d.joliet)
			continue;
		if (!with_nm)
			return &d;
		for (int k = 0; k < im->nsu; k++)
			if (im->su[k].rec == r && im->su[k].sig == SIG('N', 'M'))
				return &d;
	}
	return nullptr;
}

void found_nul_rock_name()
{
	const image *im = dmg.im;
	const rec *d = first_in_root(im, true);
	for (int k = 0; d && k < im->nsu; k++)
		if (&im->recs[im->su[k].rec] == d && im->su[k].sig == SIG('N', 'M'))
			dmg.put8(im->su[k].pos + 5, 0);
}

void found_nul_plain_name()
{
	if (const rec *d = first_in_root(dmg.im, false))
		dmg.put8(d->pos + 33, 0);
}

void found_high_sierra_after_primary()
{
	const u32 base = 17 * SECTOR;
	dmg.put8(base + 1, 'X');
	dmg.put8(base + 8, 1);
	for (int i = 0; i < 5; i++)
		dmg.put8(base + 9 + i, (u8)"CDROM"[i]);
}

struct found_case {
	int image;
	const char *options;
	void (*make)();
	const char *what;
	int repeat; // a leak of a few objects shows over many mounts
};
const found_case found_cases[] = {
	{0, "", found_nul_rock_name, "a Rock Ridge name that starts with a NUL", 1},
	{0, "norock,nojoliet,map=off", found_nul_plain_name, "a stored name that starts with a NUL", 1},
	{0, "", found_high_sierra_after_primary, "a High Sierra descriptor after the primary one", 100},
};

// Images first..first+count of the seeded run, from case number n on;
// the case number after them.
int fuzz_images(int n, int first, int count)
{
	for (int i = first; i < first + count; i++, n++) {
		rnd.s = 0x9e3779b9u * (u32)(i + 1) ^ 1998;
		rnd.next();
		const u32 w = rnd.below(20);
		image *im = &images[w < 11 ? 0 : w < 17 ? 1 : 2];
		make_damage(im, false);
		pick_options(im == &images[1], dmg.joliet);
		if (!load_ramdisk(dmg.img, im->bytes)) {
			counts->faults++;
			uprintf("isofuzz: FAULT case %d: %s cannot be written\n", n, dev_path);
			break;
		}
		if (!run_case(n, im) && counts->faults > 20)
			break;
		check_returned(n, im);
		if (i % 500 == 499) {
			static char mi[4096];
			uslurp("/proc/meminfo", mi, sizeof(mi));
			uprintf("isofuzz: %d images, %u faults; free %ld buffers %ld cached %ld slab %ld KiB\n", i + 1,
				counts->faults, unumber_after(mi, "MemFree:"), unumber_after(mi, "Buffers:"),
				unumber_after(mi, "Cached:"), unumber_after(mi, "Slab:"));
		}
	}
	return n;
}

constexpr int TDA_IMAGES = 600;

} // namespace

int test_main(int, char **)
{
	group("set-up");
	sc(__NR_mkdir, (long)"/proc", 0555);
	sc(__NR_mkdir, (long)"/mnt", 0755);
	CHECK_EQ(sc(__NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0), 0);
	sc(__NR_mknod, (long)"/dev/ram0", S_IFBLK | 0600, 1 << 8);
	ram_fd = uopen("/dev/ram0", O_RDWR);
	CHECK(ram_fd >= 0);
	counts = (shared_counts *)sc(__NR_mmap2, 0, PAGE, PROT_RW, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	CHECK(is_addr((long)counts));
	CHECK(load_image(&images[0], "rr.iso", "/iso/rr.iso"));
	CHECK(load_image(&images[1], "z.iso", "/iso/z.iso"));
	CHECK(load_image(&images[2], "multi.iso", "/iso/multi.iso"));
	u32 biggest = 0;
	for (image &im : images) {
		parse_image(&im);
		biggest = im.bytes > biggest ? im.bytes : biggest;
		uprintf("isofuzz: %s: %u sectors, %d directories, %d records, %d system use entries, %d files\n",
			im.name, im.sectors, im.ndirs, im.nrecs, im.nsu, im.nfiles);
		CHECK(im.rec_at != nullptr);
		// The mark must not stand in the images themselves.
		CHECK(!marked(im.data, im.bytes, 0));
	}
	dmg.img = palloc(biggest);
	CHECK(dmg.img != nullptr);
	if (checks_failed)
		return 0;
	CHECK(images[0].svd && images[0].nsu > 500 && images[0].nfiles > 200);
	CHECK(images[2].recs[4].nchain == 3);
	for (image &im : images)
		learn_from_mount(&im);
	int zknown = 0, links_known = 0;
	for (int r = 0; r < images[1].nrecs; r++)
		zknown += images[1].recs[r].has_z;
	for (int r = 0; r < images[0].nrecs; r++)
		links_known += images[0].recs[r].has_link;
	uprintf("isofuzz: %d compressed files and %d links learnt\n", zknown, links_known);
	CHECK(zknown >= 3 && links_known >= 5);

	// The untouched images under random options: every file is judged and
	// reads its contents.
	group("untouched images");
	load_ramdisk(images[0].data, 0);
	CHECK(slab_count("isofs_inode_cache", &isofs_base, &isofs_per));
	CHECK(slab_count("buffer_head", &bh_base, &bh_per));
	// The test disk keeps what is written to it: its store is made now,
	// before free memory is counted.
	static char parts[4096];
	slurp_all("/proc/partitions", parts, sizeof(parts));
	const bool tda = ucontains(parts, " tda\n");
	if (tda) {
		sc(__NR_mknod, (long)"/dev/tda", S_IFBLK | 0600, 240 << 8);
		const long fd = uopen("/dev/tda", O_RDWR);
		CHECK(fd >= 0 && pwrite(fd, images[0].data, images[0].bytes, 0) == (long)images[0].bytes);
		CHECK(sc(__NR_fsync, fd) == 0 && sc(__NR_ioctl, fd, (long)BLKFLSBUF, 0) == 0);
		uclose(fd);
	}
	const long free_before = mem_free_kb();
	last_free = free_before;
	take_slabs(&slabs_before);
	const long slab_before = slabs_before.total;
	rnd.s = 9660;
	int n = 0;
	for (int i = 0; i < 24; i++, n++) {
		image *im = &images[i % 3];
		make_damage(im, true);
		pick_options(im == &images[1], false);
		if (opt_invalid) {
			i--;
			continue;
		}
		const u32 judged = counts->judged;
		CHECK(load_ramdisk(dmg.img, im->bytes));
		CHECK(run_case(n, im));
		check_returned(n, im);
		if (i < 3 && !ucontains(options, "hide") && !ucontains(options, "sbsector"))
			CHECK(counts->judged - judged + (im == &images[0] ? 20 : im == &images[2] ? 2 : 0) >= (u32)im->nfiles);
	}
	CHECK_EQ(counts->faults, 0);
	CHECK(counts->judged > 1000);

	group("cases found before");
	for (const found_case &f : found_cases) {
		image *im = &images[f.image];
		make_damage(im, true);
		f.make();
		umemcpy(options, f.options, ustrlen(f.options) + 1);
		opt_zclass = !ucontains(options, "norock") && !ucontains(options, "nocompress");
		opt_invalid = false;
		const u32 faults = counts->faults;
		CHECK(dmg.any);
		for (int k = 0; k < f.repeat; k++) {
			CHECK(load_ramdisk(dmg.img, im->bytes));
			CHECK(run_case(n, im));
		}
		check_returned(n, im);
		if (counts->faults != faults)
			uprintf("isofuzz: the case of %s fails again\n", f.what);
		CHECK_EQ(counts->faults, faults);
		n++;
	}

	group("damaged images, by seed");
	constexpr int IMAGES = 3000;
	n = fuzz_images(n, 0, IMAGES);
	// Where the test disk is (512-byte sectors): the descriptors read in
	// smaller blocks and volumes of 512- and 1024-byte blocks mount.
	if (tda) {
		group("damaged images on the test disk, by seed");
		uclose(ram_fd);
		dev_path = "/dev/tda";
		ram_fd = uopen(dev_path, O_RDWR);
		CHECK(ram_fd >= 0);
		CHECK(load_ramdisk(images[0].data, 0));
		CHECK(slab_count("buffer_head", &bh_base, &bh_per));
		n = fuzz_images(n, IMAGES, TDA_IMAGES);
	}
	uprintf("isofuzz: %d images, %u mounted, %u refused (%u EINVAL, %u EIO, %u ENOMEM, %u EACCES)\n", n,
		counts->mounted, counts->refused, counts->refused_by[EINVAL], counts->refused_by[EIO],
		counts->refused_by[ENOMEM], counts->refused_by[EACCES]);
	uprintf("isofuzz: %u directories, %u entries, %u files (%u judged), %u links (%u judged), %u read "
		"errors, %u KiB read\n",
		counts->dirs, counts->entries, counts->files, counts->judged, counts->links, counts->judged_links,
		counts->read_errors, counts->kib_read);
	uprintf("isofuzz: %d images, %u faults\n", n, counts->faults);
	CHECK_EQ(counts->faults, 0);
	CHECK(n >= IMAGES + (tda ? TDA_IMAGES : 0));
	CHECK(counts->mounted > IMAGES / 3);

	group("after the run");
	CHECK(load_ramdisk(images[0].data, 0));
	// Files, dentries and radix nodes are freed after a grace period.
	usleep_ms(500);
	const long free_after = mem_free_kb();
	take_slabs(&slabs_after);
	const long slab_after = slabs_after.total;
	for (int i = 0; i < slabs_after.n; i++)
		for (int j = 0; j < slabs_before.n; j++)
			if (!umemcmp(slabs_after.name[i], slabs_before.name[j], 24) &&
			    slabs_after.bytes[i] - slabs_before.bytes[j] > 16384)
				uprintf("isofuzz: cache %s grew from %ld to %ld bytes\n", slabs_after.name[i],
					slabs_before.bytes[j], slabs_after.bytes[i]);
	uprintf("isofuzz: free %ld KiB then %ld KiB, slab bytes %ld then %ld\n", free_before, free_after, slab_before,
		slab_after);
	CHECK(free_after >= free_before - 1024);
	CHECK(slab_after - slab_before <= 128 * 1024);
	return 0;
}
