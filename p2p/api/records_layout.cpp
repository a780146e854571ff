// The records are a binary contract with the main client: hold every size and offset.
#include <cstddef>

#include "p2p/api/pontel.h"

// The assertion message names the record and the field, so a failing build shows which offset
// moved.
#define PONTEL_AT(record, field, offset) \
  static_assert(offsetof(record, field) == (offset), #record "." #field)

// The enumerations cross the boundary in 32-bit slots; their FORCE_32BIT members make them at
// least this wide.
static_assert(sizeof(int32_t) == 4 && sizeof(P2PE_NOTIFY_TYPE) == 4, "32-bit enumeration");
static_assert(sizeof(P2PE_SESSION_TYPE) == 4, "32-bit enumeration");

// 20-byte ip + 2-byte port + 2-byte reserved = 24.
static_assert(sizeof(P2PS_SERVERINFO) == 24, "P2PS_SERVERINFO");
PONTEL_AT(P2PS_SERVERINFO, ip, 0);
PONTEL_AT(P2PS_SERVERINFO, port, 20);

static_assert(sizeof(P2PS_STUN_NATTYPE) == 44, "P2PS_STUN_NATTYPE");
PONTEL_AT(P2PS_STUN_NATTYPE, natType, 0);
PONTEL_AT(P2PS_STUN_NATTYPE, localIp, 4);
PONTEL_AT(P2PS_STUN_NATTYPE, mappedIp, 24);

// From password at 474, 474 + 100 = 574. Two padding bytes align viaRelay to 576, and 576 + 4 =
// 580 holds kind. The record is then padded from 581 to 584, a multiple of 4.
static_assert(sizeof(P2PS_TM_CANDIDATE) == 584, "P2PS_TM_CANDIDATE");
PONTEL_AT(P2PS_TM_CANDIDATE, name, 0);
PONTEL_AT(P2PS_TM_CANDIDATE, ip, 100);
PONTEL_AT(P2PS_TM_CANDIDATE, port, 120);
PONTEL_AT(P2PS_TM_CANDIDATE, transport, 124);
PONTEL_AT(P2PS_TM_CANDIDATE, priority, 224);
PONTEL_AT(P2PS_TM_CANDIDATE, type, 274);
PONTEL_AT(P2PS_TM_CANDIDATE, userName, 374);
PONTEL_AT(P2PS_TM_CANDIDATE, password, 474);
PONTEL_AT(P2PS_TM_CANDIDATE, viaRelay, 576);
PONTEL_AT(P2PS_TM_CANDIDATE, kind, 580);

// These fields come before any pointer, so they sit at the same offsets in both builds and are
// checked unconditionally.
PONTEL_AT(P2PS_MEDIA_PACKET_RTP, padding, 0);
PONTEL_AT(P2PS_MEDIA_PACKET_RTP, extension, 1);
PONTEL_AT(P2PS_MEDIA_PACKET_RTP, csrcCount, 2);
PONTEL_AT(P2PS_MEDIA_PACKET_RTP, marker, 3);
PONTEL_AT(P2PS_MEDIA_PACKET_RTP, timestamp, 4);
PONTEL_AT(P2PS_MEDIA_PACKET_RTP, ssrc, 8);
// 12 + 15 × 4 = 72, where payloadType starts.
PONTEL_AT(P2PS_MEDIA_PACKET_RTP, csrc, 12);
PONTEL_AT(P2PS_MEDIA_PACKET_RTP, payloadType, 72);
PONTEL_AT(P2PS_MEDIA_PACKET_RTP, sequence, 74);
PONTEL_AT(P2PS_MEDIA_PACKET_RTP, payloadLength, 76);
PONTEL_AT(P2PS_MEDIA_PACKET_RTP, payload, 80);

PONTEL_AT(P2PS_FT_PACKET_RTP, header, 0);
PONTEL_AT(P2PS_FT_PACKET_RTP, type, 1);
PONTEL_AT(P2PS_FT_PACKET_RTP, sequence, 2);

PONTEL_AT(P2PS_FT_BODY_DATA, first, 0);
PONTEL_AT(P2PS_FT_BODY_DATA, second, 4);
PONTEL_AT(P2PS_FT_BODY_DATA, length, 8);
PONTEL_AT(P2PS_FT_BODY_LIST, count, 0);

#if defined(_WIN32) && !defined(_WIN64)
// The 32-bit layout the main client was built against.
static_assert(sizeof(void*) == 4, "32-bit build");
// 80 bytes of fields plus a 4-byte payload pointer.
static_assert(sizeof(P2PS_MEDIA_PACKET_RTP) == 84, "P2PS_MEDIA_PACKET_RTP");
static_assert(sizeof(P2PS_FT_PACKET_RTP) == 8, "P2PS_FT_PACKET_RTP");
PONTEL_AT(P2PS_FT_PACKET_RTP, body, 4);
static_assert(sizeof(P2PS_FT_BODY_DATA) == 16, "P2PS_FT_BODY_DATA");
PONTEL_AT(P2PS_FT_BODY_DATA, data, 12);
static_assert(sizeof(P2PS_FT_BODY_PAIR) == 16, "P2PS_FT_BODY_PAIR");
static_assert(sizeof(P2PS_FT_BODY_LIST) == 8, "P2PS_FT_BODY_LIST");
PONTEL_AT(P2PS_FT_BODY_LIST, entries, 4);
#elif UINTPTR_MAX > 0xFFFFFFFFu
// Native 64-bit: pointers widen and move to 8-byte boundaries (see pontel.h).
static_assert(sizeof(P2PS_MEDIA_PACKET_RTP) == 88, "P2PS_MEDIA_PACKET_RTP (64-bit)");
// 4 bytes of header, type and sequence, 4 bytes of padding, then the 8-byte body pointer.
static_assert(sizeof(P2PS_FT_PACKET_RTP) == 16, "P2PS_FT_PACKET_RTP (64-bit)");
PONTEL_AT(P2PS_FT_PACKET_RTP, body, 8);
// first, second and length take 12 bytes; 4 padding bytes put data at 16, and 16 + 8 = 24.
static_assert(sizeof(P2PS_FT_BODY_DATA) == 24, "P2PS_FT_BODY_DATA (64-bit)");
PONTEL_AT(P2PS_FT_BODY_DATA, data, 16);
// A 4-byte count and 4 bytes of padding, then the 8-byte entries pointer.
static_assert(sizeof(P2PS_FT_BODY_LIST) == 16, "P2PS_FT_BODY_LIST (64-bit)");
#endif
