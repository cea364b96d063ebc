// Scripts: a file that starts with "#!" runs through the interpreter that
// line names, with the script's path and the rest of the line as its
// arguments. The interpreter itself may not be a script.
#include <kavix/binfmts.h>
#include <kavix/fs.h>
#include <kavix/string.h>
#include <kavix/errno.h>
#include <kavix/err.h>
#include <kavix/init.h>

static int load_script(struct linux_binprm *bprm, struct pt_regs *regs)
{
	if (bprm->buf[0] != '#' || bprm->buf[1] != '!' || bprm->sh_bang)
		return -ENOEXEC;
	bprm->sh_bang = 1;
	allow_write_access(bprm->file);
	fput(bprm->file);
	bprm->file = nullptr;

	bprm->buf[BINPRM_BUF_SIZE - 1] = '\0';
	char *cp = strchr(bprm->buf, '\n');
	if (!cp)
		cp = bprm->buf + BINPRM_BUF_SIZE - 1;
	*cp = '\0';
	while (cp > bprm->buf) {
		cp--;
		if (*cp == ' ' || *cp == '\t')
			*cp = '\0';
		else
			break;
	}
	for (cp = bprm->buf + 2; *cp == ' ' || *cp == '\t'; cp++)
		;
	if (*cp == '\0')
		return -ENOEXEC;
	char *i_name = cp;
	char *i_arg = nullptr;
	for (; *cp && *cp != ' ' && *cp != '\t'; cp++)
		;
	while (*cp == ' ' || *cp == '\t')
		*cp++ = '\0';
	if (*cp)
		i_arg = cp;
	char interp[BINPRM_BUF_SIZE];
	strcpy(interp, i_name);

	// The strings go in downward, so last first.
	int retval = remove_arg_zero(bprm);
	if (retval)
		return retval;
	retval = copy_strings_kernel(1, &bprm->interp, bprm);
	if (retval < 0)
		return retval;
	bprm->argc++;
	if (i_arg) {
		const char *a = i_arg;
		retval = copy_strings_kernel(1, &a, bprm);
		if (retval < 0)
			return retval;
		bprm->argc++;
	}
	const char *n = interp;
	retval = copy_strings_kernel(1, &n, bprm);
	if (retval)
		return retval;
	bprm->argc++;
	// The name stays valid while the exec runs: keep it with the record.
	bprm->interp = strcpy(bprm->interp_buf, interp);

	struct file *file = open_exec(bprm->interp);
	if (IS_ERR(file))
		return (int)PTR_ERR(file);
	bprm->file = file;
	retval = prepare_binprm(bprm);
	if (retval < 0)
		return retval;
	return search_binary_handler(bprm, regs);
}

static struct linux_binfmt script_format = {
	.lh = LIST_HEAD_INIT(script_format.lh),
	.module = nullptr,
	.load_binary = load_script,
	.load_shlib = nullptr,
	.core_dump = nullptr,
	.min_coredump = 0,
	.hasvdso = 0,
};

KAPI int __init init_script_binfmt(void) { return register_binfmt(&script_format); }

KAPI void exit_script_binfmt(void) { unregister_binfmt(&script_format); }
