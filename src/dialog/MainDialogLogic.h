// The main dialog's logic, written once for every host: the handlers of its
// buttons (Open Device, the peripheral panel, Get ID, the file choosers, Burn,
// Dump, Burn Area, version and HDMI, About, OK and Cancel), the start and end
// of the burn and dump workers, and what their events do to the dialog. It
// speaks to the window only through CDialogHost, by control id.
//
// The device record, the payload buffers and the open flag (m_hidDevice,
// m_pReportBuf0..2, m_nReportLen0..2, m_bDeviceOpened) live in m_session; the
// flash file (m_hFile, m_szFilePath), the chip results (m_nSectorSize,
// m_nFlashSize), the burn mode and the worker thread live in m_programmer.
#pragma once

#include "DialogHost.h"
#include "DialogWords.h"
#include "FlashProgrammer.h"
#include "HidBackendStack.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

constexpr unsigned IDM_ABOUTBOX = 0x0010;
constexpr char IDS_ABOUTBOX[] = "&About  RIZ Adad...";

// The Burn Area choice between reading and storing it: 1 "Entire Flash",
// anything else "Other Area".
extern uint8_t g_bIsAccessAll;

// The ten hex edits of the main dialog, by id.
extern const int g_hexEditIds[10];

class CMainDialogLogic : public CFlashJobObserver
{
public:
    // `host` and `backends` must outlive the logic. The logic is built with
    // the dialog's thread; its controls need not exist before OnInitDialog.
    CMainDialogLogic(CDialogHost& host, CHidBackendStack& backends);
    ~CMainDialogLogic() override;

    CMainDialogLogic(const CMainDialogLogic&) = delete;
    CMainDialogLogic& operator=(const CMainDialogLogic&) = delete;

    CDeviceSession& Session() { return m_session; }
    CFlashProgrammer& Programmer() { return m_programmer; }
    // True from a started burn or dump until the dialog has taken its end.
    bool IsWorkerRunning() const { return m_bWorkerRunning; }
    // Stops a dump after its chunk (a burn is left to finish) and waits for
    // the worker: for a host that goes away while one runs.
    void StopAndWaitForWorker();

    // Once the controls exist: the initial values and states.
    void OnInitDialog();

    // Command handlers.
    void OnSysCommand(unsigned id);
    void OnOK();
    void OnCancel();
    void OnOpenDevice();
    void OnWrite();
    void OnRead();
    void OnSetGpio();
    void OnBrowseBurnFile();
    void OnBurn();
    void OnGetId();
    void OnDump();
    void OnBrowseDumpFile();
    void OnEntireFlash();
    void OnOtherArea();
    void OnGetFwVer();
    void OnGetHdmiInfo();
    void OnTest();
    void EnableAreaChecks(bool enable);
    // The host calls it when a Burn Area radio or area check box changes.
    void OnAreaControlChanged();
    // Runs the oldest work posted to the dialog's thread (see ScheduleRunPosted).
    void RunPosted();

    // CFlashJobObserver: called on the worker's thread (or on this one for a
    // refused start); each event is worded here and its work handed to the
    // dialog's thread.
    void OnFlashJobEvent(const FlashJobEvent& event) override;
    BurnAreaChoice CurrentBurnAreaChoice() override;

    uint8_t m_nGpioPin = 0;
    uint8_t m_nGpioDirection = 0;

private:
    // Runs `work` on the dialog's thread, after what was posted before it.
    void Post(std::function<void()> work);
    bool PostProgressLocked();
    void UpdateProgress(const char* current, const uint32_t* position);
    void DeliverMessage(const std::string& text, const std::string& caption, MessageIcon icon, bool fromWorker);
    void ShowError(const std::string& text, const std::string& details = std::string());
    // What the flash jobs' events do to the dialog, on any thread.
    void ShowMessage(const char* text, const char* caption, MessageIcon icon);
    void SetStaticText(int id, const char* text);
    void SetProgressRange(uint32_t total);
    void OnWorkerFinished(bool burn);

    uint32_t ParseField(int id);
    void TakeSelection(int comboId, uint8_t& member);

    // Refusals shared by the device commands; true when the command may run.
    bool CheckDeviceOpened();
    bool CheckDeviceCommands();
    void ReportCommandFailure();
    void ReportNoDevice(OpenDeviceResult result, uint16_t vendorId, uint16_t productId);
    bool RefuseWhileBusy();

    void StartWorker(bool burn);
    void EnterWorkerState();
    void LeaveWorkerState();
    void FinishWorker(bool burn);
    void ReportUnfinishedWork(bool burn);
    void ExplainFileUsedUp(bool burn, bool usedUp);
    void ReleaseDeviceAndFile();

    CDialogHost& m_host;
    CHidBackendStack& m_backends;
    CDeviceSession m_session;
    CFlashProgrammer m_programmer;
    const std::thread::id m_dialogThread;

    // The progress statics, taken by Open Device (m_pStaticTotal,
    // m_pStaticCurrent, m_pStaticStatus): written only once taken.
    std::atomic<bool> m_bStaticsTaken{false};
    bool m_bInitialised = false;

    // The Burn Area choice as the workers read it, kept up to date from the
    // radio buttons and check boxes on the dialog's thread.
    std::atomic<bool> m_bEntireFlashChecked{false};
    std::atomic<bool> m_bOtherAreaChecked{false};
    std::atomic<bool> m_bAreaTicked[3] = {false, false, false};

    bool m_bWorkerRunning = false;
    bool m_bWorkerIsBurn = false;
    int m_nWorkerProblems = 0;   // error and warning boxes of the worker under way
    std::vector<std::pair<int, bool>> m_savedEnabled;
    int m_nProgressShift = 0;    // totals above the bar's range are scaled down

    // Work for the dialog's thread, handed over by Post.
    std::mutex m_postMutex;
    std::deque<std::function<void()>> m_posted;
    // Progress of the transfer under way that is not shown yet (with m_postMutex).
    static constexpr std::chrono::milliseconds kProgressInterval{15};
    std::chrono::steady_clock::time_point m_lastProgressPost;
    std::string m_pendingCurrent;
    bool m_bCurrentPending = false;
    uint32_t m_nPendingPosition = 0;
    bool m_bPositionPending = false;
    uint32_t m_nProgressTotal = 0;
};
