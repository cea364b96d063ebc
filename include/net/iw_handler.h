// Wireless extensions as drivers meet them: the handler table a wireless
// device carries, the descriptors by which the framework checks and copies
// each request's data, the spy records, and the framework's entry points
// (net/wireless/wext.cpp).
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/wireless.h>

struct net_device;
struct net;
struct attribute_group;

struct iw_request_info {
	u16 cmd;
	u16 flags;
};

typedef int (*iw_handler)(struct net_device *dev, struct iw_request_info *info, union iwreq_data *wrqu, char *extra);

struct iw_handler_def {
	u16 num_standard;
	u16 num_private;
	u16 num_private_args;
	const iw_handler *standard; // index: command - 0x8B00
	const iw_handler *private_; // index: command - 0x8BE0
	const struct iw_priv_args *private_args;
	struct iw_statistics *(*get_wireless_stats)(struct net_device *dev);
};

// Header types of the descriptors.
#define IW_HEADER_TYPE_NULL 0
#define IW_HEADER_TYPE_CHAR 2
#define IW_HEADER_TYPE_UINT 4
#define IW_HEADER_TYPE_FREQ 5
#define IW_HEADER_TYPE_ADDR 6
#define IW_HEADER_TYPE_POINT 8
#define IW_HEADER_TYPE_PARAM 9
#define IW_HEADER_TYPE_QUAL 10

// Descriptor flags.
#define IW_DESCR_FLAG_DUMP 0x0001
#define IW_DESCR_FLAG_EVENT 0x0002
#define IW_DESCR_FLAG_RESTRICT 0x0004
#define IW_DESCR_FLAG_NOMAX 0x0008

struct iw_ioctl_description {
	u8 header_type;
	u8 token_type;
	u16 token_size;
	u16 min_tokens;
	u16 max_tokens;
	u32 flags;
};

struct iw_spy_data {
	int spy_number; // written last, after the addresses
	u8 spy_address[IW_MAX_SPY][6];
	struct iw_quality spy_stat[IW_MAX_SPY];
	struct iw_quality spy_thr_low;
	struct iw_quality spy_thr_high;
	u8 spy_thr_under[IW_MAX_SPY];
};

struct iw_public_data {
	struct iw_spy_data *spy_data;
};

KAPI int wext_handle_ioctl(struct net *net, struct ifreq *ifr, unsigned int cmd, void *arg);
KAPI int wext_proc_init(struct net *net);
KAPI void wext_proc_exit(struct net *net);
KAPI void wireless_send_event(struct net_device *dev, unsigned int cmd, union iwreq_data *wrqu, char *extra);
KAPI int iw_handler_set_spy(struct net_device *dev, struct iw_request_info *info, union iwreq_data *wrqu,
			    char *extra);
KAPI int iw_handler_get_spy(struct net_device *dev, struct iw_request_info *info, union iwreq_data *wrqu,
			    char *extra);
KAPI int iw_handler_set_thrspy(struct net_device *dev, struct iw_request_info *info, union iwreq_data *wrqu,
			       char *extra);
KAPI int iw_handler_get_thrspy(struct net_device *dev, struct iw_request_info *info, union iwreq_data *wrqu,
			       char *extra);
KAPI void wireless_spy_update(struct net_device *dev, unsigned char *address, struct iw_quality *wstats);

// The sysfs group of a device with wireless statistics.
KAPI struct attribute_group wireless_group;
