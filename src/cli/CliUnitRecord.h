// The unit records of the command line: where --db (or the station's
// default file) sends them, and the few calls the commands make, one when a
// unit starts, one per step, one when it ends. The records are written by a
// thread of their own, so a slow or absent database never slows a unit.
#pragma once

#include "CliDevices.h"
#include "UnitStore.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

// One unit under way: its record, completed step by step.
struct CliUnit
{
    std::mutex Lock;
    UnitRecord Record;
};
using CliUnitHandle = std::shared_ptr<CliUnit>;

class CCliUnitRecorder
{
public:
    CCliUnitRecorder(std::unique_ptr<CUnitStore> store, CCliConsole& console, bool quiet);
    ~CCliUnitRecorder();   // writes what is queued, then delivers the spool once more
    CCliUnitRecorder(const CCliUnitRecorder&) = delete;
    CCliUnitRecorder& operator=(const CCliUnitRecorder&) = delete;

    // Queues the record as it is now.
    void Write(const UnitRecord& record);
    // Waits until every queued record is written.
    void Drain();
    CUnitStore& Store() { return *m_store; }

    std::string StationId;
    std::string Host;

private:
    void Writer();
    void Say(const std::string& text);

    std::unique_ptr<CUnitStore> m_store;
    CCliConsole& m_console;
    bool m_quiet;
    std::mutex m_lock;
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    std::deque<UnitRecord> m_queue;
    bool m_busy = false;
    bool m_stop = false;
    bool m_failedOnce = false;
    std::thread m_thread;
};

// "2026-12-13T02:40:01.123Z": the UTC time the records hold.
std::string UnitTimeNow();

// The station's default file: $XDG_STATE_HOME/pellaro/units.sqlite (else
// ~/.local/state/...); "" when neither variable is set.
std::string DefaultUnitDbPath();

// The store --db names, or for `station` (defaultForStation) the file in the
// user's state folder. `store` stays null with --db none, or when a command
// records nothing. CLI_EXIT_OK, or the status of the failure it recorded.
int OpenUnitStoreFor(CliContext& context, bool defaultForStation, std::unique_ptr<CUnitStore>& store);

// Sets context.Units when this command records units (station; burn, verify
// and dump with --db). CLI_EXIT_OK or the failure's status.
int OpenUnitRecorder(CliContext& context, std::unique_ptr<CCliUnitRecorder>& recorder);

// A unit begins on `device`: its record is written as running. Null when the
// run records nothing.
CliUnitHandle StartUnit(CliContext& context, const CliDeviceChoice& device, const char* command,
                        const std::string& imageFile, const std::string& imageSha);
// One step of the unit ended (`context` is the step's own, before its state goes).
void RecordUnitStep(const CliUnitHandle& unit, const char* name, const std::string& started, int status,
                    CliContext& context);
// The unit ended: the record completed with its result.
void FinishUnit(CliContext& context, const CliUnitHandle& unit, int status, const CliReport& report);

// For a command on one device (burn, verify, dump; --all per device): start
// after the device was opened, finish with the command's status.
CliUnitHandle StartCommandUnit(CliContext& context);
void FinishCommandUnit(CliContext& context, const CliUnitHandle& unit, int status);
