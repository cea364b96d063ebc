// The crypto manager: asked for an algorithm nobody registered, it parses
// the name as a template expression ("hmac(sha1)") into template
// attributes and has a "cryptomgr" kernel thread build and register the
// instance while the requester waits on the larval.
#include "internal.h"
#include <kavix/kthread.h>
#include <kavix/ctype.h>
#include <kavix/sprintf.h>
#include <kavix/string.h>
#include <kavix/gfp.h>
#include <kavix/mm.h>
#include <kavix/sched.h>
#include <kavix/signal.h>
#include <kavix/init.h>
#include <kavix/err.h>
#include <kavix/errno.h>

namespace {

int cryptomgr_probe(void *data)
{
	auto *param = (struct cryptomgr_param *)data;
	int err = -ENOENT;
	struct crypto_template *tmpl = crypto_lookup_template(param->tmpl_name);
	if (tmpl) {
		do {
			struct crypto_instance *inst = tmpl->alloc(param->tb);
			if (IS_ERR(inst)) {
				err = (int)PTR_ERR(inst);
			} else if ((err = crypto_register_instance(tmpl, inst))) {
				tmpl->free(inst);
			}
		} while (err == -EAGAIN && !signal_pending(current));
		crypto_tmpl_put(tmpl);
	}
	// Waiters are woken in any case: an instance whose name is not the
	// one asked for (or none at all) leaves them with nothing to wait for.
	crypto_larval_error(param->larval, param->otype, param->omask);
	free_page((unsigned long)param);
	return 0;
}

bool name_char(char c) { return isalnum(c) || c == '-' || c == '_'; }

} // namespace

KAPI bool cryptomgr_parse(const char *name, struct cryptomgr_param *param)
{
	const char *p = name;
	while (name_char(*p))
		p++;
	size_t len = (size_t)(p - name);
	if (!len || *p != '(')
		return false;
	memcpy(param->tmpl_name, name, len);
	int i = 0;
	for (;;) {
		bool notnum = false;
		name = ++p;
		for (; name_char(*p); p++)
			notnum |= !isdigit(*p);
		if (*p == '(') {
			int recursion = 0;
			for (;;) {
				if (!*++p)
					return false;
				if (*p == '(')
					recursion++;
				else if (*p == ')' && !recursion--)
					break;
			}
			notnum = true;
			p++;
		}
		len = (size_t)(p - name);
		if (!len)
			return false;
		if (notnum) {
			param->attrs[i].alg.attr.rta_len = sizeof(param->attrs[i].alg);
			param->attrs[i].alg.attr.rta_type = CRYPTOA_ALG;
			memcpy(param->attrs[i].alg.data.name, name, len);
		} else {
			param->attrs[i].nu32.attr.rta_len = sizeof(param->attrs[i].nu32);
			param->attrs[i].nu32.attr.rta_type = CRYPTOA_U32;
			param->attrs[i].nu32.data.num = (u32)simple_strtol(name, nullptr, 0);
		}
		param->tb[i + 1] = &param->attrs[i].attr;
		i++;
		if (i >= CRYPTO_MAX_ATTRS)
			return false;
		if (*p == ')')
			break;
		if (*p != ',')
			return false;
	}
	// Nothing may follow the closing parenthesis.
	if (p[1])
		return false;
	param->tb[i + 1] = nullptr;
	param->type.attr.rta_len = sizeof(param->type);
	param->type.attr.rta_type = CRYPTOA_TYPE;
	param->tb[0] = &param->type.attr;
	return true;
}

namespace {

int cryptomgr_schedule_probe(struct crypto_larval *larval)
{
	auto *param = (struct cryptomgr_param *)get_zeroed_page(GFP_KERNEL);
	if (!param)
		return NOTIFY_OK;
	// Names are bounded by their record, so every copy in the parse fits.
	if (!cryptomgr_parse(larval->alg.cra_name, param))
		goto err_free_param;
	param->type.data.type = larval->alg.cra_flags;
	param->type.data.mask = larval->mask;
	param->otype = larval->alg.cra_flags;
	param->omask = larval->mask;
	memcpy(param->larval, larval->alg.cra_name, CRYPTO_MAX_ALG_NAME);
	if (IS_ERR(kthread_run(cryptomgr_probe, param, "cryptomgr")))
		goto err_free_param;
	return NOTIFY_STOP;

err_free_param:
	free_page((unsigned long)param);
	return NOTIFY_OK;
}

int cryptomgr_notify(struct notifier_block *, unsigned long msg, void *data)
{
	if (msg == CRYPTO_MSG_ALG_REQUEST)
		return cryptomgr_schedule_probe((struct crypto_larval *)data);
	return NOTIFY_DONE;
}

struct notifier_block cryptomgr_notifier = {
	.notifier_call = cryptomgr_notify,
};

} // namespace

KAPI int __init cryptomgr_init(void) { return crypto_register_notifier(&cryptomgr_notifier); }
device_initcall(cryptomgr_init);

KAPI void cryptomgr_exit(void) { (void)crypto_unregister_notifier(&cryptomgr_notifier); }
