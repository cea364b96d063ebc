// Interrupt lines as managed device resources: a line requested through
// devm_request_irq is freed by the device's resource release when its
// driver detaches or the device goes, so a probe that fails or a driver
// that forgets leaves no handler behind.
#include <kavix/interrupt.h>
#include <kavix/device.h>
#include <kavix/gfp.h>
#include <kavix/errno.h>
#include <kavix/printk.h>
#include <asm/bug.h>

namespace {

struct irq_devres {
	unsigned int irq;
	void *dev_id;
};
static_assert(sizeof(struct irq_devres) == 8);

void devm_irq_release(struct device *, void *res)
{
	struct irq_devres *r = (struct irq_devres *)res;
	free_irq(r->irq, r->dev_id);
}

int devm_irq_match(struct device *, void *res, void *data)
{
	const struct irq_devres *r = (const struct irq_devres *)res, *match = (const struct irq_devres *)data;
	return r->irq == match->irq && r->dev_id == match->dev_id;
}

} // namespace

KAPI int devm_request_irq(struct device *dev, unsigned int irq, irq_handler_t handler, unsigned long irqflags,
			  const char *devname, void *dev_id)
{
	struct irq_devres *dr = (struct irq_devres *)devres_alloc(devm_irq_release, sizeof(*dr), GFP_KERNEL);
	if (!dr)
		return -ENOMEM;
	int rc = request_irq(irq, handler, irqflags, devname, dev_id);
	if (rc) {
		devres_free(dr);
		return rc;
	}
	dr->irq = irq;
	dr->dev_id = dev_id;
	devres_add(dev, dr);
	return 0;
}

KAPI void devm_free_irq(struct device *dev, unsigned int irq, void *dev_id)
{
	struct irq_devres match = {irq, dev_id};
	free_irq(irq, dev_id);
	WARN_ON(devres_destroy(dev, devm_irq_release, devm_irq_match, &match));
}
