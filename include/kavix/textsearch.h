// Text search: a registry of search algorithms (by name) and configurations
// prepared from a pattern. The data to search comes in blocks handed out by
// the configuration's get_next_block, so a match may span fragments.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/list.h>
#include <kavix/gfp.h>
#include <kavix/err.h>
#include <kavix/errno.h>
#include <kavix/slab.h>

struct module;
struct ts_config;

// Flags of textsearch_prepare.
#define TS_AUTOLOAD 1 // load the module "ts_<name>" when the algorithm is unknown

// Where a search stands; cb is scratch for the block source and the algorithm.
struct ts_state {
	unsigned int offset; // position in the whole text where the search goes on
	char cb[40];
};

struct ts_ops {
	const char *name;
	struct ts_config *(*init)(const void *pattern, unsigned int len, gfp_t gfp_mask);
	// Position of the next match at or after state->offset, or UINT_MAX.
	unsigned int (*find)(struct ts_config *conf, struct ts_state *state);
	void (*destroy)(struct ts_config *conf); // optional
	void *(*get_pattern)(struct ts_config *conf);
	unsigned int (*get_pattern_len)(struct ts_config *conf);
	struct module *owner;
	struct list_head list; // on the registry
};

struct ts_config {
	struct ts_ops *ops;
	// Hands out the block after consumed bytes of the text in *dst and
	// returns its length; 0 ends the text.
	unsigned int (*get_next_block)(unsigned int consumed, const u8 **dst, struct ts_config *conf,
				       struct ts_state *state);
	void (*finish)(struct ts_config *conf, struct ts_state *state); // optional
};

#define TS_NO_MATCH 0xffffffffu // UINT_MAX: what find returns without a match

KAPI [[nodiscard]] int textsearch_register(struct ts_ops *ops);
KAPI [[nodiscard]] int textsearch_unregister(struct ts_ops *ops);
// A configuration or an error pointer.
KAPI struct ts_config *textsearch_prepare(const char *algo, const void *pattern, unsigned int len, gfp_t gfp_mask,
					  int flags);
KAPI void textsearch_destroy(struct ts_config *conf);
KAPI unsigned int textsearch_find_continuous(struct ts_config *conf, struct ts_state *state, const void *data,
					     unsigned int len);

// The next match after the previous one (state->offset moved past it).
static inline unsigned int textsearch_next(struct ts_config *conf, struct ts_state *state)
{
	unsigned int ret = conf->ops->find(conf, state);
	if (conf->finish)
		conf->finish(conf, state);
	return ret;
}

// The first match from the start of the text.
static inline unsigned int textsearch_find(struct ts_config *conf, struct ts_state *state)
{
	state->offset = 0;
	return textsearch_next(conf, state);
}

static inline void *textsearch_get_pattern(struct ts_config *conf) { return conf->ops->get_pattern(conf); }
static inline unsigned int textsearch_get_pattern_len(struct ts_config *conf)
{
	return conf->ops->get_pattern_len(conf);
}

// Algorithms keep their private data right after the configuration record.
#define TS_PRIV_ALIGNTO 8
#define TS_PRIV_ALIGN(len) (((len) + TS_PRIV_ALIGNTO - 1) & ~(TS_PRIV_ALIGNTO - 1))

// A zeroed configuration with payload bytes of private data, or ERR_PTR(-ENOMEM).
static inline struct ts_config *alloc_ts_config(size_t payload, gfp_t gfp_mask)
{
	struct ts_config *conf = (struct ts_config *)kzalloc(TS_PRIV_ALIGN(sizeof(*conf)) + payload, gfp_mask);
	if (!conf)
		return (struct ts_config *)ERR_PTR(-ENOMEM);
	return conf;
}

static inline void *ts_config_priv(struct ts_config *conf)
{
	return (u8 *)conf + TS_PRIV_ALIGN(sizeof(struct ts_config));
}
