// The main dialog on the offscreen platform, driven against a simulated
// device, with file choosers and message boxes replaced by recorders.
#pragma once

#include "App.h"
#include "AppSettings.h"
#include "Diagnostics.h"
#include "FlashChips.h"
#include "HidSimBackend.h"
#include "MainDialog.h"
#include "SimDevice.h"
#include "SimOtherInterface.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QSettings>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

// One message box as the dialog asked for it, kept so tests can check its text, caption, icon,
// ownership and details.
struct ShownMessage
{
    QString Text;
    QString Caption;
    MessageIcon Icon;
    bool Owned;   // modal to the dialog; false: a box without owner
    QString Details;
};

// Stands in for the dialog's file choosers and message boxes. Choosers answer from queues filled
// in advance, and boxes are recorded instead of shown, so nothing blocks an offscreen test.
class CRecordingServices : public CDialogServices
{
public:
    QString GetOpenFileName(QWidget*, const QString& filter) override
    {
        // Filters collects the filter of every chooser call, open and save alike, in call order.
        Filters.push_back(filter);
        return Take(OpenAnswers);
    }
    QString GetSaveFileName(QWidget*, const QString& filter) override
    {
        Filters.push_back(filter);
        return Take(SaveAnswers);
    }
    void MessageBox(QWidget* owner, const QString& text, const QString& caption, MessageIcon icon,
                    const QString& details) override
    {
        // Owned is true exactly when an owner widget was passed.
        Messages.push_back({text, caption, icon, owner != nullptr, details});
    }
    void ShowModelessMessage(const QString& text, const QString& caption, MessageIcon icon) override
    {
        // A modeless box is always recorded as unowned, with empty details.
        Messages.push_back({text, caption, icon, false, QString()});
    }

    QStringList Texts() const
    {
        QStringList texts;
        for (const ShownMessage& m : Messages)
            texts << m.Text;
        return texts;
    }

    // Each chooser call pops one answer. An empty queue also answers an empty string, which the
    // dialog sees as a cancel.
    std::deque<QString> OpenAnswers;   // what the next file choosers return ("" = cancel)
    std::deque<QString> SaveAnswers;
    QStringList Filters;
    std::vector<ShownMessage> Messages;

private:
    static QString Take(std::deque<QString>& answers)
    {
        if (answers.empty())
            return QString();
        QString answer = answers.front();
        answers.pop_front();
        return answer;
    }
};

class AppTest : public ::testing::Test
{
public:
    // Creates the application object only when none exists yet, so several suites in one binary
    // share one instance.
    static void SetUpTestSuite()
    {
        // These are static because the application object keeps using argc and argv for as long as
        // it exists.
        static int argc = 1;
        static char name[] = "test_app";
        static char* argv[] = {name, nullptr};
        if (!QCoreApplication::instance())
            s_app = new Cred_ode_App(argc, argv);
    }

protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_settingsDir.isValid());
        // Both settings formats in user scope point at this test's own temporary directory, so the
        // dialog never reads or writes the real user's settings.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_settingsDir.path());
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, m_settingsDir.path());
    }

    void TearDown() override
    {
        // A worker still running at the end of a test is awaited, for up to 20 s, before the
        // dialog is destroyed.
        if (m_dialog && m_dialog->IsWorkerRunning())
            WaitUntil([this]() { return !m_dialog->IsWorkerRunning(); }, 20000);
        m_dialog.reset();
        // Handles events left pending by the dialog's destruction while the backend stack still
        // exists.
        QCoreApplication::processEvents();
        // The stack goes after the dialog, because the dialog was made with a reference to it.
        m_backends.reset();
    }

    // Three unrelated interfaces, then the device (the fourth interface).
    CSimDevice& InstallDevice(const SimDeviceOptions& options = SimDeviceOptions())
    {
        // Each call builds a new backend, so the nodes are always three others and then the
        // device, which the dialog numbers from zero as "Device #3".
        InstallOthers();
        std::string error;
        std::unique_ptr<CSimDevice> device = CSimDevice::Create(options, error);
        EXPECT_TRUE(device) << error;
        // Shared, so the backend's node list and the test hold the same device.
        m_device = std::shared_ptr<CSimDevice>(std::move(device));
        m_backend->AddNode(m_device);
        return *m_device;
    }
    void InstallOthers()
    {
        // A dialog that already exists would stay on the old backend, so tests that reinstall
        // reset m_dialog first.
        EXPECT_FALSE(m_dialog) << "the dialog keeps the backend it was made with";
        m_backend = std::make_unique<CHidSimBackend>();
        for (SimOtherKind kind : {SimOtherKind::Keyboard, SimOtherKind::Mouse, SimOtherKind::ConsumerControl})
            m_backend->AddNode(std::make_shared<CSimOtherInterface>(kind));
    }

    Cred_ode_velmorDlg& Dialog()
    {
        // Built on first use, so tests install their devices before touching any control.
        // Resetting m_dialog gives a fresh dialog on the same backend.
        if (!m_dialog) {
            // The simulated machine stands in for the kernel's HID nodes
            // (none without InstallOthers or InstallDevice).
            if (!m_backend)
                m_backend = std::make_unique<CHidSimBackend>();
            m_backends = std::make_unique<CHidBackendStack>();
            HidBackendOptions options;
            // Only the hidraw transport is used, and the simulated machine serves it.
            options.Hidraw = m_backend.get();
            options.Transport = HidTransport::Hidraw;
            std::string error;
            EXPECT_TRUE(m_backends->Build(options, error)) << error;
            // The dialog gets m_services instead of the real choosers and boxes. Showing it and
            // running one round of events lets it finish setting up.
            m_dialog = std::make_unique<Cred_ode_velmorDlg>(*m_backends, &m_services);
            m_dialog->show();
            QCoreApplication::processEvents();
        }
        return *m_dialog;
    }
    // The dialog with the device opened.
    Cred_ode_velmorDlg& OpenedDialog()
    {
        // 1027 opens the device; the check that it is then disabled shows that the open succeeded.
        Click(1027);
        EXPECT_FALSE(Ctl<QAbstractButton>(1027)->isEnabled());
        return *m_dialog;
    }

    template <class T = QWidget>
    T* Ctl(int id)
    {
        // Returns null, with a recorded failure, when the id is unknown or the control is of
        // another type.
        T* control = qobject_cast<T*>(Dialog().ControlById(id));
        EXPECT_TRUE(control) << "control " << id;
        return control;
    }
    QString Text(int id)
    {
        QWidget* control = Dialog().ControlById(id);
        // The types are tried in this order; any other control records a failure and gives an
        // empty string.
        if (auto* edit = qobject_cast<QLineEdit*>(control))
            return edit->text();
        if (auto* label = qobject_cast<QLabel*>(control))
            return label->text();
        if (auto* button = qobject_cast<QAbstractButton*>(control))
            return button->text();
        ADD_FAILURE() << "no text in control " << id;
        return QString();
    }
    void SetText(int id, const QString& text) { Ctl<QLineEdit>(id)->setText(text); }
    bool Enabled(int id) { return Ctl(id)->isEnabled(); }
    // A click as the user makes it: nothing happens on a disabled button.
    void Click(int id)
    {
        // QAbstractButton::click does nothing on a disabled button. Processing events afterwards
        // delivers what the click queued.
        Ctl<QAbstractButton>(id)->click();
        QCoreApplication::processEvents();
    }

    static bool WaitUntil(const std::function<bool()>& condition, int timeoutMs = 10000)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        // The condition is checked before the clock, so a condition that is already true returns
        // at once, even with a timeout of 0.
        while (!condition()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            // Each round runs events for up to 10 ms, so signals queued by worker threads reach
            // the dialog while the test waits.
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            QThread::msleep(1);
        }
        // One more round after success delivers what the change set off; a timeout returns without
        // it.
        QCoreApplication::processEvents();
        return true;
    }
    bool WaitForWorker()
    {
        // Waits until both the dialog's worker and the programmer are idle; needs a dialog that
        // has been built.
        return WaitUntil([this]() { return !m_dialog->IsWorkerRunning() && !m_dialog->Programmer().IsBusy(); });
    }

    QString StoredSettingsPath() const
    {
        return m_settingsDir.path() + "/" + kCompanyKey + "/" + kApplicationName + ".conf";
    }
    QVariant StoredIsAccessAll() const
    {
        QSettings settings(StoredSettingsPath(), QSettings::IniFormat);
        // An absent key gives an invalid QVariant, which tests use to show that nothing was
        // stored.
        return settings.value("Settings/IsAccessAll");
    }
    void StoreIsAccessAll(const QVariant& value)
    {
        QSettings settings(StoredSettingsPath(), QSettings::IniFormat);
        settings.setValue("Settings/IsAccessAll", value);
    }

    QString TempPath(const QString& name) const { return m_filesDir.path() + "/" + name; }
    static bool WriteFile(const QString& path, const std::vector<uint8_t>& bytes)
    {
        QFile file(path);
        // True only when the file opened and every byte was written.
        return file.open(QIODevice::WriteOnly) &&
               file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<qint64>(bytes.size())) ==
                   static_cast<qint64>(bytes.size());
    }

    static inline Cred_ode_App* s_app = nullptr;
    QTemporaryDir m_settingsDir;
    QTemporaryDir m_filesDir;
    CDiagnosticsCapture m_diagnostics;
    CRecordingServices m_services;
    std::unique_ptr<CHidSimBackend> m_backend;
    std::shared_ptr<CSimDevice> m_device;
    // Declared after m_backends, so m_dialog is destroyed first even without TearDown.
    std::unique_ptr<CHidBackendStack> m_backends;
    std::unique_ptr<Cred_ode_velmorDlg> m_dialog;
};
