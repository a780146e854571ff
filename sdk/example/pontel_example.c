/* A minimal Pontel caller, built against the SDK alone (see CMakeLists.txt here, or the
 * pkg-config and MinGW lines in the SDK's README). It sets the servers, opens and closes one
 * connection, and prints what the library answered. */
#include <stdio.h>
#include <string.h>

#include "pontel.h"

static void PONTEL_CALL OnNotify(int32_t result, P2PE_NOTIFY_TYPE type, void* payload,
                                 int32_t user) {
  (void)payload;
  printf("notification %d, result %d, user %d\n", (int)type, (int)result, (int)user);
}

int main(void) {
  P2PS_SERVERINFO stun;
  P2PS_SERVERINFO credential;
  P2PA_HANDLE connection = NULL;
  int32_t opened;
  int32_t closed;

  memset(&stun, 0, sizeof stun);
  memset(&credential, 0, sizeof credential);
  strcpy(stun.ip, "127.0.0.1");
  stun.port = 3478;
  strcpy(credential.ip, "127.0.0.1");
  credential.port = 5349;
  P2PA_SetServerInfo(&stun, &credential, NULL, NULL);

  opened = P2PA_OpenConnection(&connection, P2PE_SESSION_DEFAULT, 0, OnNotify, 7);
  closed = P2PA_CloseConnection(&connection);
  P2PA_TraversalRelease();
  printf("Pontel example: open %d, close %d\n", (int)opened, (int)closed);
  return opened == 0 && closed == 0 ? 0 : 1;
}
