/*
 * A QEMU TCG plugin that profiles the guest kernel by instruction counts:
 * every translated block executed adds its instructions to the function it
 * starts in (self cost) and to every function on the processor's call chain
 * (inclusive cost), and counts a call each time a block starts at a
 * function's first address. The chain is followed from the blocks' last
 * instructions: a call pushes its return address, a block that starts where
 * a return address on the chain points pops down to it (so a switch of
 * stacks, which returns to the same call site in another task, keeps the
 * chain sound enough to rank functions).
 *
 * Arguments (-plugin guestprof.so,arg=...):
 *   map=FILE     the image's System.map (function starts, sorted by nm -n)
 *   mark=ADDR    each execution of ADDR ends a segment: its counts are
 *                written and cleared (the benchmarks' report calls)
 *   mark2=ADDR   a second such address (where a program's loop starts)
 *   out=FILE     where the segments go (one block of lines each)
 *   blocks=on    also write each block's start, size and executions
 *   vcpu=N       count only what processor N runs (all by default)
 *   period=N     also end a segment after every N instructions of all
 *                processors together
 *
 * The plugin interface is QEMU's own, declared here from its documented
 * ABI (version 1, QEMU 6 to 8), since Debian ships no header for it.
 */
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef uint64_t qemu_plugin_id_t;
typedef struct {
	const char *target_name;
	struct {
		int min;
		int cur;
	} version;
	bool system_emulation;
	union {
		struct {
			int smp_vcpus;
			int max_vcpus;
		} system;
	};
} qemu_info_t;
struct qemu_plugin_tb;
struct qemu_plugin_insn;
enum qemu_plugin_cb_flags { QEMU_PLUGIN_CB_NO_REGS, QEMU_PLUGIN_CB_R_REGS, QEMU_PLUGIN_CB_RW_REGS };
typedef void (*qemu_plugin_vcpu_tb_trans_cb_t)(qemu_plugin_id_t id, struct qemu_plugin_tb *tb);
typedef void (*qemu_plugin_vcpu_udata_cb_t)(unsigned int vcpu_index, void *userdata);
typedef void (*qemu_plugin_udata_cb_t)(qemu_plugin_id_t id, void *userdata);
void qemu_plugin_register_vcpu_tb_trans_cb(qemu_plugin_id_t id, qemu_plugin_vcpu_tb_trans_cb_t cb);
void qemu_plugin_register_vcpu_tb_exec_cb(struct qemu_plugin_tb *tb, qemu_plugin_vcpu_udata_cb_t cb,
					  enum qemu_plugin_cb_flags flags, void *userdata);
size_t qemu_plugin_tb_n_insns(const struct qemu_plugin_tb *tb);
uint64_t qemu_plugin_tb_vaddr(const struct qemu_plugin_tb *tb);
struct qemu_plugin_insn *qemu_plugin_tb_get_insn(const struct qemu_plugin_tb *tb, size_t idx);
const void *qemu_plugin_insn_data(const struct qemu_plugin_insn *insn);
size_t qemu_plugin_insn_size(const struct qemu_plugin_insn *insn);
uint64_t qemu_plugin_insn_vaddr(const struct qemu_plugin_insn *insn);
void qemu_plugin_register_atexit_cb(qemu_plugin_id_t id, qemu_plugin_udata_cb_t cb, void *userdata);

__attribute__((visibility("default"))) int qemu_plugin_version = 1;

struct func {
	uint32_t start;
	char *name;
	uint64_t self, incl, calls;
	uint32_t seen; /* stamp of the last block that charged incl */
};

/* A caller-callee pair: its calls and the instructions run below it. */
struct edge {
	struct func *caller, *callee;
	uint64_t incl, calls;
	uint32_t seen;
	struct edge *next;
};
#define EDGE_BUCKETS 65536
static struct edge *edges[EDGE_BUCKETS];

static struct edge *edge_of(struct func *caller, struct func *callee)
{
	uintptr_t h = (((uintptr_t)caller >> 4) * 31 + ((uintptr_t)callee >> 4)) % EDGE_BUCKETS;
	for (struct edge *e = edges[h]; e; e = e->next)
		if (e->caller == caller && e->callee == callee)
			return e;
	struct edge *e = calloc(1, sizeof(*e));
	e->caller = caller;
	e->callee = callee;
	e->next = edges[h];
	edges[h] = e;
	return e;
}

static struct func *funcs;
static size_t nfuncs;
static uint32_t mark_addr, mark2_addr;
static FILE *out;
static unsigned segment;
static uint32_t stamp;

enum tb_end { END_OTHER, END_CALL, END_RET };

struct tb_info {
	struct tb_info *next_tb; /* every block translated, for the block counts */
	uint64_t execs;
	uint32_t pc;
	uint32_t ninsns;
	uint32_t ret_addr; /* after a call: where it returns */
	enum tb_end end;
	struct func *fn;
};

#define MAX_VCPUS 64
#define MAX_DEPTH 256
struct vcpu {
	struct func *chain[MAX_DEPTH];
	struct edge *edge[MAX_DEPTH];
	uint32_t ret[MAX_DEPTH];
	int depth;
	enum tb_end last_end;
	uint32_t last_ret;
};
static struct vcpu vcpus[MAX_VCPUS];
static struct tb_info *all_tbs;
static bool block_counts;
static int only_vcpu = -1;
static uint64_t period, executed;
static uint64_t outside; /* instructions outside the map's functions */

static struct func *lookup(uint32_t pc)
{
	size_t lo = 0, hi = nfuncs;
	if (!nfuncs || pc < funcs[0].start)
		return NULL;
	while (hi - lo > 1) {
		size_t mid = (lo + hi) / 2;
		if (funcs[mid].start <= pc)
			lo = mid;
		else
			hi = mid;
	}
	return &funcs[lo];
}

static int by_self(const void *a, const void *b)
{
	const struct func *x = *(struct func *const *)a, *y = *(struct func *const *)b;
	return x->self < y->self ? 1 : x->self > y->self ? -1 : 0;
}

static void dump_segment(void)
{
	struct func **order = malloc(nfuncs * sizeof(*order));
	size_t n = 0;
	uint64_t total = 0;
	for (size_t i = 0; i < nfuncs; i++) {
		if (funcs[i].self || funcs[i].incl || funcs[i].calls)
			order[n++] = &funcs[i];
		total += funcs[i].self;
	}
	qsort(order, n, sizeof(*order), by_self);
	fprintf(out, "segment %u total %llu\n", segment, (unsigned long long)(total + outside));
	if (outside)
		fprintf(out, "%llu 0 0 (outside)\n", (unsigned long long)outside);
	outside = 0;
	for (size_t i = 0; i < n; i++)
		fprintf(out, "%llu %llu %llu %s\n", (unsigned long long)order[i]->self,
			(unsigned long long)order[i]->incl, (unsigned long long)order[i]->calls, order[i]->name);
	for (size_t h = 0; h < EDGE_BUCKETS; h++)
		for (struct edge *e = edges[h]; e; e = e->next)
			if (e->calls || e->incl) {
				fprintf(out, "edge %llu %llu %s %s\n", (unsigned long long)e->incl,
					(unsigned long long)e->calls, e->caller ? e->caller->name : "?",
					e->callee ? e->callee->name : "?");
				e->incl = e->calls = 0;
			}
	if (block_counts)
		for (struct tb_info *t = all_tbs; t; t = t->next_tb)
			if (t->execs) {
				fprintf(out, "tb %x %u %llu\n", t->pc, t->ninsns, (unsigned long long)t->execs);
				t->execs = 0;
			}
	fprintf(out, "end\n");
	fflush(out);
	free(order);
	for (size_t i = 0; i < nfuncs; i++)
		funcs[i].self = funcs[i].incl = funcs[i].calls = 0;
	segment++;
}

static void tb_exec(unsigned int vcpu_index, void *userdata)
{
	struct tb_info *tb = userdata;
	struct vcpu *v = &vcpus[vcpu_index % MAX_VCPUS];

	if (v->last_end == END_CALL && v->depth < MAX_DEPTH) {
		struct func *caller = v->depth ? v->chain[v->depth - 1] : NULL;
		struct edge *e = edge_of(caller, tb->fn);
		e->calls++;
		v->chain[v->depth] = tb->fn;
		v->edge[v->depth] = e;
		v->ret[v->depth] = v->last_ret;
		v->depth++;
	} else if (v->last_end == END_RET) {
		for (int d = v->depth - 1; d >= 0; d--)
			if (v->ret[d] == tb->pc) {
				v->depth = d;
				break;
			}
	}
	v->last_end = tb->end;
	v->last_ret = tb->ret_addr;

	if (tb->pc == mark_addr || (mark2_addr && tb->pc == mark2_addr))
		dump_segment();
	executed += tb->ninsns;
	if (period && executed >= period) {
		executed = 0;
		dump_segment();
	}
	if (only_vcpu >= 0 && (int)vcpu_index != only_vcpu)
		return;
	tb->execs++;
	if (!tb->fn) {
		outside += tb->ninsns;
		return;
	}
	tb->fn->self += tb->ninsns;
	if (tb->pc == tb->fn->start)
		tb->fn->calls++;
	stamp++;
	tb->fn->incl += tb->ninsns;
	tb->fn->seen = stamp;
	for (int d = v->depth - 1; d >= 0; d--) {
		struct func *f = v->chain[d];
		struct edge *e = v->edge[d];
		if (f && f->seen != stamp) {
			f->seen = stamp;
			f->incl += tb->ninsns;
		}
		if (e->seen != stamp) {
			e->seen = stamp;
			e->incl += tb->ninsns;
		}
	}
}

static void tb_trans(qemu_plugin_id_t id, struct qemu_plugin_tb *tb)
{
	struct tb_info *info = calloc(1, sizeof(*info));
	size_t n = qemu_plugin_tb_n_insns(tb);
	info->pc = (uint32_t)qemu_plugin_tb_vaddr(tb);
	info->ninsns = (uint32_t)n;
	info->fn = lookup(info->pc);
	info->next_tb = all_tbs;
	all_tbs = info;
	if (n) {
		struct qemu_plugin_insn *last = qemu_plugin_tb_get_insn(tb, n - 1);
		const uint8_t *b = qemu_plugin_insn_data(last);
		size_t len = qemu_plugin_insn_size(last);
		uint32_t next = (uint32_t)(qemu_plugin_insn_vaddr(last) + len);
		if (b[0] == 0xe8 || (b[0] == 0xff && len >= 2 && ((b[1] >> 3) & 7) == 2)) {
			info->end = END_CALL;
			info->ret_addr = next;
		} else if (b[0] == 0xc3 || b[0] == 0xc2) {
			info->end = END_RET;
		}
	}
	qemu_plugin_register_vcpu_tb_exec_cb(tb, tb_exec, QEMU_PLUGIN_CB_NO_REGS, info);
}

static void at_exit(qemu_plugin_id_t id, void *p)
{
	dump_segment();
	fclose(out);
}

static int read_map(const char *path)
{
	FILE *f = fopen(path, "r");
	char line[512];
	size_t cap = 0;
	if (!f)
		return -1;
	while (fgets(line, sizeof(line), f)) {
		unsigned long addr;
		char type, name[400];
		if (sscanf(line, "%lx %c %399s", &addr, &type, name) != 3)
			continue;
		if (type != 't' && type != 'T' && type != 'W' && type != 'w')
			continue;
		if (nfuncs == cap) {
			cap = cap ? cap * 2 : 4096;
			funcs = realloc(funcs, cap * sizeof(*funcs));
		}
		funcs[nfuncs] = (struct func){ .start = (uint32_t)addr, .name = strdup(name) };
		nfuncs++;
	}
	fclose(f);
	return 0;
}

__attribute__((visibility("default"))) int qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t *info,
							       int argc, char **argv)
{
	const char *map = NULL, *outp = "guestprof.out";
	for (int i = 0; i < argc; i++) {
		if (!strncmp(argv[i], "map=", 4))
			map = argv[i] + 4;
		else if (!strncmp(argv[i], "mark=", 5))
			mark_addr = (uint32_t)strtoul(argv[i] + 5, NULL, 0);
		else if (!strncmp(argv[i], "mark2=", 6))
			mark2_addr = (uint32_t)strtoul(argv[i] + 6, NULL, 0);
		else if (!strncmp(argv[i], "out=", 4))
			outp = argv[i] + 4;
		else if (!strcmp(argv[i], "blocks=on"))
			block_counts = true;
		else if (!strncmp(argv[i], "vcpu=", 5))
			only_vcpu = atoi(argv[i] + 5);
		else if (!strncmp(argv[i], "period=", 7))
			period = strtoull(argv[i] + 7, NULL, 0);
	}
	if (!map || read_map(map)) {
		fprintf(stderr, "guestprof: map=System.map is needed\n");
		return -1;
	}
	out = fopen(outp, "w");
	if (!out)
		return -1;
	qemu_plugin_register_vcpu_tb_trans_cb(id, tb_trans);
	qemu_plugin_register_atexit_cb(id, at_exit, NULL);
	return 0;
}
