// A test card driver for QEMU's ISA NE2000 on the ekon chip core: the
// board's reset port and its 16-bit remote-DMA data port move frames
// between host memory and the chip's 16 KB buffer (pages 0x40-0x7f).
// Cards at io=0x300,0x320 with irq=9,10 by default; each becomes eth%d.
// Built with the tests, not part of the image; ne2k_card gives the frame
// test module the devices.
#include <ekon/ekon.h>
#include "ne2k.h"
#include <kavix/module.h>
#include <kavix/moduleparam.h>
#include <kavix/init.h>
#include <kavix/etherdevice.h>
#include <kavix/ethtool.h>
#include <kavix/sprintf.h>
#include <kavix/string.h>
#include <kavix/ioport.h>
#include <kavix/delay.h>
#include <kavix/jiffies.h>
#include <kavix/printk.h>
#include <kavix/errno.h>
#include <asm/io.h>

// Loading the module probes the configured port and interrupt pairs, and a card that passes is
// reset, has its address read, is described to the chip core and is registered as a network
// device. The core then drives it through the callbacks stored in its ei_device, for resets, frame
// headers and frame data. Those transfers follow one sequence: start_dma programs the chip, the
// data port is read or written, and wait_rdc sees the transfer out. The cards array ties the
// module together: init fills it, ne2k_card reads it, and exit empties it.
MODULE_DESCRIPTION("test driver: ISA NE2000 on ekon");

namespace {

constexpr int MAX_CARDS = 2;
constexpr unsigned NE_DATAPORT = 0x10, NE_RESET = 0x1f, NE_IO_EXTENT = 0x20;
constexpr unsigned char START_PG = 0x40, STOP_PG = 0x80;

int io[MAX_CARDS] = {0x300, 0x320};
int irq[MAX_CARDS] = {9, 10};
unsigned int nio = MAX_CARDS, nirq = MAX_CARDS;
// Indexed like io[]; a null slot is a card whose probe failed or was not asked for.
struct net_device *cards[MAX_CARDS];

// Polls for at most about 10 ms (10000 turns of 1 us), then writes the done bit back, which clears
// it so that the next transfer does not see a stale completion.
void wait_rdc(struct net_device *dev)
{
	unsigned long base = dev->base_addr;
	for (int i = 0; i < 10000 && !(inb((u16)(base + EN0_ISR)) & ENISR_RDC); i++)
		udelay(1);
	outb(ENISR_RDC, (u16)(base + EN0_ISR));
}

// A remote-DMA transfer of count bytes at the chip address addr.
void start_dma(struct net_device *dev, int count, int addr, u8 dir)
{
	unsigned long base = dev->base_addr;
	// Page 0 has to be selected first, because the count and address registers below are on it.
	// The final command write starts the transfer, so it must come after them.
	outb(E_NODMA + E_PAGE0 + E_START, (u16)(base + E_CMD));
	outb((u8)count, (u16)(base + EN0_RCNTLO));
	outb((u8)(count >> 8), (u16)(base + EN0_RCNTHI));
	outb((u8)addr, (u16)(base + EN0_RSARLO));
	outb((u8)(addr >> 8), (u16)(base + EN0_RSARHI));
	outb(dir + E_START, (u16)(base + E_CMD));
}

void read_words(struct net_device *dev, void *to, int count)
{
	u16 *p = (u16 *)to;
	for (int i = 0; i < count / 2; i++)
		p[i] = inw((u16)(dev->base_addr + NE_DATAPORT));
	// An odd count leaves one byte over: 61 bytes are 30 words, then a byte read into index 60.
	if (count & 1)
		((u8 *)to)[count - 1] = inb((u16)(dev->base_addr + NE_DATAPORT));
}

void ne_reset(struct net_device *dev)
{
	unsigned long base = dev->base_addr;
	// Reading the reset port and writing the value back resets the board; the loop then allows the
	// chip up to 20 ms to report it.
	outb(inb((u16)(base + NE_RESET)), (u16)(base + NE_RESET));
	for (int i = 0; i < 2000 && !(inb((u16)(base + EN0_ISR)) & ENISR_RESET); i++)
		udelay(10);
	outb(ENISR_RESET, (u16)(base + EN0_ISR));
}

void ne_get_hdr(struct net_device *dev, struct ekon_pkt_hdr *hdr, int ring_page)
{
	// Chip pages are 256 bytes, so the page number shifted by 8 is the header's byte address: page
	// 0x4c is 0x4c00.
	start_dma(dev, sizeof(*hdr), ring_page << 8, E_RREAD);
	read_words(dev, hdr, sizeof(*hdr));
	wait_rdc(dev);
}

void ne_block_input(struct net_device *dev, int count, struct sk_buff *skb, int ring_offset)
{
	// The chip's remote DMA wraps from the stop page to the start page.
	start_dma(dev, count, ring_offset, E_RREAD);
	read_words(dev, skb->data, count);
	wait_rdc(dev);
}

void ne_block_output(struct net_device *dev, int count, const unsigned char *buf, int start_page)
{
	// The port takes whole words, so 61 bytes become 62, and buf must be readable up to the
	// rounded count.
	count = (count + 1) & ~1;
	start_dma(dev, count, start_page << 8, E_RWRITE);
	// The lower-addressed byte goes in the low half: bytes 0x12, 0x34 are written as 0x3412.
	for (int i = 0; i < count / 2; i++)
		outw((u16)(buf[2 * i] | buf[2 * i + 1] << 8), (u16)(dev->base_addr + NE_DATAPORT));
	wait_rdc(dev);
}

int ne_open(struct net_device *dev)
{
	int err = request_irq(dev->irq, ei_interrupt, 0, dev->name, dev);
	if (err)
		return err;
	return ei_open(dev);
}

int ne_close(struct net_device *dev)
{
	// Undoes ne_open in reverse; free_irq needs the same dev pointer that request_irq was given to
	// find this handler.
	ei_close(dev);
	free_irq(dev->irq, dev);
	return 0;
}

// The station address PROM, read in word mode: each byte comes twice.
void read_prom(struct net_device *dev)
{
	unsigned long base = dev->base_addr;
	outb(E_NODMA + E_PAGE0 + E_STOP, (u16)(base + E_CMD));
	outb(0x49, (u16)(base + EN0_DCFG));
	start_dma(dev, 32, 0, E_RREAD);
	u16 prom[16];
	read_words(dev, prom, 32);
	wait_rdc(dev);
	// The 32 bytes read make 16 words with the same byte in both halves, so the cast keeps one
	// copy: 0x5252 gives 0x52.
	for (int i = 0; i < ETH_ALEN; i++)
		dev->address[i] = (u8)prom[i];
}

// What ethtool reads: the driver, the link, and the chip's counters.
void ne_get_drvinfo(struct net_device *dev, struct ethtool_drvinfo *info)
{
	strlcpy(info->driver, "ne2k", sizeof(info->driver));
	strlcpy(info->version, "1.0", sizeof(info->version));
	snprintf(info->bus_info, sizeof(info->bus_info), "isa:%#lx", dev->base_addr);
}

// The order must match the values in ne_get_ethtool_stats, since ethtool pairs names and numbers
// by index.
constexpr const char *stat_names[] = {"rx_packets", "tx_packets", "rx_bytes", "tx_bytes", "rx_frame_errors",
				      "rx_crc_errors", "rx_missed_errors", "tx_aborted_errors"};
constexpr int N_STATS = sizeof(stat_names) / sizeof(stat_names[0]);

int ne_get_sset_count(struct net_device *, int set) { return set == ETH_SS_STATS ? N_STATS : -EOPNOTSUPP; }

void ne_get_strings(struct net_device *, u32 set, u8 *data)
{
	if (set != ETH_SS_STATS)
		return;
	for (int i = 0; i < N_STATS; i++)
		strlcpy((char *)data + i * ETH_GSTRING_LEN, stat_names[i], ETH_GSTRING_LEN);
}

void ne_get_ethtool_stats(struct net_device *dev, struct ethtool_stats *, u64 *data)
{
	const struct net_device_stats *st = dev->get_stats(dev);
	const unsigned long v[N_STATS] = {st->rx_packets,      st->tx_packets,    st->rx_bytes,
					  st->tx_bytes,	       st->rx_frame_errors, st->rx_crc_errors,
					  st->rx_missed_errors, st->tx_aborted_errors};
	for (int i = 0; i < N_STATS; i++)
		data[i] = v[i];
}

const struct ethtool_ops ne_ethtool_ops = {
	.get_drvinfo = ne_get_drvinfo,
	.get_link = ethtool_op_get_link,
	.get_strings = ne_get_strings,
	.get_ethtool_stats = ne_get_ethtool_stats,
	.get_sset_count = ne_get_sset_count,
};

// Returns the registered device with *err 0, or nullptr with *err negative after giving back
// whatever had been claimed.
struct net_device *probe_card(int base, int line, int *err)
{
	if (!request_region((unsigned long)base, NE_IO_EXTENT, "ne2k")) {
		*err = -EBUSY;
		return nullptr;
	}
	struct net_device *dev = __alloc_ei_netdev(0);
	if (!dev) {
		release_region((unsigned long)base, NE_IO_EXTENT);
		*err = -ENOMEM;
		return nullptr;
	}
	// Set before ne_reset and read_prom, which take their port addresses from it.
	dev->base_addr = (unsigned long)base;
	dev->irq = (unsigned)line;
	ne_reset(dev);
	// No chip answers with all ones.
	if (inb((u16)base) == 0xff) {
		free_netdev(dev);
		release_region((unsigned long)base, NE_IO_EXTENT);
		*err = -ENODEV;
		return nullptr;
	}
	read_prom(dev);
	struct ei_device *ei = ei_dev(dev);
	ei->name = "NE2000";
	ei->word16 = 1;
	ei->tx_start_page = START_PG;
	// The transmit buffers occupy the first TX_PAGES pages and the receive ring the rest, up to
	// but not including STOP_PG.
	ei->rx_start_page = START_PG + TX_PAGES;
	ei->stop_page = STOP_PG;
	ei->reset_ekon = ne_reset;
	ei->get_ekon_hdr = ne_get_hdr;
	ei->block_input = ne_block_input;
	ei->block_output = ne_block_output;
	// The operations must be in place before register_netdev, after which the device can be
	// opened.
	dev->open = ne_open;
	dev->stop = ne_close;
	dev->poll_controller = ei_poll;
	dev->ethtool_ops = &ne_ethtool_ops;
	{
		unsigned long flags;
		spin_lock_irqsave(&ei->page_lock, flags);
		VEvezi_init(dev, 0);
		spin_unlock_irqrestore(&ei->page_lock, flags);
	}
	*err = register_netdev(dev);
	if (*err) {
		free_netdev(dev);
		release_region((unsigned long)base, NE_IO_EXTENT);
		return nullptr;
	}
	// Six two-digit bytes, five separators and the terminator make 18.
	char mac[18];
	printk(KERN_INFO "%s: NE2000 at %#x, irq %d, %s\n", dev->name, base, line, print_mac(mac, dev->address));
	return dev;
}

void remove_cards(void)
{
	for (auto &dev : cards) {
		if (!dev)
			continue;
		// Saved now because dev is gone after free_netdev, while the region is still to be
		// released.
		unsigned long base = dev->base_addr;
		unregister_netdev(dev);
		free_netdev(dev);
		release_region(base, NE_IO_EXTENT);
		// dev is a reference into cards, so this clears the slot and ne2k_card no longer returns
		// the freed device.
		dev = nullptr;
	}
}

int ne2k_init(void)
{
	// One working card is enough to load. With none, the last probe's error is returned, or
	// -ENODEV if no probe ran.
	int found = 0, err = -ENODEV;
	for (unsigned i = 0; i < nio && i < MAX_CARDS; i++) {
		int e;
		cards[i] = probe_card(io[i], i < nirq ? irq[i] : 0, &e);
		if (cards[i])
			found++;
		else
			err = e;
	}
	return found ? 0 : err;
}

void ne2k_exit(void) { remove_cards(); }

} // namespace

// The device of card i, for the frame test module.
extern "C" struct net_device *ne2k_card(int i) { return i >= 0 && i < MAX_CARDS ? cards[i] : nullptr; }
EXPORT_SYMBOL(ne2k_card);

module_param_array(io, int, &nio, 0);
module_param_array(irq, int, &nirq, 0);
module_init(ne2k_init);
module_exit(ne2k_exit);
