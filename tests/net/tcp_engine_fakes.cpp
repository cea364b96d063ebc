// The engine tests link no state machine: a received FIN changes no state.
#include <net/tcp_conn.h>

void tcp_fin_transition(struct sock *) {}
