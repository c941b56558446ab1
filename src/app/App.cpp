#include "App.h"

#include "AppIcon.h"
#include "AppSettings.h"
#include "HidBackendStack.h"
#include "MainDialog.h"
#include "SimOptions.h"

#include <cstdio>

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
    // What serves the dialog: a recording replayed, the simulated machine, or
    // the hardware, whose transport Open Device chooses for the IDs typed in.
    HidBackendOptions backendOptions;
    backendOptions.ReplayFile = options.ReplayFile;
    if (options.Sim.Enabled)
        backendOptions.MakeBackend = SimulatedMachineMaker(options.Sim);
    backendOptions.Transport = options.Transport;
    backendOptions.RecordFile = options.RecordFile;
    backendOptions.ToolVersion = kProductVersion;
    CHidBackendStack backends;
    std::string error;
    if (!backends.Build(backendOptions, error)) {
        if (backends.FailedStep() == HidStackStep::Record)
            std::fprintf(stderr, "pellaro-update: cannot write %s: %s\n", options.RecordFile.c_str(),
                         error.c_str());
        else
            std::fprintf(stderr, "pellaro-update: %s\n", error.c_str());
        return 2;
    }
    Cred_ode_velmorDlg dlg(backends);
    dlg.SetSelection(options.Port, options.Serial);
    // The dialog is the main window: when it ends, the tool ends, even while
    // a worker's message box is still open.
    QObject::connect(&dlg, &QDialog::finished, this, &QCoreApplication::quit);
    dlg.show();
    exec();
    return 0;
}
