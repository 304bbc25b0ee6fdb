// The control interface of the MirlTS driver as the driver and its controller both see it:
// control codes and every record that crosses the device boundary. Fixed-width types only;
// sizes and offsets are pinned below so that a layout change cannot slip through.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

static_assert(std::endian::native == std::endian::little, "the wire records are little-endian and are read in place");

// ---------------------------------------------------------------------------------------------
// Names
// ---------------------------------------------------------------------------------------------

#define MIRLTS_DEVICE_NAME u"\\Device\\MirlTS"
#define MIRLTS_LINK_NAME u"\\??\\MirlTS"

// ---------------------------------------------------------------------------------------------
// Control codes: device type 0x22, METHOD_NEITHER, FILE_ANY_ACCESS
// ---------------------------------------------------------------------------------------------

#define MIRLTS_CTL_DEVICE_TYPE 0x22u
#define MIRLTS_CTL_METHOD_NEITHER 3u
#define MIRLTS_CTL_CODE(function) \
    ((uint32_t)((MIRLTS_CTL_DEVICE_TYPE << 16) | ((uint32_t)(function) << 2) | MIRLTS_CTL_METHOD_NEITHER))

#define GEN_FRAME_STATISTICS MIRLTS_CTL_CODE(0x0E)
#define GEN_TERVANE_RX_GET_CFG MIRLTS_CTL_CODE(0x30)
#define GEN_TERVANE_RX_SET_CFG MIRLTS_CTL_CODE(0x31)
#define GEN_TERVANE_RX_FLTS_DEL_ALL MIRLTS_CTL_CODE(0x34)
#define GEN_TERVANE_TX_THROTTLE_CFG MIRLTS_CTL_CODE(0x35)
#define GEN_TERVANE_TX_GET_CFG MIRLTS_CTL_CODE(0x40)
#define GEN_TERVANE_TX_SET_CFG MIRLTS_CTL_CODE(0x41)
#define GEN_TERVANE_RX_LIST_FILTER MIRLTS_CTL_CODE(0x61)
#define GEN_TERVANE_TX_PRIO_DEL_ALL MIRLTS_CTL_CODE(0x63)
#define GEN_TERVANE_TX_LOWQ_DEL_ALL MIRLTS_CTL_CODE(0x65)
#define GEN_TERVANE_STATIS_DEL_ALL MIRLTS_CTL_CODE(0x6B)
#define GEN_TERVANE_STATIS_QUERY_PID MIRLTS_CTL_CODE(0x6C)
#define GEN_TERVANE_STATIS_QUERY_NIC MIRLTS_CTL_CODE(0x6D)
#define GEN_TERVANE_GET_PROC_NAME MIRLTS_CTL_CODE(0x6E)
#define GEN_TERVANE_FLTS_SET MIRLTS_CTL_CODE(0x6F)

static_assert(GEN_FRAME_STATISTICS == 0x0022003Bu);
static_assert(GEN_TERVANE_RX_GET_CFG == 0x002200C3u);
static_assert(GEN_TERVANE_RX_SET_CFG == 0x002200C7u);
static_assert(GEN_TERVANE_RX_FLTS_DEL_ALL == 0x002200D3u);
static_assert(GEN_TERVANE_TX_THROTTLE_CFG == 0x002200D7u);
static_assert(GEN_TERVANE_TX_GET_CFG == 0x00220103u);
static_assert(GEN_TERVANE_TX_SET_CFG == 0x00220107u);
static_assert(GEN_TERVANE_RX_LIST_FILTER == 0x00220187u);
static_assert(GEN_TERVANE_TX_PRIO_DEL_ALL == 0x0022018Fu);
static_assert(GEN_TERVANE_TX_LOWQ_DEL_ALL == 0x00220197u);
static_assert(GEN_TERVANE_STATIS_DEL_ALL == 0x002201AFu);
static_assert(GEN_TERVANE_STATIS_QUERY_PID == 0x002201B3u);
static_assert(GEN_TERVANE_STATIS_QUERY_NIC == 0x002201B7u);
static_assert(GEN_TERVANE_GET_PROC_NAME == 0x002201BBu);
static_assert(GEN_TERVANE_FLTS_SET == 0x002201BFu);

// Process ids travel with their low 32 bits complemented (except inside a TRAFFIC_RULE).
inline constexpr uint64_t mirlts_mask_pid(uint64_t pid) { return pid ^ 0xFFFFFFFFull; }

// ---------------------------------------------------------------------------------------------
// TRAFFIC_RULE: the match rule of every rx, tx and statistics filter
// ---------------------------------------------------------------------------------------------

#define RULE_VALID 0x1u
#define RULE_HAS_PROTOCOL 0x2u
#define RULE_HAS_REMOTE_ADDR 0x4u
#define RULE_HAS_LOCAL_ADDR 0x8u
#define RULE_HAS_REMOTE_PORT 0x10u
#define RULE_HAS_LOCAL_PORT 0x20u
#define RULE_IP_FAMILY_SHIFT 6
#define RULE_IP_FAMILY_MASK 0xC0u
#define RULE_TRANSPORT_SHIFT 8
#define RULE_TRANSPORT_MASK 0x300u
#define RULE_COUNT_NIC 0x400u
#define RULE_TAG_PRIORITY 0x800u

#define RULE_IP_FAMILY_V4 1u   // any other value means IPv6
#define RULE_TRANSPORT_TCP 1u  // any other value means UDP

inline constexpr uint32_t rule_ip_family(uint32_t flags) {
    return (flags & RULE_IP_FAMILY_MASK) >> RULE_IP_FAMILY_SHIFT;
}
inline constexpr uint32_t rule_transport(uint32_t flags) {
    return (flags & RULE_TRANSPORT_MASK) >> RULE_TRANSPORT_SHIFT;
}

typedef struct _TRAFFIC_RULE {
    uint32_t flags;
    uint8_t remote_addr[16];  // network order; IPv4 in the first four bytes
    uint8_t local_addr[16];
    uint8_t remote_port[2];  // network order
    uint8_t local_port[2];
    uint32_t priority;  // outbound only: 0 low queue, 2/4/6 tagging
    uint8_t reserved[4];
    uint64_t process_id;  // statistics only, not masked
} TRAFFIC_RULE;

static_assert(sizeof(TRAFFIC_RULE) == 56);
static_assert(offsetof(TRAFFIC_RULE, flags) == 0);
static_assert(offsetof(TRAFFIC_RULE, remote_addr) == 4);
static_assert(offsetof(TRAFFIC_RULE, local_addr) == 20);
static_assert(offsetof(TRAFFIC_RULE, remote_port) == 36);
static_assert(offsetof(TRAFFIC_RULE, local_port) == 38);
static_assert(offsetof(TRAFFIC_RULE, priority) == 40);
static_assert(offsetof(TRAFFIC_RULE, reserved) == 44);
static_assert(offsetof(TRAFFIC_RULE, process_id) == 48);

// ---------------------------------------------------------------------------------------------
// GEN_TERVANE_FLTS_SET: the batch filter request
// ---------------------------------------------------------------------------------------------

#define MAX_ITEM_PER_QUERY 48u

#define FLT_KIND_RX 0x1u
#define FLT_KIND_TX_PRIO 0x2u
#define FLT_KIND_TX_LOWQ 0x4u
#define FLT_KIND_STATIS 0x8u

typedef struct _FLT_SET_DEL_IDS {
    uint64_t rx_id;
    uint64_t tx_prio_id;
    uint64_t tx_lowq_id;
    uint64_t statis_id;
    uint8_t unused[8];
} FLT_SET_DEL_IDS;

typedef struct _FLT_SET_ITEM {
    uint32_t add;  // non-zero: add, 0: delete
    uint8_t reserved0[4];
    uint32_t kinds;  // FLT_KIND_* bits
    uint8_t reserved1[4];
    union {
        TRAFFIC_RULE rule;    // add
        FLT_SET_DEL_IDS del;  // delete
    };
} FLT_SET_ITEM;

typedef struct _FLT_SET_IN {
    uint32_t item_count;
    uint8_t reserved[4];
    FLT_SET_ITEM items[MAX_ITEM_PER_QUERY];
} FLT_SET_IN;

// Each field is an address in the controller's space where the driver stores a new filter's id.
typedef struct _FLT_SET_RESULT {
    uint8_t reserved[8];
    uint64_t rx_id_addr;
    uint64_t tx_prio_id_addr;
    uint64_t tx_lowq_id_addr;
    uint64_t statis_id_addr;
} FLT_SET_RESULT;

typedef struct _FLT_SET_OUT {
    uint32_t count;
    uint8_t reserved[4];
    FLT_SET_RESULT results[MAX_ITEM_PER_QUERY];
} FLT_SET_OUT;

static_assert(sizeof(FLT_SET_DEL_IDS) == 40);
static_assert(sizeof(FLT_SET_ITEM) == 72);
static_assert(offsetof(FLT_SET_ITEM, add) == 0);
static_assert(offsetof(FLT_SET_ITEM, kinds) == 8);
static_assert(offsetof(FLT_SET_ITEM, rule) == 16);
static_assert(offsetof(FLT_SET_ITEM, del) + offsetof(FLT_SET_DEL_IDS, rx_id) == 16);
static_assert(offsetof(FLT_SET_ITEM, del) + offsetof(FLT_SET_DEL_IDS, tx_prio_id) == 24);
static_assert(offsetof(FLT_SET_ITEM, del) + offsetof(FLT_SET_DEL_IDS, tx_lowq_id) == 32);
static_assert(offsetof(FLT_SET_ITEM, del) + offsetof(FLT_SET_DEL_IDS, statis_id) == 40);
static_assert(sizeof(FLT_SET_IN) == 3464);
static_assert(offsetof(FLT_SET_IN, items) == 8);
static_assert(sizeof(FLT_SET_RESULT) == 40);
static_assert(offsetof(FLT_SET_RESULT, rx_id_addr) == 8);
static_assert(offsetof(FLT_SET_RESULT, tx_prio_id_addr) == 16);
static_assert(offsetof(FLT_SET_RESULT, tx_lowq_id_addr) == 24);
static_assert(offsetof(FLT_SET_RESULT, statis_id_addr) == 32);
static_assert(sizeof(FLT_SET_OUT) == 1928);
static_assert(offsetof(FLT_SET_OUT, results) == 8);

// ---------------------------------------------------------------------------------------------
// RX_SHAPING_CFG: 24 bytes, two bit-packed words. The driver keeps it byte for byte.
// ---------------------------------------------------------------------------------------------

typedef struct _RX_SHAPING_CFG {
    uint32_t word0;
    uint32_t word1;
    uint8_t span_units;  // units of 2 ms
    uint8_t reserved[3];
    uint32_t base_rate;
    uint32_t low_rate;
    uint32_t high_rate;
} RX_SHAPING_CFG;

static_assert(sizeof(RX_SHAPING_CFG) == 24);
static_assert(offsetof(RX_SHAPING_CFG, word0) == 0);
static_assert(offsetof(RX_SHAPING_CFG, word1) == 4);
static_assert(offsetof(RX_SHAPING_CFG, span_units) == 8);
static_assert(offsetof(RX_SHAPING_CFG, reserved) == 9);
static_assert(offsetof(RX_SHAPING_CFG, base_rate) == 12);
static_assert(offsetof(RX_SHAPING_CFG, low_rate) == 16);
static_assert(offsetof(RX_SHAPING_CFG, high_rate) == 20);

// A field of a packed word: its lowest bit and its width.
typedef struct _RX_CFG_FIELD {
    uint32_t shift;
    uint32_t width;
} RX_CFG_FIELD;

// Word 0
inline constexpr RX_CFG_FIELD RX_CFG_SLOT_CODE = {0, 3};
inline constexpr RX_CFG_FIELD RX_CFG_MASK_CODE = {3, 2};
inline constexpr RX_CFG_FIELD RX_CFG_PART_CODE = {5, 2};
inline constexpr RX_CFG_FIELD RX_CFG_OPTION_BITS = {7, 4};
inline constexpr RX_CFG_FIELD RX_CFG_RATE_SELECT = {11, 1};
inline constexpr RX_CFG_FIELD RX_CFG_HIGH_VOLUME = {12, 20};
// Word 1
inline constexpr RX_CFG_FIELD RX_CFG_LOW_VOLUME = {0, 24};
inline constexpr RX_CFG_FIELD RX_CFG_SLOT_COUNT = {24, 4};

inline constexpr uint32_t rx_cfg_field_mask(RX_CFG_FIELD f) {
    return f.width >= 32 ? 0xFFFFFFFFu : ((1u << f.width) - 1u);
}
inline constexpr uint32_t rx_cfg_get(uint32_t word, RX_CFG_FIELD f) { return (word >> f.shift) & rx_cfg_field_mask(f); }
inline constexpr uint32_t rx_cfg_set(uint32_t word, RX_CFG_FIELD f, uint32_t value) {
    uint32_t mask = rx_cfg_field_mask(f) << f.shift;
    return (word & ~mask) | ((value << f.shift) & mask);
}

// ---------------------------------------------------------------------------------------------
// TX_SHAPING_CFG and TX_THROTTLE_CFG
// ---------------------------------------------------------------------------------------------

typedef struct _TX_SHAPING_CFG {
    uint32_t value;  // stored and returned, never interpreted
} TX_SHAPING_CFG;

static_assert(sizeof(TX_SHAPING_CFG) == 4);

typedef struct _TX_THROTTLE_CFG {
    int64_t lowq_tx_interval;   // 100 ns
    uint64_t aux_interval;      // 100 ns
    uint64_t sample;            // 100 ns; 0 means 3 s
    uint64_t max;               // bytes per sample
    uint64_t min;               // bytes per sample
    uint64_t threshold_sample;  // 100 ns: metering window
    uint64_t threshold_max;     // bytes per metering window
    uint32_t step;              // divisor of the interval step
    uint32_t reserved;
} TX_THROTTLE_CFG;

static_assert(sizeof(TX_THROTTLE_CFG) == 64);
static_assert(offsetof(TX_THROTTLE_CFG, lowq_tx_interval) == 0);
static_assert(offsetof(TX_THROTTLE_CFG, aux_interval) == 8);
static_assert(offsetof(TX_THROTTLE_CFG, sample) == 16);
static_assert(offsetof(TX_THROTTLE_CFG, max) == 24);
static_assert(offsetof(TX_THROTTLE_CFG, min) == 32);
static_assert(offsetof(TX_THROTTLE_CFG, threshold_sample) == 40);
static_assert(offsetof(TX_THROTTLE_CFG, threshold_max) == 48);
static_assert(offsetof(TX_THROTTLE_CFG, step) == 56);
static_assert(offsetof(TX_THROTTLE_CFG, reserved) == 60);

// ---------------------------------------------------------------------------------------------
// Counters and listings
// ---------------------------------------------------------------------------------------------

typedef struct _FRAME_STATISTICS {
    uint64_t reserved[66];
    uint64_t highq_frames;
    uint64_t lowq_frames;
    uint64_t highq_bytes;
    uint64_t lowq_bytes;
} FRAME_STATISTICS;

static_assert(sizeof(FRAME_STATISTICS) == 560);
static_assert(offsetof(FRAME_STATISTICS, highq_frames) == 528);
static_assert(offsetof(FRAME_STATISTICS, lowq_frames) == 536);
static_assert(offsetof(FRAME_STATISTICS, highq_bytes) == 544);
static_assert(offsetof(FRAME_STATISTICS, lowq_bytes) == 552);

// One record per rx filter in GEN_TERVANE_RX_LIST_FILTER's answer.
#define RX_FILTER_INSTALLED 0x2u

typedef struct _RX_FILTER_RECORD {
    TRAFFIC_RULE rule;
    uint32_t installed;
    uint8_t reserved0[4];
    uint64_t rx_filter_id;
    uint8_t reserved1[16];
    uint8_t reserved2[16];
} RX_FILTER_RECORD;

static_assert(sizeof(RX_FILTER_RECORD) == 104);
static_assert(offsetof(RX_FILTER_RECORD, installed) == 56);
static_assert(offsetof(RX_FILTER_RECORD, rx_filter_id) == 64);
static_assert(offsetof(RX_FILTER_RECORD, reserved1) == 72);
static_assert(offsetof(RX_FILTER_RECORD, reserved2) == 88);

typedef struct _STATIS_PID_COUNTERS {
    uint64_t rx_bytes;
    uint64_t tx_bytes;
} STATIS_PID_COUNTERS;

static_assert(sizeof(STATIS_PID_COUNTERS) == 16);
static_assert(offsetof(STATIS_PID_COUNTERS, tx_bytes) == 8);

// GEN_TERVANE_STATIS_QUERY_PID input: the masked process id.
#define STATIS_QUERY_PID_IN_SIZE 8u
// GEN_TERVANE_STATIS_QUERY_NIC output: the adapter-wide inbound byte total.
#define STATIS_QUERY_NIC_OUT_SIZE 8u

// ---------------------------------------------------------------------------------------------
// GEN_TERVANE_GET_PROC_NAME
// ---------------------------------------------------------------------------------------------

typedef struct _PROC_NAME_QUERY {
    uint64_t masked_pid;
    uint64_t os_major;     // only 6 is served
    uint64_t os_minor;     // only 1 and 2 are served
    uint32_t layout_flag;  // non-zero selects the version's first name location
    uint8_t reserved[4];
} PROC_NAME_QUERY;

static_assert(sizeof(PROC_NAME_QUERY) == 32);
static_assert(offsetof(PROC_NAME_QUERY, masked_pid) == 0);
static_assert(offsetof(PROC_NAME_QUERY, os_major) == 8);
static_assert(offsetof(PROC_NAME_QUERY, os_minor) == 16);
static_assert(offsetof(PROC_NAME_QUERY, layout_flag) == 24);

// The answer: UTF-16LE text ending in a 16-bit zero, in an output of at least this many bytes.
#define PROC_NAME_OUT_SIZE 260u
// A process without a full image name is answered with its 15-byte short name, widened.
#define PROC_SHORT_NAME_LEN 15u
#define PROC_SHORT_NAME_OUT_SIZE ((PROC_SHORT_NAME_LEN + 1u) * 2u)

// ---------------------------------------------------------------------------------------------
// FLOW_RECORD: one flow event, 64 bytes, as a read returns it. Bytes 8 to 63 are laid out as the
// platform's owner-process table rows (TCP/UDP, IPv4/IPv6) so a controller can read them as such.
// Addresses and ports are in network byte order in memory; a port fills the first two bytes of its
// 32-bit field and the other two are 0. Every byte no field names is 0.
// ---------------------------------------------------------------------------------------------

#define FLOW_RECORD_DEL 0u
#define FLOW_RECORD_ADD 1u

#define FLOW_ROW_TCP_V4 1u
#define FLOW_ROW_UDP_V4 2u
#define FLOW_ROW_TCP_V6 3u
#define FLOW_ROW_UDP_V6 4u

#define FLOW_TCP_STATE_ESTAB 5u

typedef struct _FLOW_ROW_TCP4 {
    uint32_t state;
    uint32_t local_addr;
    uint32_t local_port;
    uint32_t remote_addr;
    uint32_t remote_port;
    uint32_t process_id;
    uint8_t reserved[32];
} FLOW_ROW_TCP4;

typedef struct _FLOW_ROW_UDP4 {
    uint32_t local_addr;
    uint32_t local_port;
    uint32_t process_id;
    uint8_t reserved[44];
} FLOW_ROW_UDP4;

typedef struct _FLOW_ROW_TCP6 {
    uint8_t local_addr[16];
    uint32_t local_scope_id;
    uint32_t local_port;
    uint8_t remote_addr[16];
    uint32_t remote_scope_id;
    uint32_t remote_port;
    uint32_t state;
    uint32_t process_id;
} FLOW_ROW_TCP6;

typedef struct _FLOW_ROW_UDP6 {
    uint8_t local_addr[16];
    uint32_t local_scope_id;
    uint32_t local_port;
    uint32_t process_id;
    uint8_t reserved[28];
} FLOW_ROW_UDP6;

typedef struct _FLOW_RECORD {
    uint32_t add_or_del;  // FLOW_RECORD_ADD while the flow exists, FLOW_RECORD_DEL once it ended
    uint32_t row_type;    // FLOW_ROW_*
    union {
        FLOW_ROW_TCP4 tcp4;
        FLOW_ROW_UDP4 udp4;
        FLOW_ROW_TCP6 tcp6;
        FLOW_ROW_UDP6 udp6;
    } row;
} FLOW_RECORD;

static_assert(sizeof(FLOW_ROW_TCP4) == 56 && sizeof(FLOW_ROW_UDP4) == 56);
static_assert(sizeof(FLOW_ROW_TCP6) == 56 && sizeof(FLOW_ROW_UDP6) == 56);
static_assert(sizeof(FLOW_RECORD) == 64);
static_assert(offsetof(FLOW_RECORD, add_or_del) == 0);
static_assert(offsetof(FLOW_RECORD, row_type) == 4);
static_assert(offsetof(FLOW_RECORD, row) == 8);
static_assert(offsetof(FLOW_RECORD, row.tcp4.state) == 8);
static_assert(offsetof(FLOW_RECORD, row.tcp4.local_addr) == 12);
static_assert(offsetof(FLOW_RECORD, row.tcp4.local_port) == 16);
static_assert(offsetof(FLOW_RECORD, row.tcp4.remote_addr) == 20);
static_assert(offsetof(FLOW_RECORD, row.tcp4.remote_port) == 24);
static_assert(offsetof(FLOW_RECORD, row.tcp4.process_id) == 28);
static_assert(offsetof(FLOW_RECORD, row.tcp4.reserved) == 32);
static_assert(offsetof(FLOW_RECORD, row.udp4.local_addr) == 8);
static_assert(offsetof(FLOW_RECORD, row.udp4.local_port) == 12);
static_assert(offsetof(FLOW_RECORD, row.udp4.process_id) == 16);
static_assert(offsetof(FLOW_RECORD, row.udp4.reserved) == 20);
static_assert(offsetof(FLOW_RECORD, row.tcp6.local_addr) == 8);
static_assert(offsetof(FLOW_RECORD, row.tcp6.local_scope_id) == 24);
static_assert(offsetof(FLOW_RECORD, row.tcp6.local_port) == 28);
static_assert(offsetof(FLOW_RECORD, row.tcp6.remote_addr) == 32);
static_assert(offsetof(FLOW_RECORD, row.tcp6.remote_scope_id) == 48);
static_assert(offsetof(FLOW_RECORD, row.tcp6.remote_port) == 52);
static_assert(offsetof(FLOW_RECORD, row.tcp6.state) == 56);
static_assert(offsetof(FLOW_RECORD, row.tcp6.process_id) == 60);
static_assert(offsetof(FLOW_RECORD, row.udp6.local_addr) == 8);
static_assert(offsetof(FLOW_RECORD, row.udp6.local_scope_id) == 24);
static_assert(offsetof(FLOW_RECORD, row.udp6.local_port) == 28);
static_assert(offsetof(FLOW_RECORD, row.udp6.process_id) == 32);
static_assert(offsetof(FLOW_RECORD, row.udp6.reserved) == 36);

// The read reply: a 32-bit record count, then the records from offset 4 (not 8-byte aligned),
// oldest event first. A read needs room for a full reply.
#define MAX_FLOW_RECORDS_PER_READ 48u
#define FLOW_READ_COUNT_SIZE 4u
#define FLOW_READ_MIN_LENGTH (FLOW_READ_COUNT_SIZE + MAX_FLOW_RECORDS_PER_READ * (uint32_t)sizeof(FLOW_RECORD))
static_assert(FLOW_READ_MIN_LENGTH == 3076);
