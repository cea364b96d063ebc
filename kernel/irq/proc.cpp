// The irq directory of /proc. Scaffolding until /proc exists: the start-up
// entry point and the per-line and per-handler registrations that setup_irq
// and free_irq make are empty; the lines and handlers themselves work.
#include <kavix/start_kernel.h>
#include <kavix/irq.h>
#include <kavix/interrupt.h>

int no_irq_affinity;

KAPI void init_irq_proc(void) {}
KAPI void register_irq_proc(unsigned int irq) {}
KAPI void register_handler_proc(unsigned int irq, struct irqaction *action) {}
KAPI void unregister_handler_proc(unsigned int irq, struct irqaction *action) {}
