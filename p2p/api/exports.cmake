# Every P2PA_ export once, as NAME@BYTES (BYTES: its argument bytes on 32-bit Windows, the
# __stdcall decoration). From this one list Pontel.def exports each under all three names the
# toolchains of a client may ask for ("P2PA_NAME@BYTES", "_P2PA_NAME@BYTES", "P2PA_NAME"), and
# pontel_exports_test binds each of them by GetProcAddress. A new export only adds its line here.
set(PONTEL_EXPORTS
  SetServerInfo@16
  SetServerIp@12
  TraversalStart@8
  TraversalRelease@0
  OpenConnection@20
  CloseConnection@4
  SetCalleeClientInfo@8
  StartLink@12
  StartGatherAddress@8
  StartLinkTest@12
  SetTMNegotiateResult@12
  ActiveChannel@8
  SendData@12
  SendMediaData@8
  SendFTData@8
)
