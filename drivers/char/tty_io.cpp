// The terminal layer. Only the console start-up exists so far: it runs the
// console initialisation calls, which register the real console drivers.
#include <kavix/init.h>
#include <kavix/start_kernel.h>

KAPI void console_init(void)
{
	for (initcall_t *call = __con_initcall_start; call < __con_initcall_end; call++)
		(*call)();
}
