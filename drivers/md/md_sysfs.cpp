// The array's directory "md" below its disk in sysfs: the description
// (level, geometry, metadata version), the state the array is in and the
// requests that change it, and the resync attributes. Reading and writing
// serialise on the array's configuration lock. Each member has a
// directory "dev-NAME" below it, whose attributes take no array lock: a
// member can be removed from inside one.
#include "md.h"
#include <kavix/raid/bitmap.h>
#include <kavix/capability.h>
#include <kavix/ctype.h>
#include <kavix/err.h>
#include <kavix/errno.h>
#include <kavix/fs.h>
#include <kavix/genhd.h>
#include <kavix/jiffies.h>
#include <kavix/kernel.h>
#include <kavix/printk.h>
#include <kavix/sprintf.h>
#include <kavix/string.h>
#include <kavix/slab.h>
#include <kavix/sysfs.h>

// Turns reads and writes of small text files into calls on an array or member record. A generic
// handler recovers the table entry and its record with container_of, then calls the entry's show
// or store function. Array handlers run with the configuration lock already held by md_attr_show
// or md_attr_store. Member reads run unlocked, while member writes lock the owning array and check
// that the member still belongs to it. Many store functions branch on the personality: a running
// array refuses the change or passes it to a routine such as update_size, an idle one just has its
// field set.
struct md_sysfs_entry {
	struct attribute attr;
	ssize_t (*show)(mddev_t *, char *);
	ssize_t (*store)(mddev_t *, const char *, size_t);
};

// The written text is the word, or the word and one newline.
static bool cmd_match(const char *buf, size_t len, const char *word)
{
	// The length is tested first, so buf[n] is read only when the text is one byte longer than the
	// word. "clean" and "clean\n" match "clean"; "cleaner" and "clea" do not.
	const size_t n = strlen(word);
	return (len == n || (len == n + 1 && buf[n] == '\n')) && strncmp(buf, word, n) == 0;
}

// A whole decimal number with an optional newline; false otherwise, and
// for one past 64 bits, which would wrap to a value nobody wrote.
static bool parse_ull(const char *buf, size_t len, unsigned long long *out)
{
	if (len && buf[len - 1] == '\n')
		len--;
	// Empty text and a lone newline are refused rather than read as zero. Signs, spaces and hex
	// prefixes fail the digit test below.
	if (!len)
		return false;
	// The value is built in a local, so *out keeps its old content on every failure.
	unsigned long long v = 0;
	for (size_t i = 0; i < len; i++) {
		if (!isdigit(buf[i]))
			return false;
		if (__builtin_mul_overflow(v, 10ULL, &v) || __builtin_add_overflow(v, (unsigned)(buf[i] - '0'), &v))
			return false;
	}
	*out = v;
	return true;
}

// The digits of buf from *i up to n as a number, *i left after them;
// false without a digit. A number past 32 bits stays past them instead of
// wrapping back into range, so the caller's range check refuses it.
static bool parse_digits(const char *buf, size_t n, size_t *i, unsigned long long *out)
{
	// Growth stops once the value exceeds 32 bits, though the digits are still consumed:
	// 42949672960 is held at 4294967296 after its tenth digit, and the last digit only moves *i.
	const size_t start = *i;
	unsigned long long v = 0;
	for (; *i < n && isdigit(buf[*i]); (*i)++)
		if (v <= 0xffffffffULL)
			v = v * 10 + (unsigned)(buf[*i] - '0');
	*out = v;
	return *i > start;
}

// A number for a field that only an array not running may change.
static int parse_idle(mddev_t *m, const char *buf, size_t len, unsigned long long *n)
{
	// The text is checked before the state, so malformed input gives -EINVAL even on a running
	// array. *n is already filled in when -EBUSY is returned; callers must not use it then.
	if (!parse_ull(buf, len, n))
		return -EINVAL;
	return m->personality ? -EBUSY : 0;
}

static ssize_t store_idle_int(mddev_t *m, int *field, const char *buf, size_t len)
{
	unsigned long long n;
	if (int err = parse_idle(m, buf, len, &n))
		return err;
	// The range is checked before the cast, which would otherwise turn a large value into a
	// negative or unrelated int.
	if (n > INT_MAX)
		return -EINVAL;
	*field = (int)n;
	return (ssize_t)len;
}

// The sources are tried in order: the running personality's name, the text stored by level_store,
// then the numeric level. With none of them the read is empty, not an error.
static ssize_t level_show(mddev_t *m, char *page)
{
	if (m->personality)
		return sprintf(page, "%s\n", m->personality->name);
	if (m->level_name[0])
		return sprintf(page, "%s\n", m->level_name);
	if (m->level != LEVEL_NONE)
		return sprintf(page, "%d\n", m->level);
	return 0;
}

static ssize_t level_store(mddev_t *m, const char *buf, size_t len)
{
	if (m->personality)
		return -EBUSY;
	if (len == 0)
		return 0;
	// One byte has to remain for the terminator, so a text of exactly the field's size is refused
	// too.
	if (len >= sizeof(m->level_name))
		return -ENOSPC;
	strncpy(m->level_name, buf, len);
	m->level_name[len] = 0;
	// The text was copied with its newline, which is cut off here; len is at least 1 by now, so
	// the index cannot go below zero.
	if (m->level_name[len - 1] == '\n')
		m->level_name[len - 1] = 0;
	// Dropping the numeric level leaves the name as the only description of the level, so an older
	// number cannot contradict it.
	m->level = LEVEL_NONE;
	return (ssize_t)len;
}

static ssize_t raid_disks_show(mddev_t *m, char *page)
{
	if (m->raid_disks == 0)
		return 0;
	// While a reshape with a changed count is recorded, the starting count follows in brackets: 6
	// disks with a delta of 2 read as "6 (4)".
	if (m->reshape_position != MaxSector && m->delta_disks != 0)
		return sprintf(page, "%d (%d)\n", m->raid_disks, m->raid_disks - m->delta_disks);
	return sprintf(page, "%d\n", m->raid_disks);
}

static ssize_t raid_disks_store(mddev_t *m, const char *buf, size_t len)
{
	unsigned long long n;
	if (!parse_ull(buf, len, &n))
		return -EINVAL;
	if (m->personality) {
		// A count that does not fit an int is passed on as -1, because a plain cast could wrap it
		// to a plausible one: 4294967300 would become 4.
		int err = update_raid_disks(m, n > 0x7fffffff ? -1 : (int)n);
		// The superblocks are updated only after the new count has been accepted.
		if (!err)
			md_update_sb(m, 1);
		return err ? err : (ssize_t)len;
	}
	if (n > INT_MAX)
		return -EINVAL;
	// A recorded reshape keeps its starting count: the delta follows.
	if (m->reshape_position != MaxSector)
		m->delta_disks = (int)n - (m->raid_disks - m->delta_disks);
	// This has to follow the delta's calculation, which still needs the old count. With 5 disks
	// and a delta of 1 the start is 4; writing 6 makes the delta 6 - 4 = 2.
	m->raid_disks = (int)n;
	return (ssize_t)len;
}

// Layout and chunk size: while a reshape is recorded, writes set its
// target, which reads show as "target (current)" until they agree.
static ssize_t show_geometry(mddev_t *m, char *page, int now, int target)
{
	if (m->reshape_position != MaxSector && now != target)
		return sprintf(page, "%d (%d)\n", target, now);
	return sprintf(page, "%d\n", now);
}

static ssize_t store_geometry(mddev_t *m, int *now, int *target, const char *buf, size_t len)
{
	return store_idle_int(m, m->reshape_position != MaxSector ? target : now, buf, len);
}

static ssize_t chunk_size_show(mddev_t *m, char *page) { return show_geometry(m, page, m->chunk_size, m->new_chunk); }
static ssize_t chunk_size_store(mddev_t *m, const char *buf, size_t len)
{
	return store_geometry(m, &m->chunk_size, &m->new_chunk, buf, len);
}

static ssize_t layout_show(mddev_t *m, char *page) { return show_geometry(m, page, m->layout, m->new_layout); }
static ssize_t layout_store(mddev_t *m, const char *buf, size_t len)
{
	return store_geometry(m, &m->layout, &m->new_layout, buf, len);
}

static ssize_t component_size_show(mddev_t *m, char *page)
{
	return sprintf(page, "%llu\n", (unsigned long long)m->component_size);
}

static ssize_t component_size_store(mddev_t *m, const char *buf, size_t len)
{
	unsigned long long kb;
	if (!parse_ull(buf, len, &kb))
		return -EINVAL;
	// On a running array update_size decides whether the size is acceptable, and the superblocks
	// are updated only if it succeeds.
	if (m->personality) {
		int err = update_size(m, (sector_t)kb);
		if (err)
			return err;
		md_update_sb(m, 1);
		return (ssize_t)len;
	}
	// Once set, the size of an idle array can only be lowered here; writing the same value again
	// is refused as well. Zero counts as unset and accepts any number.
	if (m->component_size && m->component_size <= kb)
		return -ENOSPC;
	m->component_size = kb;
	return (ssize_t)len;
}

static ssize_t resync_start_show(mddev_t *m, char *page)
{
	return sprintf(page, "%llu\n", (unsigned long long)m->resync_start);
}

static ssize_t resync_start_store(mddev_t *m, const char *buf, size_t len)
{
	unsigned long long n;
	if (int err = parse_idle(m, buf, len, &n))
		return err;
	m->resync_start = n;
	return (ssize_t)len;
}

static ssize_t metadata_show(mddev_t *m, char *page)
{
	if (m->persistent)
		return sprintf(page, "%d.%d\n", m->metadata_major, m->metadata_minor);
	return sprintf(page, "none\n");
}

static ssize_t metadata_store(mddev_t *m, const char *buf, size_t len)
{
	// The version cannot change once there are members, since new_dev_store imports each device of
	// a persistent array using these very numbers.
	if (!list_empty(&m->members))
		return -EBUSY;
	if (cmd_match(buf, len, "none")) {
		// The persistent flag is what metadata_show tests, so the version numbers set beside it
		// are not displayed.
		m->persistent = 0;
		m->metadata_major = 0;
		m->metadata_minor = 90;
		return (ssize_t)len;
	}
	unsigned long long major, minor;
	// The optional newline is left out of n, so the later test i != n catches any other trailing
	// text. For "1.2\n" n is 3: major 1 ends at the point, minor 2 ends at 3.
	const size_t n = len && buf[len - 1] == '\n' ? len - 1 : len;
	size_t i = 0;
	if (!parse_digits(buf, n, &i, &major) || i >= n || buf[i] != '.')
		return -EINVAL;
	i++;
	if (!parse_digits(buf, n, &i, &minor) || i != n || minor > 0x7fffffff)
		return -EINVAL;
	// The major number has to be a valid index into super_types. A well-formed but unknown version
	// gives -ENOENT, malformed text -EINVAL. The fields are written only after every check has
	// passed.
	if (major >= ARRAY_SIZE(super_types))
		return -ENOENT;
	m->metadata_major = (int)major;
	m->metadata_minor = (int)minor;
	m->persistent = 1;
	return (ssize_t)len;
}

// The enum below indexes this table, so both must keep the same order and length. The words are
// also what users write and read.
static const char *const array_states[] = {"clear",	"inactive", "suspended",   "readonly",	  "read-auto",
					   "clean",	"active",   "write-pending", "active-idle"};
enum { st_clear, st_inactive, st_suspended, st_readonly, st_read_auto, st_clean, st_active, st_write_pending,
       st_active_idle };

// For a running array the read-only modes take precedence over in_sync, and safe_mode only matters
// when the array is not in sync. "suspended" and "write-pending" are never reported. Without a
// personality the state is "clear" only if there are no members, no disk count and no size;
// anything left over makes it "inactive".
static ssize_t array_state_show(mddev_t *m, char *page)
{
	int st = st_inactive;
	if (m->personality) {
		if (m->readonly_mode == 1)
			st = st_readonly;
		else if (m->readonly_mode == 2)
			st = st_read_auto;
		else if (m->in_sync)
			st = st_clean;
		else if (m->safe_mode)
			st = st_active_idle;
		else
			st = st_active;
	} else if (list_empty(&m->members) && m->raid_disks == 0 && m->component_size == 0)
		st = st_clear;
	return sprintf(page, "%s\n", array_states[st]);
}

static ssize_t array_state_store(mddev_t *m, const char *buf, size_t len)
{
	int st = -1;
	for (int i = 0; i < (int)ARRAY_SIZE(array_states); i++)
		if (cmd_match(buf, len, array_states[i]))
			st = i;
	// This stands for an unknown word, for a known word without a case below, and for a stop
	// requested of an array that is not running.
	int err = -EINVAL;
	switch (st) {
	case st_clear:
	case st_inactive:
		// More than one active reference refuses the stop with -EBUSY. The stop mode passed on is
		// 0 for "clear" and 2 for "inactive"; the read-only cases below use 1.
		if (m->personality)
			err = atomic_read(&m->active_refs) > 1 ? -EBUSY : do_md_stop(m, st == st_clear ? 0 : 2);
		break;
	case st_readonly:
		if (m->personality)
			err = do_md_stop(m, 1);
		else {
			// The mode is set before the run, so do_md_run already sees it. The other starts below
			// do the same.
			m->readonly_mode = 1;
			err = do_md_run(m);
		}
		break;
	case st_read_auto:
		if (m->personality) {
			err = do_md_stop(m, 1);
			// Writable until the first write: that write switches
			// the array, so it has to get through to it.
			if (!err) {
				// The switch goes through plain read-only first; only when that succeeds is the
				// mode raised to 2 and the disk opened for writes again.
				m->readonly_mode = 2;
				set_disk_ro(m->disk, 0);
			}
		} else {
			m->readonly_mode = 2;
			err = do_md_run(m);
		}
		break;
	case st_clean:
		if (m->personality) {
			restart_array(m);
			unsigned long flags;
			// The pending count and in_sync are tested and changed under one hold of write_lock,
			// so in_sync is set only when the count is seen as zero. An array already in sync does
			// not get the change bit again.
			spin_lock_irqsave(&m->write_lock, flags);
			if (atomic_read(&m->writes_pending) == 0 && !m->in_sync) {
				m->in_sync = 1;
				set_bit(MD_CHANGE_CLEAN, &m->change_flags);
			}
			spin_unlock_irqrestore(&m->write_lock, flags);
			err = 0;
		} else {
			m->readonly_mode = 0;
			// Starting as "clean" puts resync_start at MaxSector, whereas starting as "active"
			// keeps the recorded position. That is the only difference between the two starts.
			m->resync_start = MaxSector;
			err = do_md_run(m);
		}
		break;
	case st_active:
		if (m->personality) {
			restart_array(m);
			// Writers waiting for the array to be marked dirty go on
			// once the bit is clear: the mark reaches the members
			// first, or a crash in their write leaves an array that
			// claims to be clean.
			if (test_bit(MD_CHANGE_CLEAN, &m->change_flags))
				md_update_sb(m, 0);
			// The bit is cleared before the wake-up, because a woken writer that still found it
			// set would go back to sleep.
			clear_bit(MD_CHANGE_CLEAN, &m->change_flags);
			wake_up(&m->superblock_wait);
			err = 0;
		} else {
			m->readonly_mode = 0;
			err = do_md_run(m);
		}
		break;
	default:
		break;
	}
	return err ? err : (ssize_t)len;
}

static ssize_t safe_delay_show(mddev_t *m, char *page)
{
	// The product is widened to 64 bits before the division. With HZ at 250, 50 ticks are 200 ms
	// and read as "0.200"; the zero padding keeps 5 ms from reading as "0.5".
	const u64 msec = (u64)m->safe_mode_delay * 1000 / HZ;
	return sprintf(page, "%d.%03d\n", (int)(msec / 1000), (int)(msec % 1000));
}

static ssize_t safe_delay_store(mddev_t *m, const char *cbuf, size_t len)
{
	// The local copy holds 30 bytes including its terminator, so at most 29 characters fit.
	if (len >= 30)
		return -EINVAL;
	char buf[30];
	memcpy(buf, cbuf, len);
	buf[len] = 0;
	// Digits after the point move up and are counted in the scale.
	int scale = 1;
	char *dot = strchr(buf, '.');
	if (dot) {
		// Writing starts on the point itself, which closes the gap. Only digits are copied, so the
		// newline after a fraction disappears too: "1.5\n" becomes "15" with a scale of 10.
		char *d = dot;
		for (char *s = dot + 1; *s; s++)
			if (isdigit(*s)) {
				*d++ = *s;
				scale *= 10;
			}
		*d = 0;
	}
	unsigned long long v;
	if (!parse_ull(buf, strlen(buf), &v))
		return -EINVAL;
	// In 64 bits: a delay of over 71 minutes in milliseconds times the
	// tick rate passes 32; one past the field's ticks is refused.
	u64 msec;
	if (__builtin_mul_overflow(v, 1000ULL, &msec))
		return -EINVAL;
	// Continuing the example, 15 * 1000 / 10 gives 1500 ms. Multiplying before dividing keeps the
	// fraction.
	msec /= (unsigned)scale;
	u64 ticks;
	if (__builtin_mul_overflow(msec, (u64)HZ, &ticks) || ticks / 1000 > 0xffffffffULL)
		return -EINVAL;
	if (msec == 0)
		m->safe_mode_delay = 0;
	else {
		m->safe_mode_delay = (unsigned)(ticks / 1000);
		// A nonzero delay shorter than one tick is rounded up to one, so that it does not become
		// the zero stored for an explicit 0.
		if (m->safe_mode_delay == 0)
			m->safe_mode_delay = 1;
	}
	return (ssize_t)len;
}

static ssize_t new_dev_store(mddev_t *m, const char *buf, size_t len)
{
	unsigned long long major, minor;
	const size_t n = len && buf[len - 1] == '\n' ? len - 1 : len;
	// Parses "major:minor", so "8:16" leaves i on the colon after 8 and at n after 16. Text after
	// the minor number is refused.
	size_t i = 0;
	if (!parse_digits(buf, n, &i, &major) || i >= n || buf[i] != ':')
		return -EINVAL;
	i++;
	if (!parse_digits(buf, n, &i, &minor) || i != n)
		return -EINVAL;
	const dev_t dev = MKDEV((unsigned)major, (unsigned)minor);
	// MKDEV keeps only the bits a device number has room for. Taking the parts out again and
	// comparing them with the full parsed values shows whether any were lost.
	if (MAJOR(dev) != major || MINOR(dev) != minor)
		return -EOVERFLOW;
	if (md_own_device(m, dev))
		return -EINVAL;
	mdk_rdev_t *rdev;
	if (m->persistent) {
		rdev = md_import_device(dev, m->metadata_major, m->metadata_minor);
		// A further member is checked against the first one in the list. The IS_ERR test keeps an
		// error pointer out of md_load_super; the error itself is returned by the shared check
		// after both branches.
		if (!IS_ERR(rdev) && !list_empty(&m->members)) {
			mdk_rdev_t *rdev0 = list_entry(m->members.next, mdk_rdev_t, same_set);
			int err = md_load_super(rdev, rdev0, m->metadata_major, m->metadata_minor);
			// Only negative results refuse the device; a positive one is accepted like zero. Until
			// bind_rdev_to_array succeeds this function owns the imported device and has to export
			// it on every failure.
			if (err < 0) {
				export_rdev(rdev);
				return err;
			}
		}
	} else
		rdev = md_import_device(dev, -1, -1);
	if (IS_ERR(rdev))
		return PTR_ERR(rdev);
	int err = bind_rdev_to_array(rdev, m);
	if (err) {
		export_rdev(rdev);
		return err;
	}
	return (ssize_t)len;
}

static ssize_t reshape_position_show(mddev_t *m, char *page)
{
	if (m->reshape_position != MaxSector)
		return sprintf(page, "%llu\n", (unsigned long long)m->reshape_position);
	return sprintf(page, "none\n");
}

static ssize_t reshape_position_store(mddev_t *m, const char *buf, size_t len)
{
	unsigned long long pos;
	if (int err = parse_idle(m, buf, len, &pos))
		return err;
	// The array's present level, layout and chunk size are passed along with the position. Other
	// targets are written afterwards through the layout, chunk_size and raid_disks files, which
	// switch to the reshape fields once a position is recorded.
	md_set_reshape(m, pos, 0, m->level, m->layout, m->chunk_size);
	return (ssize_t)len;
}

static ssize_t sync_action_show(mddev_t *m, char *page) { return sprintf(page, "%s\n", md_sync_action_show(m)); }
static ssize_t sync_action_store(mddev_t *m, const char *buf, size_t len)
{
	int err = md_sync_action_store(m, buf, len);
	// The handler reports success as zero, but a write must return the length consumed, or the
	// caller would see nothing written and might try again.
	return err ? err : (ssize_t)len;
}

static ssize_t mismatch_show(mddev_t *m, char *page) { return sprintf(page, "%llu\n", m->mismatch_cnt); }
static ssize_t degraded_show(mddev_t *m, char *page) { return sprintf(page, "%d\n", m->degraded); }

static ssize_t sync_completed_show(mddev_t *m, char *page)
{
	if (!test_bit(MD_RECOVERY_RUNNING, &m->recovery_flags))
		return sprintf(page, "none\n");
	// A resync is measured against its own sector limit, other recovery against the member size,
	// which is kept in kilobytes and doubled to give sectors.
	const sector_t max = test_bit(MD_RECOVERY_SYNC, &m->recovery_flags) ? m->resync_max_sectors
									    : m->component_size << 1;
	// Sectors still in flight are not counted as done: a position of 1000 with 128 active reads as
	// 872.
	const sector_t done = m->resync_position - (sector_t)atomic_read(&m->recovery_active);
	return sprintf(page, "%lu / %lu\n", (unsigned long)done, (unsigned long)max);
}

// Chunk numbers or ranges "a-b" separated by white space; a malformed
// item refuses the whole write before any chunk is marked.
static ssize_t bitmap_set_bits_store(mddev_t *m, const char *buf, size_t len)
{
	// The first pass only parses and the second repeats the parse while marking. "3 10-12" marks 3
	// and then 10 to 12, while "3 12-10" marks nothing.
	for (int apply = 0; apply < 2; apply++) {
		const char *p = buf, *end = buf + len;
		while (p < end) {
			while (p < end && isspace(*p))
				p++;
			if (p == end)
				break;
			char *e;
			// Base 0 also accepts hexadecimal with 0x and octal with a leading 0. An end pointer
			// that has not moved means there was no number.
			const unsigned long first = simple_strtoul(p, &e, 0);
			unsigned long last = first;
			if (e == p)
				return -EINVAL;
			if (e < end && *e == '-') {
				const char *q = e + 1;
				last = simple_strtoul(q, &e, 0);
				if (e == q || last < first)
					return -EINVAL;
			}
			if (e < end && !isspace(*e))
				return -EINVAL;
			if (apply)
				bitmap_dirty_bits(m->bitmap, first, last);
			p = e;
		}
		// Without a bitmap the text is still checked, then accepted with no effect. Leaving here
		// keeps the second pass and the unplug from getting a null bitmap.
		if (!m->bitmap)
			return (ssize_t)len;
	}
	// One unplug after all the items covers every chunk marked by this write.
	bitmap_unplug(m->bitmap);
	return (ssize_t)len;
}

// A zero local value means the system-wide limit applies; the word in brackets tells which of the
// two is shown.
static ssize_t speed_show(char *page, int local, int system)
{
	return sprintf(page, "%d (%s)\n", local ? local : system, local ? "local" : "system");
}
static ssize_t speed_store(int *field, const char *buf, size_t len)
{
	unsigned long long v;
	// "system" stores the zero that speed_show reads as unset. A written number 0 is therefore
	// refused, and the accepted range is 1 to 0x7fffffff.
	if (cmd_match(buf, len, "system"))
		*field = 0;
	else if (parse_ull(buf, len, &v) && v >= 1 && v <= 0x7fffffff)
		*field = (int)v;
	else
		return -EINVAL;
	return (ssize_t)len;
}
static ssize_t speed_min_show(mddev_t *m, char *page) { return speed_show(page, m->sync_speed_min, sysctl_speed_limit_min); }
static ssize_t speed_max_show(mddev_t *m, char *page) { return speed_show(page, m->sync_speed_max, sysctl_speed_limit_max); }
static ssize_t speed_min_store(mddev_t *m, const char *buf, size_t len) { return speed_store(&m->sync_speed_min, buf, len); }
static ssize_t speed_max_store(mddev_t *m, const char *buf, size_t len) { return speed_store(&m->sync_speed_max, buf, len); }

static ssize_t sync_speed_show(mddev_t *m, char *page)
{
	// The unsigned difference stays correct when jiffies wraps. Less than a second counts as one,
	// which avoids a division by zero.
	unsigned long dt = (jiffies - m->resync_mark) / HZ;
	if (!dt)
		dt = 1;
	// Requests still in flight are taken off the sectors counted since the mark. Halving converts
	// sectors to kilobytes: 20480 sectors in 10 seconds read as 1024.
	const long db = (long)(m->current_mark_count - m->resync_mark_count) - atomic_read(&m->recovery_active);
	return sprintf(page, "%ld\n", db / (long)dt / 2);
}

// The suspended region [suspend_lo, suspend_hi) of sectors, where writes
// wait. It may shrink, or move up from its end after the writes in flight
// have drained.
static ssize_t suspend_lo_show(mddev_t *m, char *page)
{
	return sprintf(page, "%llu\n", (unsigned long long)m->suspend_lo);
}
static ssize_t suspend_lo_store(mddev_t *m, const char *buf, size_t len)
{
	unsigned long long v;
	if (!m->personality || !m->personality->quiesce)
		return -EINVAL;
	if (!parse_ull(buf, len, &v))
		return -EINVAL;
	// With the region [100, 200), 150 shrinks it and 200 or more empties it, while 100 or less is
	// refused because it would not move the start up.
	if (!(v >= m->suspend_hi || (v > m->suspend_lo && v < m->suspend_hi)))
		return -EINVAL;
	m->suspend_lo = v;
	m->personality->quiesce(m, 2);
	// A switch to read-only waits for the writes in flight only while no
	// range is suspended (md_drain_writes).
	wake_up(&m->superblock_wait);
	return (ssize_t)len;
}
static ssize_t suspend_hi_show(mddev_t *m, char *page)
{
	return sprintf(page, "%llu\n", (unsigned long long)m->suspend_hi);
}
static ssize_t suspend_hi_store(mddev_t *m, const char *buf, size_t len)
{
	unsigned long long v;
	if (!m->personality || !m->personality->quiesce)
		return -EINVAL;
	if (!parse_ull(buf, len, &v))
		return -EINVAL;
	// The end may grow past both bounds, or be set anywhere up to the start while the region is
	// already empty. With [100, 200), 300 is accepted and 150 refused; with both bounds at 200, 50
	// is accepted and the region stays empty.
	const bool grows = v > m->suspend_lo && v > m->suspend_hi;
	const bool none = v <= m->suspend_lo && m->suspend_lo >= m->suspend_hi;
	if (!grows && !none)
		return -EINVAL;
	// The new end is stored before the quiesce pair, so writes that arrive once the drain is over
	// already find the enlarged region.
	m->suspend_hi = v;
	m->personality->quiesce(m, 1);
	m->personality->quiesce(m, 0);
	wake_up(&m->superblock_wait);
	return (ssize_t)len;
}

// Builds the table entry for one file. A null show or store is answered with -EIO by the generic
// handlers, so the mode should offer only the directions that exist.
#define MD_ATTR(n, name, mode, show, store) static struct md_sysfs_entry md_##n = {{name, nullptr, mode}, show, store}
MD_ATTR(level, "level", 0644, level_show, level_store);
MD_ATTR(raid_disks, "raid_disks", 0644, raid_disks_show, raid_disks_store);
MD_ATTR(chunk_size, "chunk_size", 0644, chunk_size_show, chunk_size_store);
MD_ATTR(layout, "layout", 0644, layout_show, layout_store);
MD_ATTR(component_size, "component_size", 0644, component_size_show, component_size_store);
MD_ATTR(resync_start, "resync_start", 0644, resync_start_show, resync_start_store);
MD_ATTR(metadata, "metadata_version", 0644, metadata_show, metadata_store);
MD_ATTR(array_state, "array_state", 0644, array_state_show, array_state_store);
MD_ATTR(safe_delay, "safe_mode_delay", 0644, safe_delay_show, safe_delay_store);
MD_ATTR(new_dev, "new_dev", 0200, nullptr, new_dev_store);
MD_ATTR(reshape_position, "reshape_position", 0644, reshape_position_show, reshape_position_store);
MD_ATTR(sync_action, "sync_action", 0644, sync_action_show, sync_action_store);
MD_ATTR(mismatch_cnt, "mismatch_cnt", 0444, mismatch_show, nullptr);
MD_ATTR(degraded, "degraded", 0444, degraded_show, nullptr);
MD_ATTR(sync_completed, "sync_completed", 0444, sync_completed_show, nullptr);
MD_ATTR(bitmap_set_bits, "bitmap_set_bits", 0200, nullptr, bitmap_set_bits_store);
MD_ATTR(sync_speed_min, "sync_speed_min", 0644, speed_min_show, speed_min_store);
MD_ATTR(sync_speed_max, "sync_speed_max", 0644, speed_max_show, speed_max_store);
MD_ATTR(sync_speed, "sync_speed", 0444, sync_speed_show, nullptr);
MD_ATTR(suspend_lo, "suspend_lo", 0644, suspend_lo_show, suspend_lo_store);
MD_ATTR(suspend_hi, "suspend_hi", 0644, suspend_hi_show, suspend_hi_store);

// The list ends with a null pointer; it is attached through md_ktype and so appears together with
// the directory.
static struct attribute *md_default_attrs[] = {
	&md_level.attr,		 &md_raid_disks.attr,	 &md_chunk_size.attr, &md_layout.attr,
	&md_component_size.attr, &md_resync_start.attr,	 &md_metadata.attr,   &md_array_state.attr,
	&md_safe_delay.attr,	 &md_new_dev.attr,	 &md_reshape_position.attr, nullptr,
};

// Only an array whose personality keeps redundancy has a resync to drive
// and watch: these files come and go with such a personality's run.
static struct attribute *md_redundancy_attrs[] = {
	&md_sync_action.attr,	 &md_mismatch_cnt.attr, &md_sync_speed_min.attr, &md_sync_speed_max.attr,
	&md_sync_speed.attr,	 &md_sync_completed.attr, &md_suspend_lo.attr,   &md_suspend_hi.attr,
	&md_bitmap_set_bits.attr, &md_degraded.attr,	nullptr,
};
// The group has no name, so its files sit directly in the array's directory rather than in a
// subdirectory.
static const struct attribute_group md_redundancy_group = {nullptr, md_redundancy_attrs};

// Failure is only logged: the array keeps running without these files. A missing directory entry
// takes the same path, whereas removal below skips it silently.
void md_sysfs_add_redundancy(mddev_t *mddev)
{
	if (!mddev->kobj.sd || sysfs_create_group(&mddev->kobj, &md_redundancy_group))
		printk(KERN_WARNING "md: cannot register extra attributes for %s\n", md_name(mddev));
}

void md_sysfs_remove_redundancy(mddev_t *mddev)
{
	if (mddev->kobj.sd)
		sysfs_remove_group(&mddev->kobj, &md_redundancy_group);
}

static ssize_t md_attr_show(struct kobject *kobj, struct attribute *attr, char *page)
{
	auto *entry = container_of(attr, struct md_sysfs_entry, attr);
	mddev_t *m = container_of(kobj, mddev_t, kobj);
	if (!entry->show)
		return -EIO;
	// A failed lock is returned as the result of the read, and the handler does not run. The lock
	// is held until the text has been formatted.
	int err = mddev_lock(m);
	if (err)
		return err;
	ssize_t rv = entry->show(m, page);
	mddev_unlock(m);
	return rv;
}

static ssize_t md_attr_store(struct kobject *kobj, struct attribute *attr, const char *page, size_t length)
{
	auto *entry = container_of(attr, struct md_sysfs_entry, attr);
	mddev_t *m = container_of(kobj, mddev_t, kobj);
	if (!entry->store)
		return -EIO;
	// The capability is required in addition to the file mode, and it is checked before the lock
	// so that a refused caller never waits for the array.
	if (!capable(CAP_SYS_ADMIN))
		return -EACCES;
	int err = mddev_lock(m);
	if (err)
		return err;
	ssize_t rv = entry->store(m, page, length);
	mddev_unlock(m);
	return rv;
}

// The record lives as long as its disk, which this core never removes.
static void md_free(struct kobject *) {}

static const struct sysfs_ops md_sysfs_ops = {md_attr_show, md_attr_store};
static struct kobj_type md_ktype = {md_free, &md_sysfs_ops, md_default_attrs};

void md_sysfs_register(mddev_t *mddev)
{
	kobject_set_name(&mddev->kobj, "%s", "md");
	mddev->kobj.parent = &mddev->disk->kobj;
	// The type has to be in place before kobject_add, which uses it to create the default files. A
	// failed add is logged and otherwise ignored.
	mddev->kobj.ktype = &md_ktype;
	kobject_init(&mddev->kobj);
	if (kobject_add(&mddev->kobj))
		printk(KERN_WARNING "md: cannot register %s/md - name in use\n", mddev->disk->disk_name);
}

// ---- member directories ----

struct rdev_sysfs_entry {
	struct attribute attr;
	ssize_t (*show)(mdk_rdev_t *, char *);
	ssize_t (*store)(mdk_rdev_t *, const char *, size_t);
};

// Flags are joined with commas, as in "in_sync,write_mostly"; sep stays empty until the first word
// is out. "spare" means neither faulty nor in sync, and can follow write_mostly.
static ssize_t rdev_state_show(mdk_rdev_t *rdev, char *page)
{
	int len = 0;
	const char *sep = "";
	const bool faulty = test_bit(Faulty, &rdev->state_flags), in_sync = test_bit(In_sync, &rdev->state_flags);
	if (faulty) {
		len += sprintf(page + len, "%sfaulty", sep);
		sep = ",";
	}
	if (in_sync) {
		len += sprintf(page + len, "%sin_sync", sep);
		sep = ",";
	}
	if (test_bit(WriteMostly, &rdev->state_flags)) {
		len += sprintf(page + len, "%swrite_mostly", sep);
		sep = ",";
	}
	if (!faulty && !in_sync)
		len += sprintf(page + len, "%sspare", sep);
	return len + sprintf(page + len, "\n");
}

static ssize_t rdev_state_store(mdk_rdev_t *rdev, const char *buf, size_t len)
{
	// The owner is read before any removal, since it is still needed after the member has been
	// taken out of the array.
	mddev_t *mddev = rdev->mddev;
	// "faulty" needs a running array; otherwise it matches nothing further down and ends in
	// -EINVAL.
	if (cmd_match(buf, len, "faulty") && mddev && mddev->personality) {
		md_error(mddev, rdev);
		return (ssize_t)len;
	}
	if (cmd_match(buf, len, "remove")) {
		// A member that still holds a slot cannot be removed.
		if (rdev->raid_disk >= 0)
			return -EBUSY;
		// From here on rdev is not touched again; the superblock update and the event use only the
		// saved array.
		kick_rdev_from_array(rdev);
		if (mddev && mddev->personality)
			md_update_sb(mddev, 1);
		if (mddev)
			md_new_event(mddev);
		return (ssize_t)len;
	}
	if (cmd_match(buf, len, "writemostly")) {
		set_bit(WriteMostly, &rdev->state_flags);
		return (ssize_t)len;
	}
	if (cmd_match(buf, len, "-writemostly")) {
		clear_bit(WriteMostly, &rdev->state_flags);
		return (ssize_t)len;
	}
	return -EINVAL;
}

static ssize_t rdev_errors_show(mdk_rdev_t *rdev, char *page)
{
	return sprintf(page, "%d\n", atomic_read(&rdev->corrected_errors));
}
static ssize_t rdev_errors_store(mdk_rdev_t *rdev, const char *buf, size_t len)
{
	unsigned long long v;
	if (!parse_ull(buf, len, &v) || v > 0x7fffffff)
		return -EINVAL;
	atomic_set(&rdev->corrected_errors, (int)v);
	return (ssize_t)len;
}

static ssize_t rdev_slot_show(mdk_rdev_t *rdev, char *page)
{
	return rdev->raid_disk < 0 ? sprintf(page, "none\n") : sprintf(page, "%d\n", rdev->raid_disk);
}
static ssize_t rdev_slot_store(mdk_rdev_t *rdev, const char *buf, size_t len)
{
	unsigned long long v;
	int slot;
	if (len >= 4 && strncmp(buf, "none", 4) == 0)
		slot = -1;
	else if (parse_ull(buf, len, &v) && v < 0x7fffffff)
		slot = (int)v;
	else
		return -EINVAL;
	mddev_t *mddev = rdev->mddev;
	if (mddev && mddev->personality)
		return -EBUSY;
	// Slots count from zero, so an array of 4 disks accepts 0 to 3. A slot of -1 always passes.
	if (mddev && slot >= mddev->raid_disks)
		return -ENOSPC;
	rdev->raid_disk = slot;
	// All flags are dropped, including Faulty and WriteMostly. A member given a slot then starts
	// as in sync, one with "none" reads as a spare.
	rdev->state_flags = 0;
	if (slot >= 0)
		set_bit(In_sync, &rdev->state_flags);
	return (ssize_t)len;
}

static ssize_t rdev_offset_show(mdk_rdev_t *rdev, char *page)
{
	return sprintf(page, "%llu\n", (unsigned long long)rdev->data_offset);
}
// A number for a member of an array that is not running: 0, -EINVAL or
// -EBUSY.
static int idle_member_number(mdk_rdev_t *rdev, const char *buf, size_t len, unsigned long long *v)
{
	if (!parse_ull(buf, len, v))
		return -EINVAL;
	return rdev->mddev && rdev->mddev->personality ? -EBUSY : 0;
}

static ssize_t rdev_offset_store(mdk_rdev_t *rdev, const char *buf, size_t len)
{
	unsigned long long v;
	if (int err = idle_member_number(rdev, buf, len, &v))
		return err;
	rdev->data_offset = v;
	return (ssize_t)len;
}

static ssize_t rdev_size_show(mdk_rdev_t *rdev, char *page)
{
	return sprintf(page, "%llu\n", (unsigned long long)rdev->size);
}
static ssize_t rdev_size_store(mdk_rdev_t *rdev, const char *buf, size_t len)
{
	unsigned long long v;
	if (int err = idle_member_number(rdev, buf, len, &v))
		return err;
	mddev_t *mddev = rdev->mddev;
	rdev->size = v;
	// The array's size follows its smallest member: an unset size takes this value, and 1000 drops
	// to 800 when a member is set to 800. A larger member leaves it alone.
	if (mddev && (mddev->component_size == 0 || mddev->component_size > v))
		mddev->component_size = v;
	return (ssize_t)len;
}

// Every member file is readable and writable and has both functions, which is why the member
// handlers call them without a null test.
#define RDEV_ATTR(n, name, show, store) \
	static struct rdev_sysfs_entry rdev_##n = {{name, nullptr, 0644}, show, store}
RDEV_ATTR(state, "state", rdev_state_show, rdev_state_store);
RDEV_ATTR(errors, "errors", rdev_errors_show, rdev_errors_store);
RDEV_ATTR(slot, "slot", rdev_slot_show, rdev_slot_store);
RDEV_ATTR(offset, "offset", rdev_offset_show, rdev_offset_store);
RDEV_ATTR(size, "size", rdev_size_show, rdev_size_store);

static struct attribute *rdev_default_attrs[] = {
	&rdev_state.attr, &rdev_errors.attr, &rdev_slot.attr, &rdev_offset.attr, &rdev_size.attr, nullptr,
};

static ssize_t rdev_attr_show(struct kobject *kobj, struct attribute *attr, char *page)
{
	auto *entry = container_of(attr, struct rdev_sysfs_entry, attr);
	return entry->show(container_of(kobj, mdk_rdev_t, kobj), page);
}

// Changes go under the array's lock, as its ioctls do. A file opened
// while the member was in an array outlives its place there: the member
// may since have been removed and exported, and has nothing to change.
static ssize_t rdev_attr_store(struct kobject *kobj, struct attribute *attr, const char *page, size_t length)
{
	auto *entry = container_of(attr, struct rdev_sysfs_entry, attr);
	mdk_rdev_t *rdev = container_of(kobj, mdk_rdev_t, kobj);
	if (!capable(CAP_SYS_ADMIN))
		return -EACCES;
	mddev_t *mddev = rdev->mddev;
	if (!mddev)
		return -ENODEV;
	int err = mddev_lock(mddev);
	if (err)
		return err;
	// The owner is compared again under the lock, because the member may have been removed while
	// this write waited for it.
	const ssize_t rv = rdev->mddev == mddev ? entry->store(rdev, page, length) : -ENODEV;
	// The unlock goes through the saved pointer: a "remove" may have detached the member from the
	// array by now.
	mddev_unlock(mddev);
	return rv;
}

// Runs when the last reference to the member's kobject is dropped and frees the whole record, so
// an open file keeps the record alive after removal.
static void rdev_free(struct kobject *kobj) { kfree(container_of(kobj, mdk_rdev_t, kobj)); }

static const struct sysfs_ops rdev_sysfs_ops = {rdev_attr_show, rdev_attr_store};
static struct kobj_type rdev_ktype = {rdev_free, &rdev_sysfs_ops, rdev_default_attrs};

// Prepares the kobject without adding it to sysfs. After this the record is reference counted and
// has to be released by dropping the reference, which leads to rdev_free.
void md_rdev_kobject_init(mdk_rdev_t *rdev)
{
	rdev->kobj.ktype = &rdev_ktype;
	kobject_init(&rdev->kobj);
}
