// What `pellaro` shows: standard output and standard error behind one lock (a
// worker thread prints progress and messages while the main thread waits), a
// small JSON writer, the progress display of the flash transfers, the trace of
// the HID requests and the diagnostics sink of --verbose.
#pragma once

#include "DeviceSession.h"
#include "Diagnostics.h"

#include <chrono>
#include <functional>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

class CCliConsole
{
public:
    CCliConsole(FILE* out, FILE* err, bool errIsTerminal);

    bool ErrIsTerminal() const { return m_bErrIsTerminal; }

    // Standard output, as given.
    void Out(const std::string& text);
    // One line on standard error (a line feed is added when missing). A
    // progress bar on the terminal is cleared first and drawn again by its next update.
    void ErrLine(const std::string& text);
    // "pellaro: <what>: <why>" on standard error.
    void Error(const std::string& what, const std::string& why);

    // The progress bar line of a terminal: drawn over itself with a carriage return.
    void DrawBar(const std::string& text);
    // Leaves the bar line as it stands and moves to the next line.
    void EndBar();

private:
    void ClearBarLocked();

    std::mutex m_mutex;
    FILE* m_out;
    FILE* m_err;
    bool m_bErrIsTerminal;
    bool m_bBarShown = false;
    size_t m_nBarWidth = 0;
};

// Builds one compact JSON value. Keys and strings are escaped and always valid
// UTF-8 (a byte that is not part of a valid sequence becomes U+FFFD); numbers
// are written as JSON numbers.
class CJsonWriter
{
public:
    CJsonWriter& BeginObject();
    CJsonWriter& EndObject();
    CJsonWriter& BeginArray();
    CJsonWriter& EndArray();
    CJsonWriter& Key(const char* key);
    CJsonWriter& String(const std::string& value);
    CJsonWriter& Number(uint64_t value);
    CJsonWriter& Bool(bool value);
    CJsonWriter& Null();
    // Shorthands for a key and its value.
    CJsonWriter& Field(const char* key, const std::string& value) { return Key(key).String(value); }
    CJsonWriter& Field(const char* key, const char* value) { return Key(key).String(value); }
    CJsonWriter& Field(const char* key, uint64_t value) { return Key(key).Number(value); }
    CJsonWriter& Field(const char* key, uint32_t value) { return Key(key).Number(value); }
    CJsonWriter& Field(const char* key, bool value) { return Key(key).Bool(value); }

    // Inserts an already written JSON value (from another writer) as is.
    CJsonWriter& Raw(const std::string& json);

    // The text with a final line feed.
    std::string Line() const { return m_text + "\n"; }
    const std::string& Text() const { return m_text; }
    bool Empty() const { return m_text.empty(); }

private:
    void BeforeValue();

    std::string m_text;
    std::vector<bool> m_first;   // per open container: nothing written in it yet
    bool m_bAfterKey = false;
};

enum class ProgressMode
{
    Off,     // --json without --verbose
    Bar,     // standard error is a terminal
    Lines,   // occasional plain lines
};

// The progress of the flash transfers, as each burst reports it: a bar with
// bytes, rate and time left on a terminal, or a line at every tenth of a range.
class CProgressDisplay : public CTransferObserver
{
public:
    using Clock = std::chrono::steady_clock;

    CProgressDisplay(CCliConsole& console, ProgressMode mode);

    void OnTransferBegin(TransferPhase phase, uint32_t total) override;
    void OnTransferProgress(uint32_t done) override;
    void OnTransferComplete() override;

    // Ends a range that is still shown (after a transfer that stopped early).
    void Finish();

private:
    void Show(bool final);
    std::string Label() const;

    CCliConsole& m_console;
    ProgressMode m_mode;
    std::mutex m_mutex;
    bool m_bActive = false;
    std::string m_status;
    uint32_t m_nTotal = 0;
    uint32_t m_nPos = 0;
    uint32_t m_nNextTenth = 0;   // Lines: the next tenth worth a line
    Clock::time_point m_start;
    Clock::time_point m_lastDraw;
};

// The --log file: lines appended with a timestamp each, flushed one by one so
// that a crash keeps what happened. Thread-safe.
class CCliLog
{
public:
    CCliLog() = default;
    ~CCliLog();
    CCliLog(const CCliLog&) = delete;
    CCliLog& operator=(const CCliLog&) = delete;

    // Opens FILE for appending; false with errno set when it cannot.
    bool Open(const std::string& path);
    bool IsOpen() const { return m_file != nullptr; }
    void Line(const std::string& text);

private:
    std::mutex m_mutex;
    FILE* m_file = nullptr;
};

// One line per HID request on standard error:
//   hid> <length in decimal> <bytes of the Output report>
//   hid< 0x<length argument> <bytes received, up to the slot length>
// with " FAILED" at the end of a refused request.
class CCliTracer : public CExchangeTracer
{
public:
    // The lines go to standard error when `show`, and to `log` when there is one.
    CCliTracer(CCliConsole& console, bool show = true, CCliLog* log = nullptr)
        : m_console(console), m_bShow(show), m_pLog(log)
    {
    }
    void OnOutputReport(const uint8_t* report, uint32_t length, bool ok) override;
    void OnInputReport(uint32_t lengthArgument, const uint8_t* received, uint32_t shown,
                       bool ok) override;
    // Marks every line ("[sim-2] hid> ..."), when one run serves several devices.
    void SetLabel(const std::string& label) { m_label = label.empty() ? label : "[" + label + "] "; }

private:
    void Emit();

    CCliConsole& m_console;
    bool m_bShow;
    CCliLog* m_pLog;
    std::string m_label;
    std::string m_line;
};

// The diagnostics lines on standard error with --verbose (dropped otherwise).
// They are output only: nothing reads them back.
class CCliDiagnostics : public CDiagnosticsSink
{
public:
    CCliDiagnostics(CCliConsole& console, bool show, CCliLog* log = nullptr);
    ~CCliDiagnostics() override;   // restores the sink it replaced
    CCliDiagnostics(const CCliDiagnostics&) = delete;
    CCliDiagnostics& operator=(const CCliDiagnostics&) = delete;

    void Write(const char* text) override;

private:
    CCliConsole& m_console;
    bool m_bShow;
    CCliLog* m_pLog;
    CDiagnosticsSink* m_pPrevious;
};

// Ctrl+C (and a terminal hang-up or a termination request) while work runs
// that must not be cut off: the signals are counted instead of ending the
// process, and a closed output pipe does not end it either (SIGPIPE ignored).
// Instances nest and may live on several threads at once: the first one
// installs the handlers and zeroes the count, the last one restores them.
class CCliStopSignals
{
public:
    CCliStopSignals();
    ~CCliStopSignals();
    CCliStopSignals(const CCliStopSignals&) = delete;
    CCliStopSignals& operator=(const CCliStopSignals&) = delete;

    // Signals seen since the first instance was made.
    static int Count();
};

// While it lives, `wake` is called (on a thread of the signal installation's
// own, never in the signal handler) after each stop signal, so a waiter can
// block on its own condition instead of polling Count(). Needs a
// CCliStopSignals alive for as long as it lives.
class CCliStopWake
{
public:
    explicit CCliStopWake(std::function<void()> wake);
    ~CCliStopWake();
    CCliStopWake(const CCliStopWake&) = delete;
    CCliStopWake& operator=(const CCliStopWake&) = delete;

private:
    uint64_t m_nId;
};

// "1.5 MiB", "512 KiB", "300 B".
std::string FormatByteSize(uint64_t bytes);
