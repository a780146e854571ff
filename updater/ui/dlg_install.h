// The please-wait dialog (template 132): one centred line, shown while a prepared update is moved
// into place. The line grows the dialog when it would not fit.
#pragma once

#include <string>

#include "updater/framework/dialog.h"

class CEMDlgInstall : public framework::CDialog {
 public:
  enum { IDD = 132 };

  // `message` is the line shown (text 44 in the dialog's language).
  explicit CEMDlgInstall(std::wstring message = std::wstring());
  // Takes effect when the dialog is created.
  void SetMessage(std::wstring message) { m_message = std::move(message); }

  // Shows the dialog normally and brings it to the foreground.
  void ShowAndActivate();

 protected:
  bool OnInitDialog() override;

 private:
  std::wstring m_message;
};
