// Kernel symbol lookup. Scaffolding until the compressed symbol table is
// built: a symbol is printed as its address.
#include <kavix/start_kernel.h>
#include <kavix/kernel.h>

KAPI void __print_symbol(const char *fmt, unsigned long address)
{
	char buf[16];
	snprintf(buf, sizeof(buf), "0x%08lx", address);
	printk(fmt, buf);
}
