// The text-search registry and configurations: registration errors, lookups
// with references on the owning module, init errors, and searches of one
// contiguous buffer through a small algorithm that reads the text byte by
// byte from the block source. No module loader is linked in here, so
// autoloading can only fail.
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "hosted.h"
#include <kavix/textsearch.h>
#include <kavix/string.h>

// ---- the kernel around the registry ------------------------------------------

namespace {
std::set<const void *> live;
int spins_held;
std::map<const module *, int> refs; // references held on each fake module
std::set<const module *> dying;	    // modules whose references are refused
} // namespace

extern "C" {
void *kzalloc(size_t size, gfp_t)
{
	void *p = calloc(1, size);
	live.insert(p);
	return p;
}
void kfree(const void *p)
{
	if (p && live.erase(p) != 1)
		ADD_FAILURE() << "kfree of a pointer kzalloc did not return";
	free(const_cast<void *>(p));
}
void _spin_lock(spinlock_t *) { spins_held++; }
void _spin_unlock(spinlock_t *) { spins_held--; }

bool try_module_get(struct module *mod)
{
	if (dying.count(mod))
		return false;
	refs[mod]++;
	return true;
}
void module_put(struct module *mod)
{
	EXPECT_GT(refs[mod], 0) << "module reference dropped twice";
	refs[mod]--;
}
}

// ---- a small algorithm: naive search, one byte at a time ------------------------

namespace {

struct naive_priv {
	unsigned int len;
	u8 pattern[32];
};

gfp_t last_gfp;
int destroys;
int init_error; // non-zero: init fails with it

ts_config *naive_init(const void *pattern, unsigned int len, gfp_t gfp)
{
	last_gfp = gfp;
	if (init_error)
		return (ts_config *)ERR_PTR(init_error);
	if (len > sizeof(naive_priv::pattern))
		return (ts_config *)ERR_PTR(-EINVAL);
	ts_config *conf = alloc_ts_config(sizeof(naive_priv), gfp);
	if (IS_ERR(conf))
		return conf;
	naive_priv *priv = (naive_priv *)ts_config_priv(conf);
	priv->len = len;
	memcpy(priv->pattern, pattern, len);
	return conf;
}

// The byte at position pos of the text, or -1 past its end.
int byte_at(ts_config *conf, ts_state *state, unsigned int pos)
{
	const u8 *p = nullptr;
	unsigned int n = conf->get_next_block(pos, &p, conf, state);
	return n ? p[0] : -1;
}

unsigned int naive_find(ts_config *conf, ts_state *state)
{
	naive_priv *priv = (naive_priv *)ts_config_priv(conf);
	for (unsigned int start = state->offset; byte_at(conf, state, start) >= 0; start++) {
		unsigned int k = 0;
		while (k < priv->len && byte_at(conf, state, start + k) == priv->pattern[k])
			k++;
		if (k == priv->len) {
			state->offset = start + 1; // overlapping matches are found too
			return start;
		}
	}
	return TS_NO_MATCH;
}

void naive_destroy(ts_config *) { destroys++; }
void *naive_get_pattern(ts_config *conf) { return ((naive_priv *)ts_config_priv(conf))->pattern; }
unsigned int naive_get_pattern_len(ts_config *conf) { return ((naive_priv *)ts_config_priv(conf))->len; }

ts_ops make_ops(const char *name)
{
	ts_ops o = {};
	o.name = name;
	o.init = naive_init;
	o.find = naive_find;
	o.destroy = naive_destroy;
	o.get_pattern = naive_get_pattern;
	o.get_pattern_len = naive_get_pattern_len;
	return o;
}

class TextSearch : public ::testing::Test {
protected:
	void SetUp() override
	{
		destroys = 0;
		init_error = 0;
		refs.clear();
		dying.clear();
	}
	void TearDown() override
	{
		EXPECT_EQ(spins_held, 0) << "the registry lock was left held";
		EXPECT_TRUE(live.empty()) << "a configuration was not freed";
		for (auto &[mod, n] : refs)
			EXPECT_EQ(n, 0) << "a module reference was not dropped";
	}
};

TEST_F(TextSearch, RegistrationErrors)
{
	struct Case {
		const char *what;
		void (*spoil)(ts_ops &);
		int want;
	} cases[] = {
		{"no name", [](ts_ops &o) { o.name = nullptr; }, -EINVAL},
		{"no find", [](ts_ops &o) { o.find = nullptr; }, -EINVAL},
		{"no init", [](ts_ops &o) { o.init = nullptr; }, -EINVAL},
		{"no get_pattern", [](ts_ops &o) { o.get_pattern = nullptr; }, -EINVAL},
		{"no get_pattern_len", [](ts_ops &o) { o.get_pattern_len = nullptr; }, -EINVAL},
		{"no destroy (optional)", [](ts_ops &o) { o.destroy = nullptr; }, 0},
	};
	for (const Case &c : cases) {
		ts_ops o = make_ops("reg");
		c.spoil(o);
		EXPECT_EQ(textsearch_register(&o), c.want) << c.what;
		if (c.want == 0)
			EXPECT_EQ(textsearch_unregister(&o), 0) << c.what;
	}

	ts_ops first = make_ops("dup"), second = make_ops("dup"), other = make_ops("other");
	ASSERT_EQ(textsearch_register(&first), 0);
	EXPECT_EQ(textsearch_register(&second), -EEXIST);
	EXPECT_EQ(textsearch_unregister(&second), -ENOENT) << "a refused algorithm was listed";
	EXPECT_EQ(textsearch_unregister(&other), -ENOENT);
	EXPECT_EQ(textsearch_unregister(&first), 0);
	EXPECT_EQ(textsearch_unregister(&first), -ENOENT);
	// The name is free again once its holder is gone.
	EXPECT_EQ(textsearch_register(&second), 0);
	EXPECT_EQ(textsearch_unregister(&second), 0);
}

TEST_F(TextSearch, PrepareErrors)
{
	ts_ops o = make_ops("naive");
	ASSERT_EQ(textsearch_register(&o), 0);

	EXPECT_EQ(PTR_ERR(textsearch_prepare("nosuch", "x", 1, GFP_KERNEL, 0)), -ENOENT);
	EXPECT_EQ(PTR_ERR(textsearch_prepare("nosuch", "x", 1, GFP_KERNEL, TS_AUTOLOAD)), -ENOENT)
		<< "without a module loader nothing can be loaded";
	EXPECT_EQ(PTR_ERR(textsearch_prepare("naive", "x", 0, GFP_KERNEL, 0)), -EINVAL);
	EXPECT_EQ(PTR_ERR(textsearch_prepare("naiv", "x", 1, GFP_KERNEL, 0)), -ENOENT) << "names match whole";

	init_error = -ENOMEM;
	EXPECT_EQ(PTR_ERR(textsearch_prepare("naive", "x", 1, GFP_ATOMIC, 0)), -ENOMEM);
	EXPECT_EQ(last_gfp, GFP_ATOMIC) << "init did not get the caller's allocation flags";
	ASSERT_EQ(textsearch_unregister(&o), 0);
	EXPECT_EQ(PTR_ERR(textsearch_prepare("naive", "x", 1, GFP_KERNEL, 0)), -ENOENT);
}

TEST_F(TextSearch, ModuleReferencesFollowConfigurations)
{
	module *mod = (module *)&refs; // any distinct address stands for a module
	ts_ops o = make_ops("owned");
	o.owner = mod;
	ASSERT_EQ(textsearch_register(&o), 0);

	ts_config *a = textsearch_prepare("owned", "ab", 2, GFP_KERNEL, 0);
	ts_config *b = textsearch_prepare("owned", "cd", 2, GFP_KERNEL, 0);
	ASSERT_FALSE(IS_ERR(a));
	ASSERT_FALSE(IS_ERR(b));
	EXPECT_EQ(refs[mod], 2);
	textsearch_destroy(a);
	EXPECT_EQ(refs[mod], 1);
	EXPECT_EQ(destroys, 1);
	textsearch_destroy(b);

	init_error = -EINVAL;
	EXPECT_EQ(PTR_ERR(textsearch_prepare("owned", "ab", 2, GFP_KERNEL, 0)), -EINVAL);
	EXPECT_EQ(refs[mod], 0) << "a failed init kept its module reference";
	init_error = 0;

	// A module on its way out lends no algorithm.
	dying.insert(mod);
	EXPECT_EQ(PTR_ERR(textsearch_prepare("owned", "ab", 2, GFP_KERNEL, 0)), -ENOENT);
	ASSERT_EQ(textsearch_unregister(&o), 0);
}

TEST_F(TextSearch, FindContinuousWalksOneBuffer)
{
	ts_ops o = make_ops("naive");
	ASSERT_EQ(textsearch_register(&o), 0);
	ts_config *conf = textsearch_prepare("naive", "cab", 3, GFP_KERNEL, 0);
	ASSERT_FALSE(IS_ERR(conf));
	EXPECT_EQ(conf->ops, &o) << "the configuration does not record its algorithm";
	EXPECT_EQ(textsearch_get_pattern_len(conf), 3u);
	EXPECT_EQ(std::string((const char *)textsearch_get_pattern(conf), 3), "cab");

	struct Case {
		std::string text;
		unsigned int len; // bytes of text searched
		std::vector<unsigned int> matches;
	} cases[] = {
		{"abcabcab", 8, {2, 5}},
		{"abcabcab", 7, {2}}, // the second match runs past the length
		{"cabcab", 6, {0, 3}},
		{"cacab", 5, {2}},
		{"ca", 2, {}},
		{"xyz", 0, {}},
	};
	for (const Case &c : cases) {
		ts_state state;
		memset(&state, 0x5a, sizeof(state)); // the search must not rely on a cleared state
		std::vector<unsigned int> got;
		unsigned int pos = textsearch_find_continuous(conf, &state, c.text.data(), c.len);
		for (; pos != TS_NO_MATCH && got.size() < 10; pos = textsearch_next(conf, &state))
			got.push_back(pos);
		EXPECT_EQ(got, c.matches) << c.text << " / " << c.len;
	}
	textsearch_destroy(conf);
	EXPECT_EQ(destroys, 1);
	ASSERT_EQ(textsearch_unregister(&o), 0);
}

} // namespace
