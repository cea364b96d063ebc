// Autoloading of text-search algorithms: an unknown algorithm is asked of the
// module loader as "ts_<name>" only when the caller allows it, and is found
// once the loaded module has registered it.
#include <gtest/gtest.h>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>
#include "host_format.h"
#include "hosted.h"
#include <kavix/textsearch.h>

namespace {
std::vector<std::string> requests;
ts_ops loaded = {};
ts_config conf_record;

ts_config *loaded_init(const void *, unsigned int, gfp_t) { return &conf_record; }
unsigned int loaded_find(ts_config *, ts_state *) { return TS_NO_MATCH; }
void *loaded_pattern(ts_config *) { return nullptr; }
unsigned int loaded_pattern_len(ts_config *) { return 0; }
} // namespace

extern "C" {
void kfree(const void *p) { EXPECT_EQ(p, &conf_record); }
void _spin_lock(spinlock_t *) {}
void _spin_unlock(spinlock_t *) {}

// A loader whose module "ts_kmp" registers the algorithm "kmp"; others do
// not exist.
int request_module(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	requests.push_back(host_vformat(fmt, ap));
	va_end(ap);
	if (requests.back() != "ts_kmp")
		return 256;
	loaded.name = "kmp";
	loaded.init = loaded_init;
	loaded.find = loaded_find;
	loaded.get_pattern = loaded_pattern;
	loaded.get_pattern_len = loaded_pattern_len;
	EXPECT_EQ(textsearch_register(&loaded), 0);
	return 0;
}
}

TEST(TextSearchAutoload, LoadsTsModuleOnlyWhenAsked)
{
	EXPECT_EQ(PTR_ERR(textsearch_prepare("kmp", "x", 1, GFP_KERNEL, 0)), -ENOENT);
	EXPECT_TRUE(requests.empty()) << "the loader was asked without TS_AUTOLOAD";

	EXPECT_EQ(PTR_ERR(textsearch_prepare("bm", "x", 1, GFP_KERNEL, TS_AUTOLOAD)), -ENOENT);
	ts_config *conf = textsearch_prepare("kmp", "x", 1, GFP_KERNEL, TS_AUTOLOAD);
	ASSERT_EQ(conf, &conf_record);
	EXPECT_EQ(conf->ops, &loaded);
	EXPECT_EQ(requests, (std::vector<std::string>{"ts_bm", "ts_kmp"}));

	// Once registered, no further request.
	EXPECT_EQ(textsearch_prepare("kmp", "x", 1, GFP_KERNEL, TS_AUTOLOAD), &conf_record);
	EXPECT_EQ(requests.size(), 2u);
	textsearch_destroy(conf);
	EXPECT_EQ(textsearch_unregister(&loaded), 0);
}
