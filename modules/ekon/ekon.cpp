// The VEvezi chip core: initialisation, opening and closing, transmission
// through the two on-board transmit buffers, the interrupt handler with
// the receive ring and overrun recovery, statistics and the multicast
// filter, for the card drivers that fill the board operations of
// ei_device. The page lock serialises every register access: the command
// register's page selection is chip-wide state. The transmit path uploads
// with the chip's interrupts masked and its line disabled, marked by
// irqlock, so that a shared-line interrupt meanwhile is left alone.
#include <ekon/ekon.h>
#include <kavix/module.h>
#include <kavix/init.h>
#include <kavix/etherdevice.h>
#include <kavix/netpoll.h>
#include <kavix/skbuff.h>
#include <kavix/crc32.h>
#include <kavix/delay.h>
#include <kavix/jiffies.h>
#include <kavix/printk.h>
#include <kavix/string.h>
#include <kavix/errno.h>
#include <asm/io.h>
#include <asm/paravirt.h>

// Moves frames between the network stack and a chip with its own packet memory, reached through
// registers whose meaning depends on the page selected in E_CMD. ei_start_xmit copies an outgoing
// frame into one of two buffers and starts it if the transmitter is idle; otherwise ei_tx_intr
// starts it when the running one ends. Incoming frames lie in a ring of 256-byte pages that
// ei_receive walks until it meets the chip's write page. init_chip empties both sides and serves
// open, close and timeout recovery alike. Code here that selects page 1 goes back to page 0 before
// it drops the page lock, and the other register accesses count on that.
MODULE_DESCRIPTION("VEvezi network-chip core");

namespace {

// Register accesses wait the bus's I/O delay after them.
void outb_p(u8 v, unsigned long port)
{
	outb(v, (u16)port);
	io_delay();
}
u8 inb_p(unsigned long port)
{
	u8 v = inb((u16)port);
	io_delay();
	return v;
}

// The shortest Ethernet frame without its 4-byte check sequence, and the longest with it: 14
// header bytes, 1500 of payload and 4 of check.
constexpr int ETH_ZLEN_ = 60, ETH_FRAME_MAX = 1518;
constexpr int RX_BURST = 9;

void ei_tx_timeout(struct net_device *dev);
void do_set_multicast_list(struct net_device *dev);

// Starts sending a frame that block_output has already placed at start_page. The caller holds the
// page lock and keeps the tx1, tx2 and txing records itself.
void trigger_send(struct net_device *dev, unsigned int length, int start_page)
{
	unsigned long e8390_base = dev->base_addr;
	outb_p(E_NODMA + E_PAGE0, e8390_base + E_CMD);
	if (inb_p(e8390_base + E_CMD) & E_TRANS) {
		printk(KERN_WARNING "%s: trigger_send() called with the transmitter busy.\n", dev->name);
		return;
	}
	// The byte count goes in as two halves: 1000 is 0x3e8, so 0xe8 and then 0x03. Count and page
	// must both be in place before the command below sets the transmitter going.
	outb_p(length & 0xff, e8390_base + EN0_TCNTLO);
	outb_p(length >> 8, e8390_base + EN0_TCNTHI);
	outb_p(start_page, e8390_base + EN0_TPSR);
	outb_p(E_NODMA + E_TRANS + E_START, e8390_base + E_CMD);
}

// Stops the chip, programs the ring and the station address, and forgets whatever the transmit
// buffers held. With startp zero it ends there, stopped and with interrupts masked; otherwise it
// clears old events, unmasks and starts.
void init_chip(struct net_device *dev, int startp) __requires(ei_dev(dev)->page_lock)
{
	unsigned long e8390_base = dev->base_addr;
	struct ei_device *ei = ei_dev(dev);
	outb_p(E_NODMA + E_PAGE0 + E_STOP, e8390_base + E_CMD);
	// An 8-bit card gets 0x48 whatever bigendian says; a 16-bit one gets 0x49, or 0x4b with
	// bigendian set.
	outb_p(ei->word16 ? (0x49 | (ei->bigendian ? 0x02 : 0)) : 0x48, e8390_base + EN0_DCFG);
	outb_p(0, e8390_base + EN0_RCNTLO);
	outb_p(0, e8390_base + EN0_RCNTHI);
	outb_p(0x20, e8390_base + EN0_RXCR);
	outb_p(0x02, e8390_base + EN0_TXCR);
	outb_p(ei->tx_start_page, e8390_base + EN0_TPSR);
	ei->tx1 = ei->tx2 = 0;
	outb_p(ei->rx_start_page, e8390_base + EN0_STARTPG);
	// The boundary trails the next page to read by one. For a ring from 0x4c up to 0x80 it starts
	// as 0x7f; ei_receive adds one, reaches 0x80 and wraps to 0x4c. That equals the write page set
	// below, so the ring reads as empty.
	outb_p(ei->stop_page - 1, e8390_base + EN0_BOUNDARY);
	ei->current_page = ei->rx_start_page;
	outb_p(ei->stop_page, e8390_base + EN0_STOPPG);
	outb_p(0xff, e8390_base + EN0_ISR);
	outb_p(0, e8390_base + EN0_IMR);
	// The station address is on page 1. On page 0 the same offsets, 1 to 6, hold the ring limits
	// and transmit registers just written, so the switch has to come first.
	outb_p(E_NODMA + E_PAGE1 + E_STOP, e8390_base + E_CMD);
	for (int i = 0; i < 6; i++)
		outb_p(dev->address[i], e8390_base + EN1_PHYS + i);
	outb_p(ei->rx_start_page, e8390_base + EN1_CURPAG);
	outb_p(E_NODMA + E_PAGE0 + E_STOP, e8390_base + E_CMD);
	netif_start_queue(dev);
	ei->tx1 = ei->tx2 = 0;
	ei->txing = 0;
	if (startp) {
		// Events are cleared before the mask opens, so that old ones do not raise an interrupt at
		// once.
		outb_p(0xff, e8390_base + EN0_ISR);
		outb_p(ENISR_ALL, e8390_base + EN0_IMR);
		outb_p(E_NODMA + E_PAGE0 + E_START, e8390_base + E_CMD);
		outb_p(0x00, e8390_base + EN0_TXCR);
		outb_p(0x04, e8390_base + EN0_RXCR);
		do_set_multicast_list(dev);
	}
}

int ei_start_xmit(struct sk_buff *skb, struct net_device *dev)
{
	unsigned long e8390_base = dev->base_addr;
	struct ei_device *ei = ei_dev(dev);
	// Short frames are padded: 42 bytes go out as 60, the last 18 of them zeros from scratch, so
	// that no leftover stack contents reach the wire.
	int send_length = skb->len < ETH_ZLEN_ ? ETH_ZLEN_ : (int)skb->len;
	unsigned char scratch[ETH_ZLEN_];
	const unsigned char *data = skb->data;
	if (skb->len < ETH_ZLEN_) {
		memset(scratch, 0, sizeof(scratch));
		memcpy(scratch, skb->data, skb->len);
		data = scratch;
	}

	unsigned long flags;
	// The handler can still run at this point, so masking the chip needs the lock with local
	// interrupts off. Once the chip is masked and the line disabled, the plain spin_lock below
	// cannot be interrupted on this CPU by the handler, which takes the same lock. Local
	// interrupts can then stay on during the slow upload.
	spin_lock_irqsave(&ei->page_lock, flags);
	outb_p(0x00, e8390_base + EN0_IMR);
	spin_unlock_irqrestore(&ei->page_lock, flags);
	disable_irq_nosync(dev->irq);
	spin_lock(&ei->page_lock);
	ei->irqlock = 1;

	int output_page;
	// tx1 and tx2 describe the two buffers: 0 is free, a positive value is the length of a loaded
	// frame that waits, and -1 marks the one being sent. Frames of 60 and 1000 bytes in a row
	// leave tx1 at -1 and tx2 at 1000; when the first ends, ei_tx_intr sets tx1 to 0 and sends the
	// second.
	if (ei->tx1 == 0) {
		output_page = ei->tx_start_page;
		ei->tx1 = (short)send_length;
		if (ei->tx2 > 0)
			printk(KERN_DEBUG "%s: idle transmitter tx2=%d, lasttx=%d, txing=%d.\n", dev->name, ei->tx2,
			       ei->lasttx, ei->txing);
	} else if (ei->tx2 == 0) {
		// The second buffer starts six pages, 1536 bytes, after the first, room enough for a full
		// Ethernet frame. ei_tx_intr uses the same distance.
		output_page = ei->tx_start_page + TX_PAGES / 2;
		ei->tx2 = (short)send_length;
		if (ei->tx1 > 0)
			printk(KERN_DEBUG "%s: idle transmitter, tx1=%d, lasttx=%d, txing=%d.\n", dev->name, ei->tx1,
			       ei->lasttx, ei->txing);
	} else {
		printk(KERN_DEBUG "%s: No Tx buffers free! tx1=%d tx2=%d last=%d\n", dev->name, ei->tx1, ei->tx2,
		       ei->lasttx);
		ei->irqlock = 0;
		netif_stop_queue(dev);
		outb_p(ENISR_ALL, e8390_base + EN0_IMR);
		spin_unlock(&ei->page_lock);
		enable_irq(dev->irq);
		ei->stat.tx_errors++;
		// The buffer is not freed on this path: the busy result leaves it with the caller, who
		// offers it again.
		return NETDEV_TX_BUSY;
	}

	ei->block_output(dev, send_length, data, output_page);
	if (!ei->txing) {
		ei->txing = 1;
		trigger_send(dev, (unsigned)send_length, output_page);
		dev->trans_start = jiffies;
		// lasttx records who started which buffer: -1 or -2 from here, 1 or 2 from ei_tx_intr,
		// which also stores 10 or 20 when nothing is left to send.
		if (output_page == ei->tx_start_page) {
			ei->tx1 = -1;
			ei->lasttx = -1;
		} else {
			ei->tx2 = -1;
			ei->lasttx = -2;
		}
	} else {
		ei->txqueue++;
	}
	// With both buffers taken the queue must stop, or the next frame would find no room.
	// ei_tx_intr wakes it after freeing one.
	if (ei->tx1 && ei->tx2)
		netif_stop_queue(dev);
	else
		netif_start_queue(dev);
	ei->irqlock = 0;
	outb_p(ENISR_ALL, e8390_base + EN0_IMR);
	spin_unlock(&ei->page_lock);
	enable_irq(dev->irq);
	// The frame now lives in the card's memory, so the buffer can go before the sending ends. A
	// frame lost to a reset therefore cannot be sent again from here.
	dev_kfree_skb(skb);
	ei->stat.tx_bytes += (unsigned long)send_length;
	return NETDEV_TX_OK;
}

void ei_tx_intr(struct net_device *dev) __requires(ei_dev(dev)->page_lock)
{
	unsigned long e8390_base = dev->base_addr;
	struct ei_device *ei = ei_dev(dev);
	// The status belongs to the frame that just ended, so it is read before trigger_send can start
	// another.
	int status = inb(e8390_base + EN0_TSR);
	outb_p(ENISR_TX, e8390_base + EN0_ISR);
	ei->txqueue--;
	// The negative entry tells which buffer has finished. It is freed, and the other one is
	// started if it holds a waiting length.
	if (ei->tx1 < 0) {
		if (ei->lasttx != 1 && ei->lasttx != -1)
			printk(KERN_ERR "%s: bogus last_tx_buffer %d, tx1=%d.\n", ei->name, ei->lasttx, ei->tx1);
		ei->tx1 = 0;
		if (ei->tx2 > 0) {
			ei->txing = 1;
			trigger_send(dev, (unsigned)ei->tx2, ei->tx_start_page + 6);
			dev->trans_start = jiffies;
			ei->tx2 = -1;
			ei->lasttx = 2;
		} else {
			ei->lasttx = 20;
			ei->txing = 0;
		}
	} else if (ei->tx2 < 0) {
		if (ei->lasttx != 2 && ei->lasttx != -2)
			printk("%s: bogus last_tx_buffer %d, tx2=%d.\n", ei->name, ei->lasttx, ei->tx2);
		ei->tx2 = 0;
		if (ei->tx1 > 0) {
			ei->txing = 1;
			trigger_send(dev, (unsigned)ei->tx1, ei->tx_start_page);
			dev->trans_start = jiffies;
			ei->tx1 = -1;
			ei->lasttx = 1;
		} else {
			ei->lasttx = 10;
			ei->txing = 0;
		}
	}
	if (status & 0x04)
		ei->stat.collisions++;
	if (status & 0x01) {
		ei->stat.tx_packets++;
	} else {
		ei->stat.tx_errors++;
		// A status of 0x08 adds one error, one aborted send and 16 collisions.
		if (status & 0x08) {
			ei->stat.tx_aborted_errors++;
			ei->stat.collisions += 16;
		}
		if (status & 0x10)
			ei->stat.tx_carrier_errors++;
		if (status & 0x20)
			ei->stat.tx_fifo_errors++;
		if (status & 0x40)
			ei->stat.tx_heartbeat_errors++;
		if (status & 0x80)
			ei->stat.tx_window_errors++;
	}
	// Waking the queue would also schedule it to run. While netpoll has trapped the traffic, the
	// stop bit alone is cleared.
	if (netpoll_trap())
		clear_bit(__LINK_STATE_XOFF, &dev->state);
	else
		netif_wake_queue(dev);
}

void ei_tx_err(struct net_device *dev) __requires(ei_dev(dev)->page_lock)
{
	unsigned long e8390_base = dev->base_addr;
	struct ei_device *ei = ei_dev(dev);
	unsigned char txsr = inb_p(e8390_base + EN0_TSR);
	outb_p(ENISR_TX_ERR, e8390_base + EN0_ISR);
	// With either of these bits the frame is over, so ei_tx_intr frees its buffer and starts the
	// next. It reads the status again and counts the error itself; returning here avoids counting
	// it twice.
	if (txsr & (0x08 | 0x20)) {
		ei_tx_intr(dev);
		return;
	}
	ei->stat.tx_errors++;
	if (txsr & 0x10)
		ei->stat.tx_carrier_errors++;
	if (txsr & 0x40)
		ei->stat.tx_heartbeat_errors++;
	if (txsr & 0x80)
		ei->stat.tx_window_errors++;
}

// One good frame from the ring into the stack. Without a buffer the frame
// is dropped, not left in the ring: a card that drops when its ring is full
// raises nothing more, so a ring left full would stay deaf.
void receive_frame(struct net_device *dev, int pkt_len, int ring_offset, u8 status) __requires(ei_dev(dev)->page_lock)
{
	struct ei_device *ei = ei_dev(dev);
	struct sk_buff *skb = dev_alloc_skb((unsigned)pkt_len + 2);
	if (!skb) {
		ei->stat.rx_dropped++;
		return;
	}
	// Two spare bytes ahead of the 14-byte Ethernet header put the IP header on a 16-byte
	// boundary. The allocation above includes them.
	skb_reserve(skb, 2);
	skb->dev = dev;
	skb_put(skb, (unsigned)pkt_len);
	ei->block_input(dev, pkt_len, skb, ring_offset);
	skb->protocol = eth_type_trans(skb, dev);
	// The stack owns the buffer from here on, so the counting below uses pkt_len and status and
	// leaves skb alone.
	netif_rx(skb);
	dev->last_rx = jiffies;
	ei->stat.rx_packets++;
	ei->stat.rx_bytes += (unsigned long)pkt_len;
	if (status & 0x20)
		ei->stat.multicast++;
}

void ei_receive(struct net_device *dev) __requires(ei_dev(dev)->page_lock)
{
	unsigned long e8390_base = dev->base_addr;
	struct ei_device *ei = ei_dev(dev);
	int num_rx_pages = ei->stop_page - ei->rx_start_page;
	// Acknowledge before reading the current page: a frame that lands while
	// the ring drains then sets the bit again and the handler goes round once
	// more. Acknowledged after the drain, such a frame could sit unseen in a
	// full ring, and a card that drops when full raises nothing ever again.
	outb_p(ENISR_RX + ENISR_RX_ERR, e8390_base + EN0_ISR);
	for (int rx_pkt_count = 0; rx_pkt_count < RX_BURST; rx_pkt_count++) {
		// Offset 0x07 is the write page on page 1 but the interrupt status on page 0, and the
		// boundary's offset falls inside the station address on page 1. Hence page 0 comes back
		// before the boundary is touched.
		outb_p(E_NODMA + E_PAGE1, e8390_base + E_CMD);
		int rxing_page = inb_p(e8390_base + EN1_CURPAG);
		outb_p(E_NODMA + E_PAGE0, e8390_base + E_CMD);
		int this_frame = inb_p(e8390_base + EN0_BOUNDARY) + 1;
		if (this_frame >= ei->stop_page)
			this_frame = ei->rx_start_page;
		if (this_frame != ei->current_page && (this_frame != 0x0 || rxing_page != 0xff))
			printk(KERN_ERR "%s: mismatched read page pointers %2x vs %2x.\n", dev->name, this_frame,
			       ei->current_page);
		// The reader has caught up with the chip's write page: the ring is empty.
		if (this_frame == rxing_page)
			break;
		struct ekon_pkt_hdr rx_frame;
		ei->get_ekon_hdr(dev, &rx_frame, this_frame);
		int pkt_len = rx_frame.count - (int)sizeof(struct ekon_pkt_hdr);
		// The page expected after this frame, counting its 4-byte header: 60 bytes fit in one
		// page, 300 need two. One page more is accepted as well, and both values again less the
		// ring size for a frame that wraps: from 0x7f in a ring of 0x4c to 0x80, 0x80 - 0x34 gives
		// 0x4c.
		int next_frame = this_frame + 1 + ((pkt_len + 4) >> 8);
		if (rx_frame.next != next_frame && rx_frame.next != next_frame + 1 &&
		    rx_frame.next != next_frame - num_rx_pages && rx_frame.next != next_frame + 1 - num_rx_pages) {
			// A next pointer that fits none of these makes the header unusable, and with it the
			// way to later frames. Reading resumes at the chip's write page, which gives up
			// whatever lay between.
			ei->current_page = (unsigned char)rxing_page;
			outb(ei->current_page - 1, e8390_base + EN0_BOUNDARY);
			ei->stat.rx_errors++;
			continue;
		}
		// A bad length or status costs just this frame: its next pointer passed the check above,
		// so the ring still moves on by it.
		if (pkt_len < ETH_ZLEN_ || pkt_len > ETH_FRAME_MAX) {
			printk(KERN_DEBUG "%s: bogus packet size: %d, status=%#2x nxpg=%#2x.\n", dev->name, rx_frame.count,
			       rx_frame.status, rx_frame.next);
			ei->stat.rx_errors++;
			ei->stat.rx_length_errors++;
		} else if ((rx_frame.status & 0x0f) == 0x01) {
			// Ring offsets are in bytes: page 0x4c with the 4-byte header skipped is 0x4c04.
			receive_frame(dev, pkt_len, this_frame * 256 + (int)sizeof(rx_frame), rx_frame.status);
		} else {
			printk(KERN_DEBUG "%s: bogus packet: status=%#2x nxpg=%#2x size=%d\n", dev->name, rx_frame.status,
			       rx_frame.next, rx_frame.count);
			ei->stat.rx_errors++;
			if (rx_frame.status & 0x08)
				ei->stat.rx_fifo_errors++;
		}
		next_frame = rx_frame.next;
		if (next_frame >= ei->stop_page) {
			printk("%s: next frame inconsistency, %#2x\n", dev->name, next_frame);
			next_frame = ei->rx_start_page;
		}
		ei->current_page = (unsigned char)next_frame;
		// Moving the boundary gives the pages back to the chip, so it waits until the frame has
		// been copied out.
		outb_p(next_frame - 1, e8390_base + EN0_BOUNDARY);
	}
}

void ei_rx_overrun(struct net_device *dev) __requires(ei_dev(dev)->page_lock)
{
	unsigned long e8390_base = dev->base_addr;
	struct ei_device *ei = ei_dev(dev);
	// Must be read before the stop command below overwrites the transmit bit.
	unsigned char was_txing = inb_p(e8390_base + E_CMD) & E_TRANS;
	outb_p(E_NODMA + E_PAGE0 + E_STOP, e8390_base + E_CMD);
	ei->stat.rx_over_errors++;
	// A busy wait, because the page lock is held and sleeping is not possible.
	mdelay(10);
	outb_p(0x00, e8390_base + EN0_RCNTLO);
	outb_p(0x00, e8390_base + EN0_RCNTHI);
	bool must_resend = false;
	// A send was cut short if it was running and neither transmit event has been raised. If one
	// has, the frame is finished and the interrupt handler deals with it, so a resend would put it
	// out twice.
	if (was_txing && !(inb_p(e8390_base + EN0_ISR) & (ENISR_TX + ENISR_TX_ERR)))
		must_resend = true;
	outb_p(0x02, e8390_base + EN0_TXCR);
	outb_p(E_NODMA + E_PAGE0 + E_START, e8390_base + E_CMD);
	ei_receive(dev);
	outb_p(ENISR_OVER, e8390_base + EN0_ISR);
	// The normal transmit setting has to return before an interrupted send is started again. Its
	// length and page are still in the registers.
	outb_p(0x00, e8390_base + EN0_TXCR);
	if (must_resend)
		outb_p(E_NODMA + E_PAGE0 + E_START + E_TRANS, e8390_base + E_CMD);
}

// Adds the chip's three counters to the running totals. Page 0 must be selected, and the lock
// keeps the interrupt handler and get_stats from adding at the same time.
void add_tallies(struct net_device *dev) __requires(ei_dev(dev)->page_lock)
{
	unsigned long e8390_base = dev->base_addr;
	struct ei_device *ei = ei_dev(dev);
	ei->stat.rx_frame_errors += inb_p(e8390_base + EN0_COUNTER0);
	ei->stat.rx_crc_errors += inb_p(e8390_base + EN0_COUNTER1);
	ei->stat.rx_missed_errors += inb_p(e8390_base + EN0_COUNTER2);
}

irqreturn_t __ei_interrupt(struct net_device *dev)
{
	unsigned long e8390_base = dev->base_addr;
	struct ei_device *ei = ei_dev(dev);
	SpinGuard guard(&ei->page_lock);
	if (ei->irqlock) {
		printk("%s: Interrupted while interrupts are masked! isr=%#2x imr=%#2x.\n", dev->name,
		       inb_p(e8390_base + EN0_ISR), inb_p(e8390_base + EN0_IMR));
		return IRQ_NONE;
	}
	outb_p(E_NODMA + E_PAGE0, e8390_base + E_CMD);
	int nr_serviced = 0, interrupts;
	// A zero status ends the loop before the count moves, so a first read of zero returns IRQ_NONE
	// and the interrupt is left to others on the line. The count also bounds the work: eleven
	// rounds are served and the twelfth non-zero status ends the loop.
	while ((interrupts = inb_p(e8390_base + EN0_ISR)) != 0 && ++nr_serviced < 12) {
		if (!netif_running(dev)) {
			printk(KERN_WARNING "%s: interrupt from stopped card\n", dev->name);
			// What was pending is acknowledged unserved, and zeroing interrupts skips the block
			// after the loop.
			outb_p(interrupts, e8390_base + EN0_ISR);
			interrupts = 0;
			break;
		}
		// ei_rx_overrun drains the ring itself through ei_receive, so receive bits in the same
		// status need no second call.
		if (interrupts & ENISR_OVER)
			ei_rx_overrun(dev);
		else if (interrupts & (ENISR_RX + ENISR_RX_ERR))
			ei_receive(dev);
		if (interrupts & ENISR_TX)
			ei_tx_intr(dev);
		else if (interrupts & ENISR_TX_ERR)
			ei_tx_err(dev);
		if (interrupts & ENISR_COUNTERS) {
			add_tallies(dev);
			outb_p(ENISR_COUNTERS, e8390_base + EN0_ISR);
		}
		if (interrupts & ENISR_RDC)
			outb_p(ENISR_RDC, e8390_base + EN0_ISR);
		outb_p(E_NODMA + E_PAGE0 + E_START, e8390_base + E_CMD);
	}
	if (interrupts) {
		outb_p(E_NODMA + E_PAGE0 + E_START, e8390_base + E_CMD);
		if (nr_serviced >= 12) {
			if (interrupts != 0xff)
				printk(KERN_WARNING "%s: Too much work at interrupt, status %#2.2x\n", dev->name,
				       interrupts);
			outb_p(ENISR_ALL, e8390_base + EN0_ISR);
		}
	}
	return nr_serviced > 0 ? IRQ_HANDLED : IRQ_NONE;
}

void ei_tx_timeout(struct net_device *dev)
{
	unsigned long e8390_base = dev->base_addr;
	struct ei_device *ei = ei_dev(dev);
	ei->stat.tx_errors++;
	int txsr, isr;
	unsigned long flags;
	spin_lock_irqsave(&ei->page_lock, flags);
	txsr = inb(e8390_base + EN0_TSR);
	isr = inb(e8390_base + EN0_ISR);
	spin_unlock_irqrestore(&ei->page_lock, flags);
	printk(KERN_DEBUG "%s: Tx timed out, %s TSR=%#2x, ISR=%#2x, t=%d.\n", dev->name,
	       (txsr & 0x08) ? "excess collisions." : (isr ? "lost interrupt?" : "cable problem?"), txsr, isr,
	       (int)(jiffies - dev->trans_start));
	// No pending event and not one packet sent so far: the other interface is tried, 0 becoming 1
	// and 1 becoming 0.
	if (!isr && !ei->stat.tx_packets)
		ei->interface_num ^= 1;
	// This does not wait for a handler running on another CPU; taking the page lock does. With the
	// line off, the handler cannot interrupt this CPU while it holds the lock.
	disable_irq_nosync(dev->irq);
	spin_lock(&ei->page_lock);
	ei->reset_ekon(dev);
	// Both transmit buffers are marked free here, so the queue can be woken once the lock is
	// dropped.
	init_chip(dev, 1);
	spin_unlock(&ei->page_lock);
	enable_irq(dev->irq);
	netif_wake_queue(dev);
}

struct net_device_stats *get_stats(struct net_device *dev)
{
	struct ei_device *ei = ei_dev(dev);
	// A stopped device keeps its last totals, and its registers are not read.
	if (!netif_running(dev))
		return &ei->stat;
	unsigned long flags;
	spin_lock_irqsave(&ei->page_lock, flags);
	add_tallies(dev);
	spin_unlock_irqrestore(&ei->page_lock, flags);
	return &ei->stat;
}

// The filter bit of an address: the top six bits of its Ethernet CRC.
void make_mc_bits(u8 *bits, const struct net_device *dev)
{
	for (struct dev_mc_list *dmi = dev->mc_list; dmi; dmi = dmi->next) {
		if (dmi->da_addrlen != ETH_ALEN) {
			printk(KERN_INFO "%s: invalid multicast address length given.\n", dev->name);
			continue;
		}
		u32 crc = crc32_le(~0u, dmi->da_addr, ETH_ALEN);
		// The CRC comes out with its bits in reflected order, so it is turned round before the top
		// six are taken. If those are 101011, the first three pick byte 5 and the rest bit 3,
		// which sets 0x08 in bits[5]. Bits are only added, so the caller clears the filter first.
		u32 rev = 0;
		for (int i = 0; i < 32; i++)
			if (crc & (1u << i))
				rev |= 1u << (31 - i);
		bits[rev >> 29] |= (u8)(1 << ((rev >> 26) & 7));
	}
}

void do_set_multicast_list(struct net_device *dev) __requires(ei_dev(dev)->page_lock)
{
	unsigned long e8390_base = dev->base_addr;
	struct ei_device *ei = ei_dev(dev);
	if (!(dev->flags & (IFF_PROMISC | IFF_ALLMULTI))) {
		memset(ei->mcfilter, 0, 8);
		if (dev->mc_list)
			make_mc_bits(ei->mcfilter, dev);
	} else {
		memset(ei->mcfilter, 0xff, 8);
	}
	// A running chip goes to the setting without multicast while its table is rewritten, so that
	// it does not match frames against a half-loaded filter.
	if (netif_running(dev))
		outb_p(0x04, e8390_base + EN0_RXCR);
	outb_p(E_NODMA + E_PAGE1, e8390_base + E_CMD);
	for (int i = 0; i < 8; i++)
		outb_p(ei->mcfilter[i], e8390_base + EN1_MULT + i);
	outb_p(E_NODMA + E_PAGE0, e8390_base + E_CMD);
	if (dev->flags & IFF_PROMISC)
		outb_p(0x1c, e8390_base + EN0_RXCR);
	else if ((dev->flags & IFF_ALLMULTI) || dev->mc_list)
		outb_p(0x0c, e8390_base + EN0_RXCR);
	else
		outb_p(0x04, e8390_base + EN0_RXCR);
}

void set_multicast_list(struct net_device *dev)
{
	struct ei_device *ei = ei_dev(dev);
	unsigned long flags;
	spin_lock_irqsave(&ei->page_lock, flags);
	do_set_multicast_list(dev);
	spin_unlock_irqrestore(&ei->page_lock, flags);
}

void ethdev_setup(struct net_device *dev)
{
	struct ei_device *ei = ei_dev(dev);
	dev->hard_start_xmit = ei_start_xmit;
	dev->get_stats = get_stats;
	dev->set_multicast_list = set_multicast_list;
	ether_setup(dev);
	// alloc_netdev runs this setup before it returns, so the lock is ready when the card driver
	// gets the device.
	spin_lock_init(&ei->page_lock);
}

} // namespace

KAPI struct net_device *__alloc_ei_netdev(int size)
{
	// The size asked for is the driver's own and comes on top of ei_device, which has to stay
	// first in the private area because ei_dev casts the start of it.
	return alloc_netdev((int)sizeof(struct ei_device) + size, "eth%d", ethdev_setup);
}
EXPORT_SYMBOL(__alloc_ei_netdev);

KAPI int ei_open(struct net_device *dev)
{
	struct ei_device *ei = ei_dev(dev);
	// A timeout handler or period that the card driver has set already is kept.
	if (!dev->tx_timeout)
		dev->tx_timeout = ei_tx_timeout;
	if (dev->watchdog_timeo <= 0)
		dev->watchdog_timeo = 200;
	unsigned long flags;
	spin_lock_irqsave(&ei->page_lock, flags);
	init_chip(dev, 1);
	netif_start_queue(dev);
	spin_unlock_irqrestore(&ei->page_lock, flags);
	ei->irqlock = 0;
	return 0;
}
EXPORT_SYMBOL(ei_open);

KAPI int ei_close(struct net_device *dev)
{
	struct ei_device *ei = ei_dev(dev);
	unsigned long flags;
	spin_lock_irqsave(&ei->page_lock, flags);
	init_chip(dev, 0);
	spin_unlock_irqrestore(&ei->page_lock, flags);
	// init_chip starts the queue even when it leaves the chip stopped, so the queue has to be
	// stopped after it.
	netif_stop_queue(dev);
	return 0;
}
EXPORT_SYMBOL(ei_close);

KAPI irqreturn_t ei_interrupt(int, void *dev_id) { return __ei_interrupt((struct net_device *)dev_id); }
EXPORT_SYMBOL(ei_interrupt);

KAPI void ei_poll(struct net_device *dev)
{
	// The handler takes the page lock without turning interrupts off, so a real interrupt on this
	// CPU would spin on it for ever. disable_irq also waits for a handler already running.
	disable_irq(dev->irq);
	(void)__ei_interrupt(dev);
	enable_irq(dev->irq);
}
EXPORT_SYMBOL(ei_poll);

// init_chip needs the page lock and nothing here takes it, so that is up to the caller.
KAPI void VEvezi_init(struct net_device *dev, int startp) __no_lock_analysis { init_chip(dev, startp); }
EXPORT_SYMBOL(VEvezi_init);

namespace {
// Nothing to set up: the module serves card drivers through its exported functions, and state is
// kept per device.
int ekon_init(void) { return 0; }
void ekon_exit(void) {}
} // namespace
module_init(ekon_init);
module_exit(ekon_exit);
