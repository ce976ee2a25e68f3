#include "app/Form1.h"

#include "settings/SettingsFile.h"

TForm1::TForm1(TUserInterface& UI, TEventQueue& Queue, std::string SettingsFile)
    : FUI(UI), FQueue(Queue), FSettingsFile(std::move(SettingsFile)) {}

TForm1::~TForm1() = default;

void TForm1::FormCreate() {
  FCancelled = false;
  TMailSettings Settings;
  if (LoadSettings(FSettingsFile, Settings))
    ApplySettings(Settings);
  else
    ApplySettings(TMailSettings{});
}

void TForm1::FormClose() { FClosing = true; }

void TForm1::btnCancelClick() { FCancelled = true; }

void TForm1::Settings1Click() { FUI.ShowSettingsDialog(); }

void TForm1::ApplySettings(const TMailSettings& Settings) {
  FHost = Settings.Host;
  FUser = Settings.User;
  FPassword = Settings.Password;
  FFilterText = Settings.FilterText;
}

void TForm1::btnListTarvoClick() {}
void TForm1::btnListAllClick() {}
void TForm1::btnDeleteSelectedClick() {}
void TForm1::btnDisinfectClick() {}
void TForm1::LookupSocket1DnsLookupDone(TObject*, std::uint16_t) {}
