/*
 * Answers proxy log-on demands for one transfer. The first call puts the configured proxy user and
 * password on the connection handle. Each later call shows the system's credentials dialog for the
 * open request.
 */
#include "updater/net/proxy_logon.h"

#include <string>

#include "updater/store/config_store.h"

namespace {

void SetProxyCredential(HINTERNET connection, DWORD option, const std::wstring& text) {
  InternetSetOptionW(connection, option, const_cast<wchar_t*>(text.c_str()),
                     static_cast<DWORD>(text.size()));
}

}  // namespace

bool ProxyLogon::Answer(CW3Client& client) {
  if (!m_triedStored) {
    m_triedStored = true;
    // A missing or unreadable entry leaves the text empty: the proxy then asks again and the
    // user gets the dialog.
    std::wstring user, password;
    if (GetConfigString(user, kConfigProxyUser) != 0) user.clear();
    if (GetConfigString(password, kConfigProxyPassword) != 0) password.clear();
    HINTERNET connection = client.Connection();
    // Without a connection handle there is nothing to set, but the stored attempt still counts as
    // used, so the next 407 goes to the dialog.
    if (!connection) return false;
    SetProxyCredential(connection, INTERNET_OPTION_PROXY_USERNAME, user);
    SetProxyCredential(connection, INTERNET_OPTION_PROXY_PASSWORD, password);
    return true;
  }
  HINTERNET request = client.Request();
  if (!request) return false;
  DWORD answer = InternetErrorDlg(
      GetDesktopWindow(), request, ERROR_INTERNET_INCORRECT_PASSWORD,
      FLAGS_ERROR_UI_FLAGS_GENERATE_DATA | FLAGS_ERROR_UI_FLAGS_CHANGE_OPTIONS, nullptr);
  // Only the dialog's request to retry lets the caller send again; any other outcome ends the
  // transfer.
  return answer == ERROR_INTERNET_FORCE_RETRY;
}
