// /proc/crypto: the registry, newest first, read under the registry
// semaphore.
#include "internal.h"
#include <kavix/seq_file.h>
#include <kavix/proc_fs.h>
#include <kavix/fs.h>
#include <kavix/init.h>

namespace {

// Prints the registered algorithms through the seq_file iterator, one paragraph each. A read runs
// c_start, then c_show and c_next in turn, then c_stop; the semaphore taken in c_start stays held
// until c_stop, so c_show follows pointers into the list under it. crypto_init_proc creates the
// entry, whose open routine binds these callbacks to the file.
void *c_start(struct seq_file *, loff_t *pos)
{
	down_read(&crypto_alg_sem);
	return seq_list_start(&crypto_alg_list, *pos);
}

void *c_next(struct seq_file *, void *p, loff_t *pos) { return seq_list_next(p, &crypto_alg_list, pos); }

// seq_file calls stop even when start returned null at the end of the list, so the lock and unlock
// stay paired.
void c_stop(struct seq_file *, void *) { up_read(&crypto_alg_sem); }

int c_show(struct seq_file *m, void *p)
{
	// p is the cra_list node that c_start or c_next returned.
	auto *alg = list_entry((struct list_head *)p, struct crypto_alg, cra_list);
	seq_printf(m, "name         : %s\n", alg->cra_name);
	seq_printf(m, "driver       : %s\n", alg->cra_driver_name);
	seq_printf(m, "module       : %s\n", alg->cra_module ? alg->cra_module->name : "kernel");
	seq_printf(m, "priority     : %d\n", alg->cra_priority);
	seq_printf(m, "refcnt       : %d\n", atomic_read(&alg->cra_refcnt));
	// The size fields belong to one type each, so they are read only under the case of that type.
	switch (alg->cra_flags & CRYPTO_ALG_TYPE_MASK) {
	case CRYPTO_ALG_TYPE_CIPHER:
		seq_printf(m, "type         : cipher\n");
		seq_printf(m, "blocksize    : %u\n", alg->cra_blocksize);
		seq_printf(m, "min keysize  : %u\n", alg->cra_cipher.cia_min_keysize);
		seq_printf(m, "max keysize  : %u\n", alg->cra_cipher.cia_max_keysize);
		break;
	case CRYPTO_ALG_TYPE_DIGEST:
		seq_printf(m, "type         : digest\n");
		seq_printf(m, "blocksize    : %u\n", alg->cra_blocksize);
		seq_printf(m, "digestsize   : %u\n", alg->cra_digest.dia_digestsize);
		break;
	case CRYPTO_ALG_TYPE_COMPRESS:
		seq_printf(m, "type         : compression\n");
		break;
	default:
		// Types without a case here describe themselves through their own show hook, if they have
		// one.
		if (alg->cra_type && alg->cra_type->show)
			alg->cra_type->show(m, alg);
		else
			seq_printf(m, "type         : unknown\n");
		break;
	}
	seq_putc(m, '\n');
	return 0;
}

const struct seq_operations crypto_seq_ops = {
	.start = c_start,
	.stop = c_stop,
	.next = c_next,
	.show = c_show,
};

int crypto_info_open(struct inode *, struct file *file) { return seq_open(file, &crypto_seq_ops); }

const struct file_operations proc_crypto_ops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = crypto_info_open,
	.release = seq_release,
};

} // namespace

KAPI void __init crypto_init_proc(void)
{
	// If the entry cannot be created, start-up simply goes on without it.
	if (struct proc_dir_entry *proc = create_proc_entry("crypto", 0, nullptr))
		proc->proc_fops = &proc_crypto_ops;
}

KAPI void crypto_exit_proc(void) { remove_proc_entry("crypto", nullptr); }
