// The kernel's one sorting routine: a heapsort, so that its cost is bounded
// for any input and it needs neither memory nor deep stacks.
#include <kavix/sort.h>

static void u32_swap(void *a, void *b, int size)
{
	u32 t = *(u32 *)a;
	*(u32 *)a = *(u32 *)b;
	*(u32 *)b = t;
}

static void generic_swap(void *a, void *b, int size)
{
	char *x = (char *)a, *y = (char *)b;

	for (int k = 0; k < size; k++) {
		char t = x[k];
		x[k] = y[k];
		y[k] = t;
	}
}

// Element indices, not byte offsets in an int, which overflow on large arrays;
// root < end / 2 is "root has a child" without computing 2·root + 1 first.
static void sift_down(char *base, size_t root, size_t end, size_t size,
		      int (*cmp)(const void *, const void *), void (*swap)(void *, void *, int))
{
	while (root < end / 2) {
		size_t child = 2 * root + 1;
		if (child + 1 < end && cmp(base + child * size, base + (child + 1) * size) < 0)
			child++;
		if (cmp(base + root * size, base + child * size) >= 0)
			return;
		swap(base + root * size, base + child * size, (int)size);
		root = child;
	}
}

KAPI void sort(void *base, size_t count, size_t size, int (*cmp)(const void *, const void *),
	       void (*swap)(void *, void *, int size))
{
	char *b = (char *)base;

	if (count < 2)
		return;
	if (!swap)
		swap = size == 4 ? u32_swap : generic_swap;

	for (size_t i = count / 2; i-- > 0;)
		sift_down(b, i, count, size, cmp, swap);

	for (size_t end = count - 1; end > 0; end--) {
		swap(b, b + end * size, (int)size);
		sift_down(b, 0, end, size, cmp, swap);
	}
}
