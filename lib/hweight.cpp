// Bit counting by adding neighbouring fields in parallel: no table, no loop,
// and no dependence on a population-count instruction the i686 lacks.
#include <kavix/hweight.h>

KAPI unsigned int hweight32(unsigned int w)
{
	unsigned int res = w - ((w >> 1) & 0x55555555);
	res = (res & 0x33333333) + ((res >> 2) & 0x33333333);
	res = (res + (res >> 4)) & 0x0F0F0F0F;
	res = res + (res >> 8);
	return (res + (res >> 16)) & 0x000000FF;
}

KAPI unsigned int hweight16(unsigned int w)
{
	unsigned int res = (w & 0xffff) - ((w >> 1) & 0x5555);
	res = (res & 0x3333) + ((res >> 2) & 0x3333);
	res = (res + (res >> 4)) & 0x0F0F;
	return (res + (res >> 8)) & 0x00FF;
}

KAPI unsigned int hweight8(unsigned int w)
{
	unsigned int res = (w & 0xff) - ((w >> 1) & 0x55);
	res = (res & 0x33) + ((res >> 2) & 0x33);
	return (res + (res >> 4)) & 0x0F;
}

KAPI unsigned long hweight64(u64 w)
{
	return hweight32((unsigned int)(w >> 32)) + hweight32((unsigned int)w);
}
