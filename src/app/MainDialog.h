// The main dialog of the tool on Qt: the host of the dialog's logic
// (CMainDialogLogic, toolkit-free). It builds the window from the template
// table, lays it out in dialog units, routes each button to its handler in
// the logic and carries out what the logic asks of the window (CDialogHost).
#pragma once

#include "DialogHost.h"
#include "DialogServices.h"
#include "DialogTemplate.h"
#include "DialogWords.h"
#include "MainDialogLogic.h"

#include <QDialog>
#include <QIcon>
#include <QString>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class QAction;
class QButtonGroup;

class Cred_ode_velmorDlg : public QDialog, public CDialogHost
{
    Q_OBJECT

public:
    // The device is found and opened through `backends`, which must outlive
    // the dialog; on hardware, Open Device has it choose the transport for the
    // IDs typed in. `services` chooses files and shows message boxes; null
    // uses the desktop's own. The dialog takes ownership of neither.
    explicit Cred_ode_velmorDlg(CHidBackendStack& backends, CDialogServices* services = nullptr,
                                QWidget* parent = nullptr);
    ~Cred_ode_velmorDlg() override;

    // Open Device takes the device at this USB port path or with this serial
    // number ("": any; the first match when neither is given).
    bool SetSelection(const std::string& port, const std::string& serial)
    {
        return m_logic.Session().SetSelection(port.c_str(), serial.c_str());
    }

    // The control with a template id (1, 1001 ... 1053); null for an unknown id.
    QWidget* ControlById(int id) const;
    // The control at a position of the template (also those without an id).
    QWidget* ControlAt(size_t templateIndex) const;
    // All controls, in template order.
    const std::vector<QWidget*>& Controls() const { return m_controls; }
    // The two radio groups: Burn Area (1032, 1033) and the panel mode (1044 to 1046).
    const std::vector<QButtonGroup*>& RadioGroups() const { return m_radioGroups; }
    // The texts the layout makes room for in the fields and statics.
    const DialogValueTexts& ValueTexts() const { return m_valueTexts; }
    // The "About" entry of the dialog's context menu; F1 triggers it too.
    QAction* AboutAction() const { return m_aboutAction; }

    CMainDialogLogic& Logic() { return m_logic; }
    CDeviceSession& Session() { return m_logic.Session(); }
    CFlashProgrammer& Programmer() { return m_logic.Programmer(); }
    // True from a started burn or dump until the dialog has taken its end.
    bool IsWorkerRunning() const { return m_logic.IsWorkerRunning(); }
    BurnAreaChoice CurrentBurnAreaChoice() { return m_logic.CurrentBurnAreaChoice(); }

    // Command handlers, in the logic.
    void OnSysCommand(unsigned id) { m_logic.OnSysCommand(id); }
    void OnOK() { m_logic.OnOK(); }
    void OnCancel() { m_logic.OnCancel(); }
    void OnOpenDevice() { m_logic.OnOpenDevice(); }
    void OnWrite() { m_logic.OnWrite(); }
    void OnRead() { m_logic.OnRead(); }
    void OnSetGpio() { m_logic.OnSetGpio(); }
    void OnBrowseBurnFile() { m_logic.OnBrowseBurnFile(); }
    void OnBurn() { m_logic.OnBurn(); }
    void OnGetId() { m_logic.OnGetId(); }
    void OnDump() { m_logic.OnDump(); }
    void OnBrowseDumpFile() { m_logic.OnBrowseDumpFile(); }
    void OnEntireFlash() { m_logic.OnEntireFlash(); }
    void OnOtherArea() { m_logic.OnOtherArea(); }
    void OnGetFwVer() { m_logic.OnGetFwVer(); }
    void OnGetHdmiInfo() { m_logic.OnGetHdmiInfo(); }
    void OnTest() { m_logic.OnTest(); }
    void EnableAreaChecks(bool enable) { m_logic.EnableAreaChecks(enable); }

    // CDialogHost
    std::string GetText(int id) override;
    void SetText(int id, const std::string& text) override;
    bool IsEnabled(int id) override;
    void Enable(int id, bool enable) override;
    bool IsChecked(int id) override;
    void SetCheck(int id, bool checked) override;
    void SetComboItems(int id, const char* const* items, int count) override;
    void SetComboSelection(int id, int index) override;
    int GetComboSelection(int id) override;
    void SetHexValue(int id, uint32_t value, bool hexadecimal, uint8_t widthCode) override;
    void SetLimitText(int id, int limit) override;
    void SetToolTip(int id, const std::string& text) override;
    void SetProgressRange(int id, int maximum) override;
    void SetProgressPos(int id, int position) override;
    void ShowMessageBox(const std::string& text, const std::string& caption, MessageIcon icon, bool owned,
                    const std::string& details) override;
    bool ChooseOpenFile(ChosenFile& file) override;
    bool ChooseSaveFile(ChosenFile& file) override;
    void ShowAbout() override;
    uint8_t ReadIsAccessAll() override;
    bool WriteIsAccessAll(uint8_t value) override;
    void ScheduleRunPosted() override;
    void EndDialog(bool ok) override;
    void RequestClose() override;

private:
    CMainDialogLogic m_logic;

public:
    QIcon m_hIcon;
    uint8_t& m_nGpioPin;          // the logic's
    uint8_t& m_nGpioDirection;

protected:
    void OnInitDialog();
    // OK and Enter end through OnOK; Escape and the close box through OnCancel.
    void accept() override;
    void reject() override;
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    void MapMessages();
    bool ChooseFile(bool save, ChosenFile& file);
    Q_INVOKABLE void RunPosted() { m_logic.RunPosted(); }

    CDialogServices* m_services;
    std::unique_ptr<CDialogServices> m_ownServices;
    std::vector<QWidget*> m_controls;   // template order
    std::vector<QButtonGroup*> m_radioGroups;
    DialogValueTexts m_valueTexts;
    QAction* m_aboutAction = nullptr;
};
