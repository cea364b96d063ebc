// The least of 802.1Q that receive offload needs to hand a tagged packet
// to its VLAN device: a group of VLAN devices by 12-bit id and the
// private record of a VLAN device with its ingress priority map. There
// is no VLAN driver; whoever registers VLAN devices fills the group.
#pragma once

#include <kavix/netdevice.h>
#include <kavix/types.h>

#define VLAN_HLEN 4
#define VLAN_VID_MASK 0xFFF
#define VLAN_GROUP_ARRAY_LEN 4096
// The ids in blocks, so a group with a few VLANs holds a few blocks.
#define VLAN_GROUP_ARRAY_SPLIT_PARTS 8
#define VLAN_GROUP_ARRAY_PART_LEN (VLAN_GROUP_ARRAY_LEN / VLAN_GROUP_ARRAY_SPLIT_PARTS)
static_assert(VLAN_GROUP_ARRAY_PART_LEN == 512);

struct vlan_group {
	struct net_device *real_dev; // the device the tagged frames arrive on
	struct net_device **vlan_devices_arrays[VLAN_GROUP_ARRAY_SPLIT_PARTS];
};

static inline struct net_device *vlan_group_get_device(const struct vlan_group *vg, u16 vlan_id)
{
	vlan_id &= VLAN_VID_MASK;
	struct net_device **array = vg->vlan_devices_arrays[vlan_id / VLAN_GROUP_ARRAY_PART_LEN];
	return array ? array[vlan_id % VLAN_GROUP_ARRAY_PART_LEN] : nullptr;
}

// The block of vlan_id must be in place (the registering side allocates it).
static inline void vlan_group_set_device(struct vlan_group *vg, u16 vlan_id, struct net_device *dev)
{
	vlan_id &= VLAN_VID_MASK;
	struct net_device **array = vg->vlan_devices_arrays[vlan_id / VLAN_GROUP_ARRAY_PART_LEN];
	if (array)
		array[vlan_id % VLAN_GROUP_ARRAY_PART_LEN] = dev;
}

// The private record of a device flagged IFF_802_1Q_VLAN.
struct vlan_dev_info {
	u32 ingress_priority_map[8]; // buffer priority by the tag's 3 priority bits
	u16 vlan_id;
	struct net_device *real_dev;
};

static inline struct vlan_dev_info *vlan_dev_of(const struct net_device *dev)
{
	return static_cast<struct vlan_dev_info *>(netdev_priv(dev));
}
