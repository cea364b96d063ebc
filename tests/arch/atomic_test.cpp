// The counter steps of asm/atomic.h that answer from the flags of the
// locked instruction: the new value and the answer across zero, the sign
// boundary and the split count of a buffer's data reference.
#include <gtest/gtest.h>
#include "hosted.h"
#include <asm/atomic.h>

TEST(Atomic, FlagFormsAnswerForTheNewValue)
{
	enum Op { Dec, Inc, Sub, DecNeg, IncPos };
	const int max = 0x7fffffff, min = -max - 1;
	const struct {
		Op op;
		int start, arg, after;
		bool answer; // zero for the and-test forms, the sign for the others
	} cases[] = {
		{Dec, 1, 0, 0, true},
		{Dec, 2, 0, 1, false},
		{Dec, 0, 0, -1, false},
		{Dec, min, 0, max, false},
		{Inc, -1, 0, 0, true},
		{Inc, 0, 0, 1, false},
		{Inc, max, 0, min, false},
		{Sub, 65537, 65537, 0, true}, // a payload-only reference, the last
		{Sub, 65538, 65537, 1, false},
		{Sub, 1, 65537, -65536, false},
		{Sub, 0, 0, 0, true},
		{Sub, 5, 0, 5, false},
		{Sub, 3, -2, 5, false},
		{Sub, -2, -2, 0, true},
		{DecNeg, 0, 0, -1, true},
		{DecNeg, 1, 0, 0, false},
		{DecNeg, min, 0, max, true}, // the true result's sign, not the wrapped one's
		{DecNeg, -5, 0, -6, true},
		{IncPos, 0, 0, 1, true},
		{IncPos, -1, 0, 0, false},
		{IncPos, max, 0, min, true}, // the same across the top
		{IncPos, -7, 0, -6, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << c.op << " " << c.start << " " << c.arg);
		atomic_t v = ATOMIC_INIT(c.start);
		bool answer;
		switch (c.op) {
		case Dec: answer = atomic_dec_and_test(&v); break;
		case Inc: answer = atomic_inc_and_test(&v); break;
		case Sub: answer = atomic_sub_and_test(c.arg, &v); break;
		case DecNeg: answer = atomic_dec_negative(&v); break;
		case IncPos: answer = atomic_inc_positive(&v); break;
		}
		EXPECT_EQ(answer, c.answer);
		EXPECT_EQ(atomic_read(&v), c.after);
	}
}
