/* Pontel: the peer-to-peer connection library's whole outside interface.
 *
 * Calling convention and names (kept for every P2PA_ export):
 *   - Windows (32-bit): every export and both notification callbacks use __stdcall
 *     (PONTEL_CALL). Each function is exported under its stdcall-decorated name,
 *     "P2PA_<Name>@<argument bytes>" (e.g. "P2PA_SetServerInfo@16"; PONTEL_EXPORT_NAME gives it),
 *     and, because toolchains decorate __stdcall differently, also as "_P2PA_<Name>@<bytes>" and
 *     as the plain "P2PA_<Name>". The list is p2p/api/exports.cmake.
 *   - Native (Linux, libpontel.so): the platform's only C convention; the exports are the plain
 *     C names, and nothing else in the library is visible.
 *
 * Records cross the boundary byte by byte. The offsets in the tables below are the 32-bit Windows
 * layout, which static assertions in the library hold. In the native 64-bit build every pointer
 * field widens to 8 bytes and moves to an 8-byte boundary, so the records holding pointers grow:
 * P2PS_MEDIA_PACKET_RTP is 88 bytes (payload pointer at 80) and P2PS_FT_PACKET_RTP is 16 bytes
 * (body pointer at 8); the file-transfer body records grow likewise. Records without pointers
 * are identical in both builds.
 *
 * "Boolean" arguments and results are 32-bit integers (P2PA_BOOL): 0 false, non-zero true.
 */
#ifndef PONTEL_PONTEL_H
#define PONTEL_PONTEL_H

#include <stdint.h>

#ifdef _WIN32
#define PONTEL_CALL __stdcall
#else
#define PONTEL_CALL
#endif

#if defined(_WIN32) && !defined(_WIN64)
/* The name under which GetProcAddress finds an export: PONTEL_EXPORT_NAME(SetServerInfo, 16). */
#define PONTEL_EXPORT_NAME(name, bytes) "P2PA_" #name "@" #bytes
#else
#define PONTEL_EXPORT_NAME(name, bytes) "P2PA_" #name
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t P2PA_BOOL;

/* Notification types. The payload of each:
 *   0 P2PE_NOTIFY_NATTYPE   result 0: P2PS_STUN_NATTYPE*, discovery finished;
 *                           result 2: same record, not updated: the credential exchange failed.
 *   1 P2PE_NOTIFY_LINK      P2PS_TM_CANDIDATE*; result 0 succeeded, 1 failed.
 *   2 P2PE_NOTIFY_GATHER    result 0: P2PS_TM_CANDIDATE*; results 1 and 2: the integer 2 or 3.
 *   3 P2PE_NOTIFY_NOPATH    null.
 *   4 P2PE_NOTIFY_CHANNEL_LOST  the integer 1.
 *   5 P2PE_NOTIFY_MEDIA     P2PS_MEDIA_PACKET_RTP*.
 *   6 P2PE_NOTIFY_FT        P2PS_FT_PACKET_RTP*.
 * Payloads belong to the library and are valid only during the callback. */
typedef enum P2PE_NOTIFY_TYPE {
  P2PE_NOTIFY_NATTYPE = 0,
  P2PE_NOTIFY_LINK = 1,
  P2PE_NOTIFY_GATHER = 2,
  P2PE_NOTIFY_NOPATH = 3,
  P2PE_NOTIFY_CHANNEL_LOST = 4,
  P2PE_NOTIFY_MEDIA = 5,
  P2PE_NOTIFY_FT = 6,
  P2PE_NOTIFY_FORCE_32BIT = 0x7FFFFFFF
} P2PE_NOTIFY_TYPE;

/* Session types: only P2PE_SESSION_NO_RELAY (2) behaves differently (no relay server). */
typedef enum P2PE_SESSION_TYPE {
  P2PE_SESSION_DEFAULT = 0,
  P2PE_SESSION_DIRECT = 1,
  P2PE_SESSION_NO_RELAY = 2,
  P2PE_SESSION_FORCE_32BIT = 0x7FFFFFFF
} P2PE_SESSION_TYPE;

/* Library-wide and per-connection notification callback. Several library threads may call it at
 * the same time; it must be reentrant. */
typedef void(PONTEL_CALL* P2PA_NOTIFY_CALLBACK)(int32_t result, P2PE_NOTIFY_TYPE type,
                                                void* payload, int32_t user);

/* A server: +0 dotted IPv4 text (20, NUL-terminated), +20 port (host order), +22 padding.
 * 24 bytes. */
typedef struct P2PS_SERVERINFO {
  char ip[20];
  uint16_t port;
  uint16_t reserved;
} P2PS_SERVERINFO;

/* NAT types in natType: 0 unknown, 1 open, 2 port-restricted cone, 3 full cone, 4 symmetric,
 * 5 symmetric UDP firewall, 6 restricted cone. 44 bytes: +0 natType, +4 localIp, +24 mappedIp. */
typedef struct P2PS_STUN_NATTYPE {
  int32_t natType;
  char localIp[20];
  char mappedIp[20];
} P2PS_STUN_NATTYPE;

/* A transport candidate, 584 bytes. Texts are NUL-terminated and zero-padded.
 * +0 name, +100 ip, +120 port (low 16 bits used), +124 transport, +224 priority (decimal text,
 * compared as text), +274 type, +374 userName, +474 password (40 lowercase hex digits each),
 * +574 padding, +576 viaRelay, +580 kind (1 raw UDP, 2 ICE-style, 3 TCP), +581 padding. */
typedef struct P2PS_TM_CANDIDATE {
  char name[100];
  char ip[20];
  uint32_t port;
  char transport[100];
  char priority[50];
  char type[100];
  char userName[100];
  char password[100];
  int32_t viaRelay;
  uint8_t kind;
} P2PS_TM_CANDIDATE;

/* An RTP packet in host form, 84 bytes (88 natively). +0 padding, +1 extension, +2 csrcCount
 * (0..15), +3 marker, +4 timestamp, +8 ssrc, +12 csrc[15], +72 payloadType (0..127), +73 padding,
 * +74 sequence, +76 payloadLength, +80 payload. */
typedef struct P2PS_MEDIA_PACKET_RTP {
  uint8_t padding;
  uint8_t extension;
  uint8_t csrcCount;
  uint8_t marker;
  uint32_t timestamp;
  uint32_t ssrc;
  uint32_t csrc[15];
  uint8_t payloadType;
  uint8_t reserved;
  uint16_t sequence;
  int32_t payloadLength;
  uint8_t* payload;
} P2PS_MEDIA_PACKET_RTP;

/* File-transfer packet types. */
enum {
  P2P_FT_TYPE_DATA = 1,  /* body P2PS_FT_BODY_DATA */
  P2P_FT_TYPE_PAIR = 20, /* body P2PS_FT_BODY_PAIR */
  P2P_FT_TYPE_LIST = 21  /* body P2PS_FT_BODY_LIST */
};

/* A file-transfer packet in host form, 8 bytes (16 natively): +0 unused on send, +1 type,
 * +2 sequence, +4 body (the record of the type, or null). */
typedef struct P2PS_FT_PACKET_RTP {
  uint8_t header;
  uint8_t type;
  uint16_t sequence;
  void* body;
} P2PS_FT_PACKET_RTP;

/* Type 1 body, 16 bytes: two 16-bit numbers in 32-bit slots, the data length, the data. */
typedef struct P2PS_FT_BODY_DATA {
  uint32_t first;
  uint32_t second;
  int32_t length;
  uint8_t* data;
} P2PS_FT_BODY_DATA;

/* Type 20 body, 16 bytes: two 16-bit numbers; the last two slots are unused. */
typedef struct P2PS_FT_BODY_PAIR {
  uint32_t first;
  uint32_t second;
  int32_t unused1;
  void* unused2;
} P2PS_FT_BODY_PAIR;

/* Type 21 body, 8 bytes: count entries, each a 16-bit value in a 32-bit slot. */
typedef struct P2PS_FT_BODY_LIST {
  int32_t count;
  uint32_t* entries;
} P2PS_FT_BODY_LIST;

/* Each non-null record replaces the stored server of its role. localIp, when non-null and
 * non-empty, is stored only when it is a dotted IPv4 address (each part 0..255). */
void PONTEL_CALL P2PA_SetServerInfo(const P2PS_SERVERINFO* stun, const P2PS_SERVERINFO* credential,
                                    const P2PS_SERVERINFO* relay, const char* localIp);

/* Each non-null text replaces the address of its role (at most 19 characters); ports stay. */
void PONTEL_CALL P2PA_SetServerIp(const char* stunIp, const char* credentialIp,
                                  const char* relayIp);

/* Starts NAT-type discovery; the result arrives as notification 0 on `callback`. False when the
 * STUN or credential server is not set, the local address cannot be found or the socket cannot
 * be opened. */
P2PA_BOOL PONTEL_CALL P2PA_TraversalStart(P2PA_NOTIFY_CALLBACK callback, int32_t user);

/* Stops discovery; no notification 0 is delivered afterwards. */
void PONTEL_CALL P2PA_TraversalRelease(void);

#ifdef __cplusplus
}
#endif

#endif /* PONTEL_PONTEL_H */
