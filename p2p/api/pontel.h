/* Pontel: the peer-to-peer connection library's whole outside interface.
 *
 * Calling convention and names (kept for every P2PA_ export):
 *   - Windows (32-bit): every export and both notification callbacks use __stdcall
 *     (PONTEL_CALL). A callback written __cdecl works as well (cast it to P2PA_NOTIFY_CALLBACK):
 *     the library restores its stack pointer after every callback, whichever convention the
 *     callback followed. Each function is exported under its stdcall-decorated name,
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
 * the same time; it must be reentrant. It may call any export, including
 * P2PA_CloseConnection of its own connection and P2PA_TraversalRelease. */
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

/* Stops discovery; no notification 0 is delivered afterwards. On another thread than the
 * discovery's, it returns only once a notification 0 in progress has returned.
 * Windows: a FreeLibrary of Pontel.dll without this call while discovery runs returns at once;
 * the library stays loaded until its discovery has ended (and delivered notification 0). */
void PONTEL_CALL P2PA_TraversalRelease(void);

/* A connection: one attempt to reach one peer. Opaque to the caller. */
typedef struct P2PA_CONNECTION_OBJECT* P2PA_HANDLE;

/* Creates a connection with its six local candidates and writes it to *handle. Returns 0
 * (1 when handle is null or the object cannot be made). Notifications 1 to 6 of the connection
 * arrive on `callback` with `user`. allowOwnRelay false keeps the connection off its own relay
 * allocation. */
int32_t PONTEL_CALL P2PA_OpenConnection(P2PA_HANDLE* handle, P2PE_SESSION_TYPE type,
                                        P2PA_BOOL allowOwnRelay, P2PA_NOTIFY_CALLBACK callback,
                                        int32_t user);

/* Stops every thread of the connection, closes its sockets and frees it; *handle becomes null.
 * 0, or 1 for a null handle. A fence for the connection's callbacks:
 *   - called on a thread that is not one of the connection's own, it returns only once no
 *     callback of the connection is running, and none starts afterwards;
 *   - called from inside the connection's own callback, it returns only once the connection's
 *     callbacks on its other threads have returned, and none starts afterwards: once that
 *     callback returns, no thread of the connection calls the caller again.
 * Either way it waits for the caller's code as long as that takes, and never stops a thread
 * inside it; so a callback must not wait for a thread that is closing its connection. */
int32_t PONTEL_CALL P2PA_CloseConnection(P2PA_HANDLE* handle);

/* Stores the peer's NAT record (zeroes when null). 0, or 1 for a null handle. */
int32_t PONTEL_CALL P2PA_SetCalleeClientInfo(P2PA_HANDLE handle, const P2PS_STUN_NATTYPE* peer);

/* mode 0: opens the connection's UDP socket on the local address and the first free port from
 * 34101, starts receiving, fills the "raw-udp" and "rtp-ice-udp" candidates, copies
 * "rtp-ice-udp" to `out` (may be null); 0, or -1 when the socket cannot be opened. Called again
 * once the socket is open (from any thread, also from inside a callback), it keeps socket,
 * receive thread and candidates and copies the same "rtp-ice-udp" candidate; 0.
 * mode 1: fills the "tcp" candidate, copies it to `out`, opens nothing and returns -1.
 * Other modes: -1. A null handle: 1.
 * A received datagram longer than 32768 bytes is dropped whole. */
int32_t PONTEL_CALL P2PA_StartLink(P2PA_HANDLE handle, int32_t mode, P2PS_TM_CANDIDATE* out);

/* Gathers the server-reflexive candidate (relay false) or allocates a relayed one (relay true);
 * results arrive as notification 2. 0 started, 1 null handle, 2 relay asked for but the own relay
 * is not allowed, 3 relay asked for in a session of type 2. */
int32_t PONTEL_CALL P2PA_StartGatherAddress(P2PA_HANDLE handle, P2PA_BOOL relay);

/* Tests the path to one of the peer's candidates; notification 1 (or 3 for a test-only test).
 * 0 started, 1 null handle, -1 null candidate, 2 not better than the active channel,
 * 3 unusable candidate. */
int32_t PONTEL_CALL P2PA_StartLinkTest(P2PA_HANDLE handle, const P2PS_TM_CANDIDATE* peer,
                                       P2PA_BOOL testOnly);

/* The caller's negotiation outcome for `candidate`: 1 rejects the matching local candidate,
 * 2 declares the channel active and starts the keep-alive, 3 tries the next fallback; other
 * values do nothing. Results 1 and 3 may deliver notification 3 before returning. 0, or 1 for a
 * null handle. */
int32_t PONTEL_CALL P2PA_SetTMNegotiateResult(P2PA_HANDLE handle,
                                              const P2PS_TM_CANDIDATE* candidate, int32_t result);

/* The path through a relay: the side that owns the allocation (allowOwnRelay true) gathers its
 * "rtp-ice-relay" candidate (notification 2) and hands it to the peer; the peer, opened with
 * allowOwnRelay false, calls P2PA_StartLinkTest with it, which connects through that relay and
 * yields the peer's "rtp-ice-traversal" candidate (notification 2, via-relay flag 1) as the relay
 * sees it. The owner calls P2PA_StartLinkTest with that candidate, which makes it the
 * allocation's destination; the peer's link test through the relay then succeeds
 * (notification 1 with the relay candidate). Both sides then pass the relay candidate to
 * P2PA_ActiveChannel: the peer sends to the relayed address, the owner to its own allocation,
 * which the relay forwards to the peer. */

/* Makes the peer's candidate the active channel and starts the keep-alive. 0 taken, 1 null
 * handle, 2 kept out as not better (the channel is active all the same), -1 null candidate,
 * 3 relay candidate in a session of type 2. */
int32_t PONTEL_CALL P2PA_ActiveChannel(P2PA_HANDLE handle, const P2PS_TM_CANDIDATE* candidate);

/* A channel is the candidate taken by P2PA_ActiveChannel or a succeeded link test; the active flag
 * alone (P2PA_SetTMNegotiateResult 2 before any link test succeeded) names none.
 * Each send below refuses, with 2 and without sending, when there is no channel or when the
 * packet cannot be one UDP datagram (more than 65507 bytes once encoded). */

/* One datagram of `length` bytes, unchanged, to the active channel. 0 whether or not it went
 * out; 1 for a null handle; 2 no channel, a negative length or one over 65507, or null data. */
int32_t PONTEL_CALL P2PA_SendData(P2PA_HANDLE handle, const void* data, int32_t length);

/* One RTP datagram to the active channel. 0 sent (or tried), 1 null handle, 2 null packet, null
 * payload or zero payload length, no channel, or too long. */
int32_t PONTEL_CALL P2PA_SendMediaData(P2PA_HANDLE handle, const P2PS_MEDIA_PACKET_RTP* packet);

/* One file-transfer datagram to the active channel. 0 sent (or tried), 1 null handle, 2 null
 * packet, a type 1, 20 or 21 packet without body, any other type, no channel, or too long. */
int32_t PONTEL_CALL P2PA_SendFTData(P2PA_HANDLE handle, const P2PS_FT_PACKET_RTP* packet);

#ifdef __cplusplus
}
#endif

#endif /* PONTEL_PONTEL_H */
