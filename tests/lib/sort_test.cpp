// Heapsort: random arrays of many sizes against std::sort, word and byte-wise
// swaps, duplicate keys, multi-word records kept whole, and a caller's swap.
#include <gtest/gtest.h>
#include <algorithm>
#include <random>
#include <vector>

#include "hosted.h"
#include <kavix/sort.h>

namespace {

// Compares instead of subtracting, because x - y can overflow int for far-apart values. The second
// arm, x > y, is already 1 or 0, so equal elements give 0.
int cmp_int(const void *a, const void *b)
{
	int x = *(const int *)a, y = *(const int *)b;
	return x < y ? -1 : x > y;
}

TEST(Sort, RandomIntArraysMatchStdSort)
{
	// The constant seed repeats the same arrays on each run, so a failure can be reproduced.
	std::mt19937 rng(7);
	for (size_t n : {0u, 1u, 2u, 3u, 4u, 5u, 8u, 31u, 32u, 33u, 100u, 1000u, 4097u}) {
		for (int range : {3, 1000000}) { // many equal keys, then mostly distinct
			std::vector<int> v(n);
			std::uniform_int_distribution<int> d(-range, range);
			for (int &x : v)
				x = d(rng);
			std::vector<int> want = v;
			// Equal ints cannot be told apart, so the result is unique and a stable reference also
			// fits an unstable heapsort.
			std::stable_sort(want.begin(), want.end());
			sort(v.data(), n, sizeof(int), cmp_int, nullptr);
			ASSERT_EQ(v, want) << "n=" << n << " range=" << range;
		}
	}
}

TEST(Sort, AlreadySortedReversedAndAllEqual)
{
	std::vector<int> up(500), down(500), same(500, 42);
	for (int k = 0; k < 500; k++) {
		up[k] = k;
		down[k] = 500 - k;
	}
	// The copies must be taken before sort() runs, since it works in place.
	std::vector<int> want_up = up, want_down = down;
	std::stable_sort(want_down.begin(), want_down.end());
	sort(up.data(), up.size(), sizeof(int), cmp_int, nullptr);
	sort(down.data(), down.size(), sizeof(int), cmp_int, nullptr);
	sort(same.data(), same.size(), sizeof(int), cmp_int, nullptr);
	EXPECT_EQ(up, want_up);
	EXPECT_EQ(down, want_down);
	EXPECT_EQ(same, std::vector<int>(500, 42));
}

int compares;
int counting_cmp(const void *a, const void *b)
{
	compares++;
	return cmp_int(a, b);
}

TEST(Sort, ZeroAndOneElementsAreLeftAlone)
{
	int one = 5;
	compares = 0;
	// With a count of zero the null base must not be touched; the comparison count staying at 0
	// shows that no element was looked at.
	sort(nullptr, 0, sizeof(int), counting_cmp, nullptr);
	sort(&one, 1, sizeof(int), counting_cmp, nullptr);
	EXPECT_EQ(one, 5);
	EXPECT_EQ(compares, 0);
}

// 12-byte records go through the byte-wise swap: payloads must travel with
// their keys.
struct rec {
	unsigned int key;
	unsigned int payload;
	unsigned char tag[4];
};
static_assert(sizeof(rec) == 12);

int cmp_rec(const void *a, const void *b)
{
	unsigned int x = ((const rec *)a)->key, y = ((const rec *)b)->key;
	return x < y ? -1 : x > y;
}

TEST(Sort, MultiWordRecordsStayWhole)
{
	std::mt19937 rng(3);
	std::vector<rec> v(777);
	for (rec &r : v) {
		// 777 records share 100 possible keys, so duplicates are certain.
		r.key = rng() % 100;
		// Payload and tag are computed from the key, so each record can be checked alone after
		// sorting, without remembering where it started.
		r.payload = r.key * 7919u;
		for (int k = 0; k < 4; k++)
			r.tag[k] = (unsigned char)(r.key + k);
	}
	sort(v.data(), v.size(), sizeof(rec), cmp_rec, nullptr);
	for (size_t k = 0; k < v.size(); k++) {
		if (k)
			ASSERT_LE(v[k - 1].key, v[k].key);
		EXPECT_EQ(v[k].payload, v[k].key * 7919u);
		// tag[3] is the last of the 12 bytes, so a swap that stops short shows here.
		EXPECT_EQ(v[k].tag[3], (unsigned char)(v[k].key + 3));
	}
}

TEST(Sort, OddSizedByteElements)
{
	std::vector<unsigned char> v = {9, 3, 7, 1, 8, 2, 2, 0, 255, 128};
	auto cmp = [](const void *a, const void *b) {
		// Both operands lie in 0..255, so the difference cannot overflow int.
		return (int)*(const unsigned char *)a - (int)*(const unsigned char *)b;
	};
	std::vector<unsigned char> want = v;
	std::stable_sort(want.begin(), want.end());
	sort(v.data(), v.size(), 1, cmp, nullptr);
	EXPECT_EQ(v, want);
}

int swaps;
void counting_swap(void *a, void *b, int size)
{
	swaps++;
	EXPECT_EQ(size, (int)sizeof(int));
	std::swap(*(int *)a, *(int *)b);
}

TEST(Sort, CallerSwapIsUsed)
{
	// Six elements in reverse order cannot be sorted without moving some, so at least one swap
	// must be counted.
	std::vector<int> v = {5, 4, 3, 2, 1, 0};
	swaps = 0;
	sort(v.data(), v.size(), sizeof(int), cmp_int, counting_swap);
	EXPECT_EQ(v, (std::vector<int>{0, 1, 2, 3, 4, 5}));
	EXPECT_GT(swaps, 0);
}

} // namespace
