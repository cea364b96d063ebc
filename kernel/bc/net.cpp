// Scaffolding: the beancounters' socket accounting belongs to the containers'
// own issue. Until it lands every socket and buffer charge is granted: a
// sock records (and references) its creator's beancounter, and buffers,
// reservations and waits count nothing, so no socket call is ever refused
// or made to wait for beancounter room.
#include <kavix/beancounter.h>
#include <kavix/skbuff.h>
#include <net/sock.h>

KAPI unsigned long skb_charge_fullsize(struct sk_buff *skb) { return skb->truesize; }

KAPI int ub_sock_charge(struct sock *sk, int, int)
{
	sk->sk_ub_charge.ub = get_beancounter(get_exec_ub());
	INIT_LIST_HEAD(&sk->sk_ub_charge.ub_sock_list);
	return 0;
}

KAPI int ub_other_sock_charge(struct sock *sk) { return ub_sock_charge(sk, sk->sk_family, sk->sk_type); }

KAPI void ub_sock_uncharge(struct sock *sk)
{
	put_beancounter(sk->sk_ub_charge.ub);
	sk->sk_ub_charge.ub = nullptr;
}

KAPI void ub_skb_set_charge(struct sk_buff *, struct sock *, unsigned long, int) {}

KAPI void ub_skb_uncharge(struct sk_buff *) {}

KAPI int ub_sockrcvbuf_charge(struct sock *, struct sk_buff *) { return 0; }

KAPI int ub_sock_getwres_other(struct sock *, unsigned long) { return 0; }

KAPI int ub_sock_makewres_other(struct sock *, unsigned long) { return 0; }

KAPI void ub_sock_retwres_other(struct sock *, unsigned long, unsigned long) {}

KAPI int ub_sock_snd_queue_add(struct sock *, int, unsigned long) { return 0; }

KAPI void ub_sock_sndqueuedel(struct sock *) {}

KAPI long ub_sock_wait_for_space(struct sock *, long timeo, unsigned long) { return timeo; }
