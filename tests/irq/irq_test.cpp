// The generic interrupt layer against a fake controller: flow-handler state
// machines, the generic handler for lines without one, request/free sharing
// rules and errors, nested enable/disable with replay, wake and affinity,
// spurious-interrupt accounting and probing.
#include <gtest/gtest.h>
#include <functional>
#include <string>
#include <vector>

#include "fake_printk.h"
#include "hosted.h"
#include "irq_fakes.h"
#include "stubs.h"
#include <kavix/irq.h>
#include <kavix/interrupt.h>
#include <kavix/kernel_stat.h>
#include <kavix/errno.h>
#include <kavix/jiffies.h>

namespace {

// A controller that records every call in order.
std::string ops;
int retrigger_result = 1;
int set_wake_result = 0;
std::vector<cpumask_t> affinity_calls;
// The default matches no line, so startup reports nothing pending unless a test names a line here.
unsigned int startup_pending_line = ~0u; // startup reports "already pending" for this line

// Every entry ends in a space, so a whole sequence compares as one string, such as "mask(5) ack(5)
// unmask(5) ".
void rec(const char *op, unsigned int irq) { ops += std::string(op) + "(" + std::to_string(irq) + ") "; }
unsigned int fc_startup(unsigned int irq)
{
	rec("startup", irq);
	return irq == startup_pending_line;
}
void fc_shutdown(unsigned int irq) { rec("shutdown", irq); }
void fc_ack(unsigned int irq) { rec("ack", irq); }
void fc_mask(unsigned int irq) { rec("mask", irq); }
void fc_unmask(unsigned int irq) { rec("unmask", irq); }
void fc_eoi(unsigned int irq) { rec("eoi", irq); }
int fc_retrigger(unsigned int irq)
{
	rec("retrigger", irq);
	return retrigger_result;
}
int fc_set_type(unsigned int irq, unsigned int type)
{
	ops += "set_type(" + std::to_string(irq) + "," + std::to_string(type) + ") ";
	return 0;
}
int fc_set_wake(unsigned int irq, unsigned int on)
{
	ops += "set_wake(" + std::to_string(irq) + "," + std::to_string(on) + ") ";
	return set_wake_result;
}
// Kept out of ops: a move shows there only as the mask and unmask around it, and the masks are
// checked on their own.
void fc_set_affinity(unsigned int irq, cpumask_t m) { affinity_calls.push_back(m); }

// Fresh each test: irq_chip_set_defaults fills the empty slots in place.
irq_chip make_chip()
{
	// Slots not set below stay null, and tests depend on that: without mask_ack the level flow
	// calls mask and ack separately, and without disable a disabled line is not touched at the
	// chip.
	irq_chip c{};
	c.name = "FAKE";
	c.startup = fc_startup;
	c.shutdown = fc_shutdown;
	c.ack = fc_ack;
	c.mask = fc_mask;
	c.unmask = fc_unmask;
	c.eoi = fc_eoi;
	c.retrigger = fc_retrigger;
	c.set_type = fc_set_type;
	c.set_wake = fc_set_wake;
	c.set_affinity = fc_set_affinity;
	return c;
}

// Handlers: count their calls and return what the test says.
struct Dev {
	int calls = 0;
	int ret = IRQ_HANDLED;
	std::function<void()> during;
};
irqreturn_t dev_handler(int irq, void *dev_id)
{
	auto *d = static_cast<Dev *>(dev_id);
	// Counted before the hook runs, so a hook can tell the first pass by calls == 1.
	d->calls++;
	if (d->during)
		d->during();
	return d->ret;
}

// The interrupt table as it stood before the first test of this fixture changed it. SetUp copies
// it back each time, so lines that a test does not set up still have their initial chip and flow
// handler.
struct irq_desc pristine[NR_IRQS];
bool have_pristine = false;

class Irq : public ::testing::Test {
protected:
	// Descriptors point at this member, so it has to live as long as the test uses its lines.
	// Tests may change its slots freely, since each test has its own fixture object.
	irq_chip chip = make_chip();

	void SetUp() override
	{
		if (!have_pristine) {
			__builtin_memcpy(pristine, irq_desc, sizeof(irq_desc));
			have_pristine = true;
		}
		// A test may end with handlers still installed. This drops them from the table, and
		// irqfake::reset() starts the allocation count again from 0.
		__builtin_memcpy(irq_desc, pristine, sizeof(irq_desc));
		__builtin_memset(&per_cpu(kstat, 0), 0, sizeof(kernel_stat));
		irqfake::reset();
		printk_log().clear();
		ops.clear();
		affinity_calls.clear();
		retrigger_result = 1;
		set_wake_result = 0;
		startup_pending_line = ~0u;
		noirqdebug = 0;
		irqfixup = 0;
		// Time stands still unless a test moves it, so unhandled interrupts fired in a row all
		// look close together to the spurious detector.
		jiffies = 1000;
	}
	// Each path through the interrupt code, error returns included, must release the locks it
	// took.
	void TearDown() override { EXPECT_EQ(irqfake::locks_held, 0); }

	// A line on the fake chip with the given flow handler, one handler installed.
	void line(unsigned int irq, irq_flow_handler_t flow, Dev *dev, unsigned long flags = 0)
	{
		// The chip and flow handler go in before the request: a line without a chip is refused
		// with -ENOSYS. With a null dev the line is left with no handler and still disabled.
		set_irq_chip_and_handler_name(irq, &chip, flow, "fake");
		if (dev)
			ASSERT_EQ(request_irq(irq, dev_handler, flags, "dev", dev), 0);
		// Drops the calls made by the setup, such as startup, so a test sees only what it causes
		// itself.
		ops.clear();
	}
	// An interrupt arrives as the entry delivers it: interrupts off.
	static void fire(unsigned int irq)
	{
		irqfake::set_irqs(false);
		generic_handle_irq(irq);
		// A flow handler must return with interrupts off again, even if it turned them on to run
		// the chain.
		EXPECT_FALSE(irqfake::irqs_on());
		irqfake::set_irqs(true);
	}
	static unsigned int count(unsigned int irq) { return per_cpu(kstat, 0).irqs[irq]; }
};

// ---- Flow handlers ----

TEST_F(Irq, LevelFlowMasksAcksRunsAndUnmasks)
{
	Dev d;
	line(5, handle_level_irq, &d);
	fire(5);
	EXPECT_EQ(d.calls, 1);
	EXPECT_EQ(ops, "mask(5) ack(5) unmask(5) ");
	EXPECT_EQ(count(5), 1u);
	EXPECT_FALSE(irq_desc[5].status & IRQ_INPROGRESS);
}

TEST_F(Irq, LevelFlowLeavesDisabledOrUnclaimedLineMasked)
{
	Dev d;
	line(5, handle_level_irq, &d);
	disable_irq(5);
	ops.clear();
	fire(5);
	EXPECT_EQ(d.calls, 0);
	EXPECT_EQ(ops, "mask(5) ack(5) ") << "no unmask: the line stays masked";
	EXPECT_EQ(count(5), 1u);

	// A line that was never requested takes the same path as a disabled one: it is masked and
	// acked, with no unmask to follow.
	line(6, handle_level_irq, nullptr);
	fire(6);
	EXPECT_EQ(ops, "mask(6) ack(6) ");
}

TEST_F(Irq, LevelFlowWithMaskAckUsesIt)
{
	chip.mask_ack = [](unsigned int irq) { rec("mask_ack", irq); };
	Dev d;
	line(3, handle_level_irq, &d);
	fire(3);
	EXPECT_EQ(ops, "mask_ack(3) unmask(3) ");
}

TEST_F(Irq, EdgeArrivingWhileChainRunsIsMaskedThenRunAgainAndUnmasked)
{
	Dev d;
	line(4, handle_edge_irq, &d);
	// Another CPU takes the next edge while this one runs the chain.
	d.during = [&] {
		// The nested call finds the line in progress, so it masks, acks and marks it pending
		// without running the chain. The outer loop then unmasks and runs the chain a second time.
		// Only the first pass may do this: if every pass raised a new edge, the loop would not
		// end.
		if (d.calls == 1)
			handle_edge_irq(4, &irq_desc[4]);
	};
	fire(4);
	EXPECT_EQ(d.calls, 2);
	EXPECT_EQ(ops, "ack(4) mask(4) ack(4) unmask(4) ");
	EXPECT_FALSE(irq_desc[4].status & (IRQ_PENDING | IRQ_MASKED | IRQ_INPROGRESS));
}

TEST_F(Irq, EdgeOnDisabledLineIsMarkedPendingAndReplayedByEnable)
{
	Dev d;
	line(4, handle_edge_irq, &d);
	disable_irq(4);
	EXPECT_EQ(ops, "") << "lazy disable: the chip has no disable, the line stays unmasked";
	fire(4);
	EXPECT_EQ(d.calls, 0);
	EXPECT_EQ(ops, "mask(4) ack(4) ");
	EXPECT_TRUE(irq_desc[4].status & IRQ_PENDING);
	EXPECT_TRUE(irq_desc[4].status & IRQ_MASKED);

	ops.clear();
	// Enabling unmasks first and resends afterwards, so the replayed edge meets an open line. The
	// pending mark is exchanged for the replay mark.
	enable_irq(4);
	EXPECT_EQ(ops, "unmask(4) retrigger(4) ");
	EXPECT_FALSE(irq_desc[4].status & (IRQ_PENDING | IRQ_MASKED));
	EXPECT_TRUE(irq_desc[4].status & IRQ_REPLAY);

	// The replayed edge runs the chain and clears the replay mark.
	ops.clear();
	// The fake retrigger only records the call, so the test delivers the replayed edge itself.
	fire(4);
	EXPECT_EQ(d.calls, 1);
	EXPECT_FALSE(irq_desc[4].status & IRQ_REPLAY);
}

TEST_F(Irq, EdgeWhoseLastHandlerWentAwayMasksTheLine)
{
	Dev d;
	line(4, handle_edge_irq, &d);
	d.during = [&] {
		// Freed from another CPU while the chain runs: the next edge finds no chain.
		irq_desc[4].action = nullptr;
		// The pending mark makes the flow handler loop once more. It then finds no action, masks
		// the line and stops, so the handler's count stays at 1 and there is no unmask.
		irq_desc[4].status |= IRQ_PENDING;
	};
	fire(4);
	EXPECT_EQ(d.calls, 1);
	EXPECT_EQ(ops, "ack(4) mask(4) ");
	EXPECT_FALSE(irq_desc[4].status & IRQ_INPROGRESS);
}

TEST_F(Irq, FasteoiAlwaysSendsEoiAndMasksWhenNobodyTakesIt)
{
	Dev d;
	line(9, handle_fasteoi_irq, &d);
	fire(9);
	EXPECT_EQ(ops, "eoi(9) ");
	EXPECT_EQ(d.calls, 1);

	ops.clear();
	disable_irq(9);
	// The controller waits for its eoi even when the chain is not run, so the line is masked and
	// the eoi still sent.
	fire(9);
	EXPECT_EQ(ops, "mask(9) eoi(9) ");
	EXPECT_TRUE(irq_desc[9].status & IRQ_PENDING);
	EXPECT_EQ(d.calls, 1);
}

TEST_F(Irq, SimpleAndPercpuFlows)
{
	Dev d;
	line(10, handle_simple_irq, &d);
	fire(10);
	EXPECT_EQ(ops, "");
	EXPECT_EQ(d.calls, 1);
	disable_irq(10);
	fire(10);
	EXPECT_EQ(d.calls, 1);
	EXPECT_FALSE(irq_desc[10].status & IRQ_PENDING) << "simple flow does not mark pending";

	Dev p;
	line(11, handle_percpu_irq, &p);
	// The per-CPU flow keeps no state in the descriptor, so the whole status word is compared, not
	// just single flags.
	unsigned int before = irq_desc[11].status;
	fire(11);
	EXPECT_EQ(ops, "ack(11) eoi(11) ");
	EXPECT_EQ(p.calls, 1);
	EXPECT_EQ(irq_desc[11].status, before);
}

TEST_F(Irq, ChainsRunWithInterruptsOnUnlessFirstHandlerAsksOtherwise)
{
	// Shared by both halves. It is still true from the first when the second begins, so the final
	// check also fails if the second handler does not run.
	bool on_during = false;
	Dev d;
	d.during = [&] { on_during = irqfake::irqs_on(); };
	line(5, handle_level_irq, &d);
	fire(5);
	EXPECT_TRUE(on_during);

	Dev e;
	e.during = [&] { on_during = irqfake::irqs_on(); };
	line(6, handle_level_irq, &e, IRQF_DISABLED);
	fire(6);
	EXPECT_FALSE(on_during);
}

TEST_F(Irq, ChainedHandlerEnablesLineAtOnceAndForbidsRequests)
{
	set_irq_chip(7, &chip);
	ops.clear();
	// The third argument marks the handler as chained. Such a line starts without any request_irq,
	// so its depth drops to 0 here and later requests are refused.
	__set_irq_handler(7, handle_simple_irq, 1, nullptr);
	EXPECT_EQ(ops, "unmask(7) ");
	EXPECT_FALSE(irq_desc[7].status & IRQ_DISABLED);
	EXPECT_TRUE(irq_desc[7].status & IRQ_NOREQUEST);
	EXPECT_TRUE(irq_desc[7].status & IRQ_NOPROBE);
	EXPECT_EQ(irq_desc[7].depth, 0u);
	Dev d;
	EXPECT_EQ(request_irq(7, dev_handler, 0, "dev", &d), -EINVAL);
}

TEST_F(Irq, HandlerOnChiplessLineGetsDummyChip)
{
	__set_irq_handler(30, handle_simple_irq, 0, nullptr);
	EXPECT_EQ(irq_desc[30].chip, &dummy_irq_chip);
	EXPECT_NE(printk_log().find("<4>Trying to install interrupt handler for IRQ30\n"), std::string::npos);
}

TEST_F(Irq, BadLineNumbersAreRefused)
{
	// NR_IRQS is one past the last valid line and appears as 224 in the messages below.
	EXPECT_EQ(set_irq_chip(NR_IRQS, &chip), -EINVAL);
	EXPECT_EQ(set_irq_type(NR_IRQS, 1), -ENODEV);
	EXPECT_EQ(set_irq_data(NR_IRQS, nullptr), -EINVAL);
	__set_irq_handler(NR_IRQS, handle_level_irq, 0, nullptr);
	EXPECT_EQ(printk_log_masked(), "<3>Trying to install chip for IRQ224\n"
				"WARNING: at kernel/irq/chip.cpp:N set_irq_chip()\n"
				"<3>Trying to set irq type for IRQ224\n"
				"<3>Trying to install controller data for IRQ224\n"
				"<3>Trying to install type control for IRQ224\n");
	EXPECT_EQ(stubs::dump_stack_calls, 1) << "only the chip install warns";
	EXPECT_EQ(set_irq_type(5, 1), -ENXIO) << "no_irq_chip has no set_type";
}

// ---- Lines without a flow handler of their own ----

TEST_F(Irq, RequestWithoutTriggerOnUnassignedFlowGoesToGenericHandler)
{
	// The chip is set but the flow handler is still the bad-interrupt one:
	// requesting clears it, and the entry must then use __do_IRQ.
	set_irq_chip(12, &chip);
	Dev d;
	ASSERT_EQ(request_irq(12, dev_handler, 0, "dev", &d), 0);
	EXPECT_EQ(irq_desc[12].handle_irq, nullptr);
	ops.clear();
	fire(12);
	EXPECT_EQ(d.calls, 1);
	// The chip sets no end operation, so the ack is the only trace that the generic handler
	// leaves.
	EXPECT_EQ(ops, "ack(12) ");
	EXPECT_EQ(count(12), 1u);
	EXPECT_EQ(irqfake::bad_irq_acks, 0);
}

TEST_F(Irq, StrayInterruptOnProbedChiplessLineReachesBadAck)
{
	// Probing clears the flow handler of every free line, chip or not.
	compat_irq_chip_set_default_handler(&irq_desc[40]);
	ASSERT_EQ(irq_desc[40].handle_irq, nullptr);
	// With no flow handler the entry falls back to __do_IRQ, whose ack on a line without a chip
	// ends in ack_bad_irq.
	fire(40);
	EXPECT_EQ(irqfake::bad_irq_acks, 1);
	EXPECT_EQ(irqfake::last_bad_irq, 40u);
	EXPECT_NE(printk_log().find("irq 40, desc: "), std::string::npos);
}

TEST_F(Irq, UnassignedLineReportsAndCounts)
{
	fire(50);
	EXPECT_EQ(irqfake::bad_irq_acks, 1);
	EXPECT_EQ(count(50), 1u);
	EXPECT_NE(printk_log().find("  IRQ_DISABLED set\n"), std::string::npos);
}

TEST_F(Irq, GenericHandlerLeavesSecondInterruptToTheRunningCpu)
{
	set_irq_chip(12, &chip);
	Dev d;
	ASSERT_EQ(request_irq(12, dev_handler, 0, "dev", &d), 0);
	d.during = [&] {
		// The nested call sees the line in progress, leaves a pending mark and returns. The outer
		// call finds the mark and runs the chain again, giving two calls in all.
		if (d.calls == 1)
			__do_IRQ(12); // another CPU, meanwhile
	};
	fire(12);
	EXPECT_EQ(d.calls, 2);
	EXPECT_FALSE(irq_desc[12].status & (IRQ_PENDING | IRQ_INPROGRESS));
}

// ---- request_irq, setup_irq, free_irq ----

TEST_F(Irq, RequestErrors)
{
	Dev d;
	irq_desc[8].status |= IRQ_NOREQUEST;
	set_irq_chip(9, &chip);
	struct Case {
		unsigned int irq;
		irq_handler_t handler;
		unsigned long flags;
		void *dev;
		int expect;
	} cases[] = {
		{ 9, dev_handler, IRQF_SHARED, nullptr, -EINVAL },
		{ NR_IRQS, dev_handler, 0, &d, -EINVAL },
		{ 8, dev_handler, 0, &d, -EINVAL },
		{ 9, nullptr, 0, &d, -EINVAL },
		{ 60, dev_handler, 0, &d, -ENOSYS }, // no chip
	};
	for (const auto &c : cases)
		EXPECT_EQ(request_irq(c.irq, c.handler, c.flags, "dev", c.dev), c.expect) << "irq " << c.irq;
	irqfake::fail_alloc = true;
	EXPECT_EQ(request_irq(9, dev_handler, 0, "dev", &d), -ENOMEM);
	EXPECT_EQ(irqfake::allocations, 0) << "nothing left behind";
	EXPECT_EQ(irq_desc[9].action, nullptr);
}

TEST_F(Irq, SharingNeedsBothSharedAndSameTrigger)
{
	Dev a, b, c, d;
	line(5, handle_level_irq, &a, IRQF_SHARED | IRQF_TRIGGER_HIGH);
	// Each of these two requests breaks one condition: the first asks to share but with another
	// trigger, the second has the right trigger but does not share. Either is enough for -EBUSY.
	EXPECT_EQ(request_irq(5, dev_handler, IRQF_SHARED | IRQF_TRIGGER_LOW, "b", &b), -EBUSY);
	EXPECT_EQ(request_irq(5, dev_handler, IRQF_TRIGGER_HIGH, "c", &c), -EBUSY);
	EXPECT_EQ(irqfake::allocations, 1) << "refused actions are freed";
	EXPECT_EQ(request_irq(5, dev_handler, IRQF_SHARED | IRQF_TRIGGER_HIGH, "d", &d), 0);
	EXPECT_EQ(ops, "") << "a second handler does not start the line again";
	EXPECT_EQ(irq_desc[5].action->dev_id, &a);
	EXPECT_EQ(irq_desc[5].action->next->dev_id, &d);

	fire(5);
	EXPECT_EQ(a.calls, 1);
	EXPECT_EQ(d.calls, 1);
	EXPECT_EQ(can_request_irq(5, IRQF_SHARED), 1);
	EXPECT_EQ(can_request_irq(5, 0), 0);
}

TEST_F(Irq, FirstRequestConfiguresAndStartsTheLine)
{
	set_irq_chip_and_handler_name(5, &chip, handle_edge_irq, "edge");
	ops.clear();
	Dev a;
	ASSERT_EQ(request_irq(5, dev_handler, IRQF_TRIGGER_RISING, "a", &a), 0);
	// The trigger type is set before the line starts, so no interrupt is taken under the wrong
	// trigger.
	EXPECT_EQ(ops, "set_type(5,1) startup(5) ");
	EXPECT_EQ(irq_desc[5].depth, 0u);
	EXPECT_FALSE(irq_desc[5].status & IRQ_DISABLED);
	EXPECT_EQ(irq_desc[5].action->irq, 5);

	// A chip without set_type is told about, and the line still works.
	chip.set_type = nullptr;
	set_irq_chip_and_handler_name(6, &chip, handle_edge_irq, "edge");
	ASSERT_EQ(request_irq(6, dev_handler, IRQF_TRIGGER_RISING, "a", &a), 0);
	EXPECT_NE(printk_log().find("<4>No IRQF_TRIGGER set_type function for IRQ 6 (FAKE)\n"), std::string::npos);
}

TEST_F(Irq, NoAutoEnableLineWaitsForEnable)
{
	set_irq_chip_and_handler_name(5, &chip, handle_level_irq, "lvl");
	// With this flag a request installs the handler but leaves the depth at 1, so exactly one
	// enable_irq opens the line.
	irq_desc[5].status |= IRQ_NOAUTOEN;
	ops.clear();
	Dev a;
	ASSERT_EQ(request_irq(5, dev_handler, 0, "a", &a), 0);
	EXPECT_EQ(ops, "");
	EXPECT_EQ(irq_desc[5].depth, 1u);
	enable_irq(5);
	EXPECT_EQ(irq_desc[5].depth, 0u);
	EXPECT_EQ(ops, "unmask(5) ");
}

TEST_F(Irq, FreeRemovesOneHandlerAndShutsTheLineDownWithTheLast)
{
	Dev a, b;
	line(5, handle_level_irq, &a, IRQF_SHARED);
	ASSERT_EQ(request_irq(5, dev_handler, IRQF_SHARED, "b", &b), 0);
	// The dev_id selects the handler to remove. Here it is the head of the chain, so the
	// descriptor must now point at b. The chip is left alone while b remains.
	free_irq(5, &a);
	EXPECT_EQ(irq_desc[5].action->dev_id, &b);
	EXPECT_EQ(ops, "");
	free_irq(5, &b);
	EXPECT_EQ(irq_desc[5].action, nullptr);
	EXPECT_EQ(ops, "shutdown(5) ");
	EXPECT_TRUE(irq_desc[5].status & IRQ_DISABLED);
	EXPECT_EQ(irqfake::allocations, 0);
	EXPECT_EQ(printk_log(), "");
}

TEST_F(Irq, FreeingAnAbsentOrAlreadyFreedHandlerOnlyComplains)
{
	Dev a, other;
	line(5, handle_level_irq, &a);
	// The address was never registered, so the search runs off the end of the chain and nothing is
	// removed.
	free_irq(5, &other);
	EXPECT_EQ(printk_log(), "<3>Trying to free already-free IRQ 5\n");
	EXPECT_EQ(irq_desc[5].action->dev_id, &a) << "chain unchanged";

	free_irq(5, &a);
	printk_log().clear();
	free_irq(5, &a);
	EXPECT_EQ(printk_log(), "<3>Trying to free already-free IRQ 5\n");
	free_irq(NR_IRQS, &a);
	// A refused free must not release an action twice: the count would then be below 0.
	EXPECT_EQ(irqfake::allocations, 0);
}

TEST_F(Irq, FreeFromInterruptContextWarnsButFrees)
{
	Dev a;
	line(5, handle_level_irq, &a);
	// Raising the hard interrupt count makes in_interrupt() true for the call. It is lowered again
	// by the same amount straight after.
	current_thread_info()->preempt_count += HARDIRQ_OFFSET;
	free_irq(5, &a);
	current_thread_info()->preempt_count -= HARDIRQ_OFFSET;
	EXPECT_NE(printk_log_masked().find("WARNING: at kernel/irq/manage.cpp:N free_irq()\n"), std::string::npos);
	EXPECT_EQ(irq_desc[5].action, nullptr);
}

TEST_F(Irq, NewHandlerGetsFreshSpuriousWindow)
{
	Dev a, b;
	line(5, handle_level_irq, &a, IRQF_SHARED);
	// Stands for a window partly used by the first handler. Without the reset, the new handler
	// would inherit 400 unhandled interrupts that it had no part in.
	irq_desc[5].irq_count = 500;
	irq_desc[5].irqs_unhandled = 400;
	ASSERT_EQ(request_irq(5, dev_handler, IRQF_SHARED, "b", &b), 0);
	EXPECT_EQ(irq_desc[5].irq_count, 0u);
	EXPECT_EQ(irq_desc[5].irqs_unhandled, 0u);
}

// ---- enable, disable, wake, affinity ----

TEST_F(Irq, DisableNestsAndEnableUnwinds)
{
	// A chip with its own disable is called at once, which makes the nesting visible in ops.
	chip.disable = [](unsigned int irq) { rec("disable", irq); };
	Dev a;
	line(5, handle_level_irq, &a);
	disable_irq(5);
	disable_irq(5);
	EXPECT_EQ(ops, "disable(5) ") << "only the first disable reaches the chip";
	// The depth goes from 2 to 1, which is not yet enough to open the line. Only the step to 0
	// does that.
	enable_irq(5);
	EXPECT_EQ(irq_desc[5].depth, 1u);
	EXPECT_TRUE(irq_desc[5].status & IRQ_DISABLED);
	enable_irq(5);
	EXPECT_EQ(irq_desc[5].depth, 0u);
	EXPECT_FALSE(irq_desc[5].status & IRQ_DISABLED);
	EXPECT_TRUE(irq_desc[5].status & IRQ_NOPROBE) << "an enabled line is never probed again";

	printk_log().clear();
	// The depth is already 0. It must stay there, since it is unsigned and counting down would
	// wrap to a huge value.
	enable_irq(5);
	EXPECT_EQ(irq_desc[5].depth, 0u);
	EXPECT_EQ(printk_log_masked(), "<4>Unbalanced enable for IRQ 5\n"
				"WARNING: at kernel/irq/manage.cpp:N enable_irq()\n");
}

TEST_F(Irq, LevelLineIsNotReplayed)
{
	Dev a;
	line(5, handle_level_irq, &a);
	disable_irq(5);
	// Both marks are set by hand. A level line that still needs service raises its interrupt again
	// by itself once unmasked, so a replay would be one too many.
	irq_desc[5].status |= IRQ_PENDING | IRQ_LEVEL;
	ops.clear();
	enable_irq(5);
	EXPECT_EQ(ops, "unmask(5) ");
}

TEST_F(Irq, WakeNests)
{
	set_irq_chip(5, &chip);
	EXPECT_EQ(set_irq_wake(5, 1), 0);
	// Here -ENXIO means only that the chip was not called. The depth runs 1, 2, 1, 0 over these
	// four calls, and just the steps from 0 to 1 and from 1 to 0 reach the chip.
	EXPECT_EQ(set_irq_wake(5, 1), -ENXIO);
	EXPECT_EQ(ops, "set_wake(5,1) ");
	EXPECT_TRUE(irq_desc[5].status & IRQ_WAKEUP);
	EXPECT_EQ(set_irq_wake(5, 0), -ENXIO);
	EXPECT_TRUE(irq_desc[5].status & IRQ_WAKEUP);
	EXPECT_EQ(set_irq_wake(5, 0), 0);
	EXPECT_FALSE(irq_desc[5].status & IRQ_WAKEUP);
	EXPECT_EQ(ops, "set_wake(5,1) set_wake(5,0) ");

	// Unbalanced: warns, still tells the chip.
	set_wake_result = -EIO;
	EXPECT_EQ(set_irq_wake(5, 0), -EIO);
	EXPECT_NE(printk_log().find("<4>Unbalanced IRQ 5 wake disable\n"), std::string::npos);
	EXPECT_EQ(irq_desc[5].wake_depth, 0u);

	set_irq_chip(6, &dummy_irq_chip);
	EXPECT_EQ(set_irq_wake(6, 1), -ENXIO) << "chip without set_wake";
}

TEST_F(Irq, AffinityIsOnlyRecordedAndAppliedAtNextInterrupt)
{
	Dev a;
	line(5, handle_level_irq, &a);
	cpumask_t two = CPU_MASK_NONE;
	cpu_set(1, two);
	cpu_set(0, two);
	EXPECT_EQ(irq_set_affinity(5, two), 0);
	EXPECT_TRUE(affinity_calls.empty());
	EXPECT_TRUE(irq_desc[5].status & IRQ_MOVE_PENDING);

	// Called directly, in place of an interrupt. CPUs 0 and 1 give mask 3, which the online map
	// cuts to 1. The line is masked while the chip changes its target.
	move_native_irq(5);
	ASSERT_EQ(affinity_calls.size(), 1u);
	EXPECT_EQ(affinity_calls[0].bits[0], 1ul) << "only the online CPU";
	EXPECT_EQ(ops, "mask(5) unmask(5) ");
	EXPECT_FALSE(irq_desc[5].status & IRQ_MOVE_PENDING);

	// A mask of offline CPUs only is dropped.
	cpumask_t offline = CPU_MASK_NONE;
	cpu_set(3, offline);
	EXPECT_EQ(irq_set_affinity(5, offline), 0);
	move_native_irq(5);
	EXPECT_EQ(affinity_calls.size(), 1u);
	// The rejected mask is cleared as well, so later interrupts do not try it again.
	EXPECT_TRUE(cpus_empty(irq_desc[5].pending_mask));

	set_irq_chip(6, &dummy_irq_chip);
	EXPECT_EQ(irq_set_affinity(6, two), -EINVAL);
}

TEST_F(Irq, DynamicLineCleanupRefusesWhileHandlerInstalled)
{
	Dev a;
	line(100, handle_simple_irq, &a);
	dynamic_irq_cleanup(100);
	EXPECT_NE(printk_log().find("<3>Destroying IRQ100 without calling free_irq\n"), std::string::npos);
	// The refused cleanup must leave the line working, since its handler is still installed.
	EXPECT_EQ(irq_desc[100].chip, &chip);
	free_irq(100, &a);
	dynamic_irq_cleanup(100);
	EXPECT_EQ(irq_desc[100].chip, &no_irq_chip);
	EXPECT_EQ(irq_desc[100].handle_irq, handle_bad_irq);
	dynamic_irq_init(100);
	EXPECT_EQ(irq_desc[100].depth, 1u);
	EXPECT_EQ(irq_desc[100].status, (unsigned)IRQ_DISABLED);
}

// ---- Spurious detection ----

TEST_F(Irq, LineNobodyHandlesIsDisabledAfterFullWindow)
{
	Dev a;
	a.ret = IRQ_NONE;
	line(5, handle_level_irq, &a);
	// The detector judges a line once per 100000 interrupts, so one short of that changes nothing,
	// though none was handled.
	for (int i = 0; i < 99999; i++)
		fire(5);
	EXPECT_FALSE(irq_desc[5].status & IRQ_DISABLED);
	EXPECT_EQ(printk_log(), "");
	// This is the 100000th. With time standing still all of them count as unhandled, which is over
	// the limit of 99900.
	fire(5);
	EXPECT_TRUE(irq_desc[5].status & IRQ_DISABLED);
	// The detector's disable counts like any other, so one enable_irq is enough to bring the line
	// back.
	EXPECT_EQ(irq_desc[5].depth, 1u);
	EXPECT_NE(printk_log().find("<3>irq 5: nobody cared (try booting with the \"irqpoll\" option)\n"
				    "<3>handlers:\n<3>[<"),
		  std::string::npos);
	EXPECT_NE(printk_log().find("<0>Disabling IRQ #5\n"), std::string::npos);
	EXPECT_EQ(irq_desc[5].irqs_unhandled, 0u);
	EXPECT_EQ(irq_desc[5].irq_count, 0u);

	ops.clear();
	fire(5);
	EXPECT_EQ(ops, "mask(5) ack(5) ") << "stays masked while disabled";
	enable_irq(5);
	EXPECT_FALSE(irq_desc[5].status & IRQ_DISABLED);
}

TEST_F(Irq, UnhandledSpacedApartNeverDisables)
{
	Dev a;
	a.ret = IRQ_NONE;
	line(5, handle_level_irq, &a);
	for (int i = 0; i < 100000; i++) {
		// An unhandled interrupt that comes long enough after the previous one restarts the count
		// at 1 instead of adding to it. A gap of 101 jiffies is enough, so the count never passes
		// 1.
		jiffies = jiffies + 101;
		fire(5);
		ASSERT_LE(irq_desc[5].irqs_unhandled, 1u);
	}
	EXPECT_FALSE(irq_desc[5].status & IRQ_DISABLED);

	// Exactly at the threshold (99900 of 100000) the line stays on too.
	irq_desc[5].irq_count = 0;
	irq_desc[5].irqs_unhandled = 0;
	for (int i = 0; i < 100000; i++) {
		// The last 100 interrupts are handled but do not lower the count, so it stands at 99900
		// when the window closes. Only a higher count, from 99901 on, disables the line.
		a.ret = i < 99900 ? IRQ_NONE : IRQ_HANDLED;
		fire(5);
	}
	EXPECT_FALSE(irq_desc[5].status & IRQ_DISABLED);
}

TEST_F(Irq, BogusReturnIsReportedAtMostHundredTimes)
{
	Dev a;
	// Neither IRQ_NONE nor IRQ_HANDLED, so it is reported as bogus and also counted as unhandled.
	a.ret = 2;
	line(5, handle_level_irq, &a);
	for (int i = 0; i < 150; i++)
		fire(5);
	size_t n = 0;
	for (size_t pos = 0; (pos = printk_log().find("<3>irq event 5: bogus return value 2\n", pos)) != std::string::npos; pos++)
		n++;
	EXPECT_EQ(n, 100u);
	EXPECT_EQ(irq_desc[5].irqs_unhandled, 150u) << "still counts as unhandled";
}

TEST_F(Irq, NoIrqDebugSkipsTheDetector)
{
	Dev a;
	a.ret = IRQ_NONE;
	line(5, handle_level_irq, &a);
	noirqdebug = 1;
	fire(5);
	EXPECT_EQ(irq_desc[5].irq_count, 0u);
}

TEST_F(Irq, IrqfixupPollsSharedHandlersOfOtherLines)
{
	Dev a, b, c;
	a.ret = IRQ_NONE;
	line(5, handle_level_irq, &a);
	line(6, handle_level_irq, &b, IRQF_SHARED);
	line(7, handle_level_irq, &c); // not shared: never polled
	irqfixup = 1;
	fire(5);
	EXPECT_EQ(b.calls, 1);
	EXPECT_EQ(c.calls, 0);
	EXPECT_EQ(irq_desc[5].irqs_unhandled, 0u) << "the misrouted interrupt was handled";

	// Handled interrupts poll only with irqpoll, and then only on the timer line.
	a.ret = IRQ_HANDLED;
	fire(5);
	EXPECT_EQ(b.calls, 1);
	irqfixup = 2;
	Dev t;
	line(0, handle_level_irq, &t);
	fire(0);
	EXPECT_EQ(b.calls, 2);
}

// ---- Probing ----

TEST_F(Irq, ProbeFindsTheLineThatFiredAndDropsNoisyOnes)
{
	for (unsigned int i = 1; i < 16; i++)
		set_irq_chip_and_handler_name(i, &chip, handle_level_irq, "lvl");
	Dev busy;
	ASSERT_EQ(request_irq(3, dev_handler, 0, "busy", &busy), 0);
	set_irq_noprobe(4);

	// on_msleep is a plain function pointer, so the lambda may capture nothing. It can still call
	// fire() because that is static.
	irqfake::on_msleep = [](unsigned int ms) {
		// The 100 ms wait lets noisy lines show themselves: one that fires now, before the caller
		// has triggered its device, is dropped from the candidates.
		if (ms == 100)
			fire(9); // noise during the wait
	};
	unsigned long mask = probe_irq_on();
	EXPECT_FALSE(mask & (1ul << 3)) << "has a handler";
	EXPECT_FALSE(mask & (1ul << 4)) << "not probeable";
	EXPECT_FALSE(mask & (1ul << 9)) << "fired by itself";
	EXPECT_FALSE(mask & 1ul) << "line 0 is never probed";
	EXPECT_TRUE(mask & (1ul << 5));
	EXPECT_TRUE(mask & (1ul << 31)) << "chip-less lines are candidates too";
	EXPECT_FALSE(irq_desc[9].status & IRQ_AUTODETECT);

	fire(5);
	// Ending the probe picks the line that fired since probe_irq_on and takes the autodetect mark
	// off all the others too.
	EXPECT_EQ(probe_irq_off(mask), 5);
	for (unsigned int i = 0; i < NR_IRQS; i++)
		ASSERT_FALSE(irq_desc[i].status & IRQ_AUTODETECT) << i;

	// Several fired: the first, negated. None: 0.
	irqfake::on_msleep = nullptr;
	// Each probe_irq_on here is closed by probe_irq_off or probe_irq_mask before the next one. The
	// fake semaphore aborts instead of waiting, so two open probes cannot overlap.
	mask = probe_irq_on();
	fire(5);
	fire(7);
	EXPECT_EQ(probe_irq_off(mask), -5);
	mask = probe_irq_on();
	EXPECT_EQ(probe_irq_off(mask), 0);

	// An edge taken a few milliseconds late still counts.
	static int waits;
	// Set here and not in the declaration, because a static is initialised only once even if the
	// test is run repeatedly.
	waits = 0;
	irqfake::on_msleep = [](unsigned int ms) {
		if (ms == 1 && ++waits == 3)
			fire(6);
	};
	mask = probe_irq_on();
	EXPECT_EQ(probe_irq_off(mask), 6);
	EXPECT_EQ(waits, 3) << "the wait ends once a line fired";
	irqfake::on_msleep = nullptr;

	mask = probe_irq_on();
	fire(7);
	fire(12);
	EXPECT_EQ(probe_irq_mask(0xffff & ~(1u << 12)), 1u << 7);
	EXPECT_EQ(irqfake::bad_irq_acks, 0);
}

} // namespace
