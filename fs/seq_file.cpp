// Sequential files: an owner's start/next/stop/show iterator turned into
// read and lseek over any user buffer size. Output that does not fit marks
// the buffer overflowed (count == size); the reader then retries the
// record in a buffer twice as large.
#include <kavix/seq_file.h>
#include <kavix/fs.h>
#include <kavix/dcache.h>
#include <kavix/slab.h>
#include <kavix/string.h>
#include <kavix/sprintf.h>
#include <kavix/errno.h>
#include <kavix/err.h>
#include <asm/uaccess.h>
#include <asm/page.h>

// Turns an iterator over records into a byte stream. seq_open puts a zeroed seq_file into
// private_data, reusing one already there; seq_read has show fill m->buf, copies from it and keeps
// any rest, described by from and count, for the next read. The index field names the record the
// buffered rest ends in, or the next one to show when nothing is left. The output helpers append
// at count and signal a full buffer with count == size, which makes the reader grow it. m->lock
// covers reads and seeks.
KAPI int seq_open(struct file *file, const struct seq_operations *op)
{
	struct seq_file *p = (struct seq_file *)file->private_data;
	if (!p) {
		p = (struct seq_file *)kmalloc(sizeof(*p), GFP_KERNEL_UBC);
		if (!p)
			return -ENOMEM;
		file->private_data = p;
	}
	memset(p, 0, sizeof(*p));
	mutex_init(&p->lock);
	p->op = op;
	// Positions are record numbers: no positional reads or writes.
	file->f_version = 0;
	file->f_mode &= ~FMODE_PREAD;
	return 0;
}

// Finds the record that holds a byte offset by showing all records from the first and counting.
// With 10-byte records, offset 25 stops in record 2 with from = 5 and count = 5; offset 20 falls
// on a boundary and leaves index = 2 with an empty buffer.
static int traverse(struct seq_file *m, loff_t offset)
{
	loff_t pos = 0, index;
	int error = 0;
	void *p;
	m->version = 0;
	index = 0;
	m->count = m->from = 0;
	if (!offset) {
		m->index = index;
		return 0;
	}
	if (!m->buf) {
		m->buf = (char *)kmalloc(m->size = PAGE_SIZE, GFP_KERNEL_UBC);
		if (!m->buf)
			return -ENOMEM;
	}
	p = m->op->start(m, &index);
	while (p) {
		error = PTR_ERR(p);
		if (IS_ERR(p))
			break;
		error = m->op->show(m, p);
		if (error)
			break;
		if (m->count == m->size)
			goto Eoverflow;
		if (pos + (loff_t)m->count > offset) {
			m->from = offset - pos;
			m->count -= m->from;
			m->index = index;
			break;
		}
		pos += m->count;
		m->count = 0;
		if (pos == offset) {
			index++;
			m->index = index;
			break;
		}
		p = m->op->next(m, p, &index);
	}
	if (!p)
		m->index = index; // past the last record: reads find nothing
	m->op->stop(m, p);
	return error;
Eoverflow:
	m->op->stop(m, p);
	// The output is regenerated, so the old text need not be kept. -EAGAIN tells seq_lseek to
	// start over from record 0 with the doubled buffer.
	kfree(m->buf);
	m->buf = (char *)kmalloc(m->size <<= 1, GFP_KERNEL_UBC);
	return !m->buf ? -ENOMEM : -EAGAIN;
}

KAPI ssize_t seq_read(struct file *file, char *buf, size_t size, loff_t *ppos)
{
	struct seq_file *m = (struct seq_file *)file->private_data;
	size_t copied = 0;
	loff_t pos;
	size_t n;
	void *p;
	int err = 0;

	mutex_lock(&m->lock);
	m->version = file->f_version;
	if (!m->buf) {
		m->buf = (char *)kmalloc(m->size = PAGE_SIZE, GFP_KERNEL_UBC);
		if (!m->buf)
			goto Enomem;
	}
	// First the rest of an earlier read. Only when it is used up does index move on to the next
	// record.
	if (m->count) {
		n = m->count < size ? m->count : size;
		err = copy_to_user(buf, m->buf + m->from, n) ? -EFAULT : 0;
		if (err)
			goto Efault;
		m->count -= n;
		m->from += n;
		size -= n;
		buf += n;
		copied += n;
		if (!m->count)
			m->index++;
		if (!size)
			goto Done;
	}
	// At least one record.
	pos = m->index;
	p = m->op->start(m, &pos);
	while (1) {
		err = PTR_ERR(p);
		if (!p || IS_ERR(p))
			break;
		err = m->op->show(m, p);
		if (err)
			break;
		if (m->count < m->size)
			goto Fill;
		// The iteration is stopped before the allocation and begun again from m->index, because
		// show has to produce the whole record anew.
		m->op->stop(m, p);
		kfree(m->buf);
		m->buf = (char *)kmalloc(m->size <<= 1, GFP_KERNEL_UBC);
		if (!m->buf)
			goto Enomem;
		m->count = 0;
		m->version = 0;
		pos = m->index;
		p = m->op->start(m, &pos);
	}
	m->op->stop(m, p);
	m->count = 0;
	goto Done;
Fill:
	// More records are added while the user has room, but the buffer is not grown for them.
	while (m->count < size) {
		size_t offs = m->count;
		loff_t next = pos;
		p = m->op->next(m, p, &next);
		if (!p || IS_ERR(p)) {
			err = PTR_ERR(p);
			break;
		}
		err = m->op->show(m, p);
		if (err || m->count == m->size) {
			// The half-written record is cut off and pos is not advanced, so a later read shows it
			// from its start.
			m->count = offs;
			break;
		}
		pos = next;
	}
	m->op->stop(m, p);
	n = m->count < size ? m->count : size;
	err = copy_to_user(buf, m->buf, n) ? -EFAULT : 0;
	if (err)
		goto Efault;
	copied += n;
	m->count -= n;
	// If two 30-byte records are buffered and 40 bytes are wanted, from = 40, count = 20 and index
	// stays at record 1; the next read delivers those 20 bytes.
	if (m->count)
		m->from = n;
	else
		pos++;
	m->index = pos;
Done:
	// An error is returned only if no byte was delivered; otherwise the caller gets the short
	// count.
	if (!copied)
		copied = err;
	else
		*ppos += copied;
	file->f_version = m->version;
	mutex_unlock(&m->lock);
	return copied;
Enomem:
	err = -ENOMEM;
	goto Done;
Efault:
	err = -EFAULT;
	goto Done;
}

KAPI loff_t seq_lseek(struct file *file, loff_t offset, int origin)
{
	struct seq_file *m = (struct seq_file *)file->private_data;
	long long retval = -EINVAL;
	mutex_lock(&m->lock);
	m->version = file->f_version;
	switch (origin) {
	case 1:
		offset += file->f_pos;
		[[fallthrough]];
	case 0:
		if (offset < 0)
			break;
		retval = offset;
		if (offset != file->f_pos) {
			while ((retval = traverse(m, offset)) == -EAGAIN)
				;
			if (retval) {
				// A failed walk leaves the state somewhere in between, so file and buffer go back
				// to the start together.
				file->f_pos = 0;
				m->version = 0;
				m->index = 0;
				m->count = 0;
			} else {
				retval = file->f_pos = offset;
			}
		}
	}
	file->f_version = m->version;
	mutex_unlock(&m->lock);
	return retval;
}

KAPI int seq_release(struct inode *, struct file *file)
{
	struct seq_file *m = (struct seq_file *)file->private_data;
	kfree(m->buf);
	kfree(m);
	return 0;
}

KAPI int seq_escape(struct seq_file *m, const char *s, const char *esc)
{
	char *end = m->buf + m->size;
	char *p;
	char c;
	for (p = m->buf + m->count; (c = *s) != '\0' && p < end; s++) {
		if (!strchr(esc, c)) {
			*p++ = c;
			continue;
		}
		// An escape takes four bytes, a backslash and three octal digits: a space, octal 040,
		// becomes \040.
		if (p + 3 < end) {
			*p++ = '\\';
			*p++ = '0' + ((c & 0300) >> 6);
			*p++ = '0' + ((c & 070) >> 3);
			*p++ = '0' + (c & 07);
			continue;
		}
		m->count = m->size;
		return -1;
	}
	m->count = p - m->buf;
	// The loop also ends when the buffer is full; text left over then marks the overflow.
	if (*s) {
		m->count = m->size;
		return -1;
	}
	return 0;
}

KAPI int seq_printf(struct seq_file *m, const char *f, ...)
{
	if (m->count < m->size) {
		va_list args;
		va_start(args, f);
		int len = vsnprintf(m->buf + m->count, m->size - m->count, f, args);
		va_end(args);
		// vsnprintf returns the length the full text needs, so a cut-off result is detected here
		// and count does not take it in.
		if (m->count + len < m->size) {
			m->count += len;
			return 0;
		}
	}
	m->count = m->size;
	return -1;
}

KAPI int seq_path(struct seq_file *m, struct vfsmount *mnt, struct dentry *dentry, const char *esc)
{
	if (m->count < m->size) {
		char *s = m->buf + m->count;
		// d_path builds the name at the far end of the free space, and the loop below moves it
		// down to s.
		char *p = d_path(dentry, mnt, s, m->size - m->count);
		if (!IS_ERR(p)) {
			// Escaped copy-down; it must stay four bytes behind the
			// unread rest of the path.
			while (s <= p) {
				char c = *p++;
				if (!c) {
					p = m->buf + m->count;
					m->count = s - m->buf;
					return s - p;
				} else if (!strchr(esc, c)) {
					*s++ = c;
				} else if (s + 4 > p) {
					break;
				} else {
					*s++ = '\\';
					*s++ = '0' + ((c & 0300) >> 6);
					*s++ = '0' + ((c & 070) >> 3);
					*s++ = '0' + (c & 07);
				}
			}
		} else if (PTR_ERR(p) != -ENAMETOOLONG) {
			return 0; // not reachable from the reader's root: no path
		}
	}
	m->count = m->size;
	return -1;
}

// Exactly one record: the token stands for position 0, and any later position is the end.
static void *single_start(struct seq_file *, loff_t *pos) { return *pos ? nullptr : SEQ_START_TOKEN; }
static void *single_next(struct seq_file *, void *, loff_t *pos)
{
	++*pos;
	return nullptr;
}
static void single_stop(struct seq_file *, void *) {}

// The operations table is allocated per open file, so it must be closed with single_release, which
// frees it.
KAPI int single_open(struct file *file, int (*show)(struct seq_file *, void *), void *data)
{
	struct seq_operations *op = (struct seq_operations *)kmalloc(sizeof(*op), GFP_KERNEL_UBC);
	if (!op)
		return -ENOMEM;
	op->start = single_start;
	op->next = single_next;
	op->stop = single_stop;
	op->show = show;
	int res = seq_open(file, op);
	if (!res)
		((struct seq_file *)file->private_data)->private_ = data;
	else
		kfree(op);
	return res;
}

KAPI int single_release(struct inode *inode, struct file *file)
{
	// Fetched first, because seq_release frees the seq_file that holds the pointer.
	const struct seq_operations *op = ((struct seq_file *)file->private_data)->op;
	int res = seq_release(inode, file);
	kfree(op);
	return res;
}

KAPI int seq_release_private(struct inode *inode, struct file *file)
{
	struct seq_file *seq = (struct seq_file *)file->private_data;
	kfree(seq->private_);
	seq->private_ = nullptr;
	return seq_release(inode, file);
}

KAPI void *__seq_open_private(struct file *f, const struct seq_operations *ops, int psize)
{
	void *priv = kzalloc(psize, GFP_KERNEL_UBC);
	if (!priv)
		return nullptr;
	// private_ is set only after this call, since seq_open clears the whole seq_file.
	if (seq_open(f, ops)) {
		kfree(priv);
		return nullptr;
	}
	((struct seq_file *)f->private_data)->private_ = priv;
	return priv;
}

KAPI int seq_open_private(struct file *filp, const struct seq_operations *ops, int psize)
{
	return __seq_open_private(filp, ops, psize) ? 0 : -ENOMEM;
}

KAPI int seq_putc(struct seq_file *m, char c)
{
	if (m->count < m->size) {
		// Filling the last byte makes count == size, so even a character that fitted counts as
		// overflow and the record is shown again.
		m->buf[m->count++] = c;
		return 0;
	}
	return -1;
}

KAPI int seq_puts(struct seq_file *m, const char *s)
{
	size_t len = strlen(s);
	// An exact fit is refused as well, since count == size is the overflow mark.
	if (m->count + len < m->size) {
		memcpy(m->buf + m->count, s, len);
		m->count += len;
		return 0;
	}
	m->count = m->size;
	return -1;
}

KAPI struct list_head *seq_list_start(struct list_head *head, loff_t pos)
{
	struct list_head *lh;
	list_for_each(lh, head)
		if (pos-- == 0)
			return lh;
	return nullptr;
}

KAPI struct list_head *seq_list_start_head(struct list_head *head, loff_t pos)
{
	// Position 0 is the head itself, which leaves room for a heading line; position 3 is then the
	// third entry.
	if (!pos)
		return head;
	return seq_list_start(head, pos - 1);
}

KAPI struct list_head *seq_list_next(void *v, struct list_head *head, loff_t *ppos)
{
	struct list_head *lh = ((struct list_head *)v)->next;
	// The position advances even at the end of the list, so a later start from it finds nothing.
	++*ppos;
	return lh == head ? nullptr : lh;
}
