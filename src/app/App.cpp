#include "App.h"

#include "AppIcon.h"
#include "AppSettings.h"
#include "HidRecording.h"
#include "MainDialog.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

Cred_ode_App::Cred_ode_App(int& argc, char** argv) : QApplication(argc, argv)
{
    setOrganizationName(QString::fromLatin1(kCompanyKey));
    setApplicationName(QString::fromLatin1(kApplicationName));
    setApplicationVersion(QString::fromLatin1(kProductVersion));
    // No display name: Qt would append it to every window title on X11
    // ("Error — Pellaro Update Tool"), and the captions are the windows' own.
    setDesktopFileName(QStringLiteral("pellaro-update"));
    setWindowIcon(CreateAppIcon());
}

int Cred_ode_App::InitInstance(const AppOptions& options)
{
    std::string error;
    CHidReplayBackend replay;
    if (!options.ReplayFile.empty()) {
        if (!replay.Load(options.ReplayFile, error)) {
            std::fprintf(stderr, "pellaro-update: %s\n", error.c_str());
            return 2;
        }
        SetHidBackend(&replay);
    } else if (options.Sim.Enabled) {
        if (!InstallSimulatedMachine(options.Sim, error)) {
            std::fprintf(stderr, "pellaro-update: %s\n", error.c_str());
            return 2;
        }
    }
    CHidRecordingBackend recording(*GetHidBackend(),
                                   options.Sim.Enabled ? "simulated" : options.ReplayFile.empty() ? "hidraw" : "replay",
                                   kProductVersion);
    if (!options.RecordFile.empty()) {
        if (!recording.Open(options.RecordFile)) {
            std::fprintf(stderr, "pellaro-update: cannot write %s: %s\n", options.RecordFile.c_str(),
                         std::strerror(errno));
            return 2;
        }
        SetHidBackend(&recording);
    }
    Cred_ode_velmorDlg dlg;
    dlg.SetSelection(options.Port, options.Serial);
    if (!options.Sim.Enabled && options.ReplayFile.empty())
        dlg.SetTransport(options.Transport, options.RecordFile.empty() ? nullptr : &recording);
    // The dialog is the main window: when it ends, the tool ends, even while
    // a worker's message box is still open.
    QObject::connect(&dlg, &QDialog::finished, this, &QCoreApplication::quit);
    dlg.show();
    exec();
    SetHidBackend(nullptr);
    return 0;
}
