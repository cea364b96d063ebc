// Walking the nodes and zones: one node, its zones in index order.
#include <kavix/mmzone.h>

KAPI struct pglist_data *first_online_pgdat(void) { return NODE_DATA(0); }

KAPI struct pglist_data *next_online_pgdat(struct pglist_data *pgdat)
{
	(void)pgdat;
	return nullptr;
}

KAPI struct zone *next_zone(struct zone *zone)
{
	struct pglist_data *pgdat = zone->zone_pgdat;
	if (zone < pgdat->node_zones + MAX_NR_ZONES - 1)
		return zone + 1;
	pgdat = next_online_pgdat(pgdat);
	return pgdat ? pgdat->node_zones : nullptr;
}
