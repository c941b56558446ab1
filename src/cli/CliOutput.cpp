/*
 * Output layer for the command line. A mutex-guarded console writes escaped text to stdout and
 * stderr and keeps a one-line progress bar on stderr. Around it sit a hand-built JSON writer, a
 * progress display fed by transfer callbacks, a tracer for HID reports, a timestamped append log,
 * a diagnostics sink and stop-signal handling. Progress, tracer and diagnostics all print through
 * ErrLine or DrawBar, so a line message first erases any bar. A signal handler counts stop signals
 * and writes a byte to a pipe, and a helper thread reads that byte and calls the registered wakers
 * outside signal context.
 */
#include "CliOutput.h"

#include "HexFormat.h"
#include "SafeText.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

// ---------------------------------------------------------------------------
// Console

CCliConsole::CCliConsole(FILE* out, FILE* err, bool errIsTerminal)
    : m_out(out), m_err(err), m_bErrIsTerminal(errIsTerminal)
{
}

// Everything printed passes EscapedText: file names, serial numbers and lines
// of input files reach the terminal as text, never as control sequences.
// (JSON is left as it was: its strings hold no control characters and no
// bytes that are not UTF-8, and a C1 control becomes the JSON escape for it.)
void CCliConsole::Out(const std::string& raw)
{
    // Escaping is done before the lock, so the mutex is held only for the write and the flush.
    const std::string text = EscapedText(raw, true);
    std::lock_guard<std::mutex> lock(m_mutex);
    std::fwrite(text.data(), 1, text.size(), m_out);
    std::fflush(m_out);
}

// The caller must hold m_mutex. Spaces are written over the bar up to its last drawn width and the
// cursor goes back to column 0, so the next line starts on a blank row.
void CCliConsole::ClearBarLocked()
{
    if (!m_bBarShown)
        return;
    std::fputc('\r', m_err);
    for (size_t i = 0; i < m_nBarWidth; ++i)
        std::fputc(' ', m_err);
    std::fputc('\r', m_err);
    m_bBarShown = false;
}

void CCliConsole::ErrLine(const std::string& raw)
{
    const std::string text = EscapedText(raw, true);
    std::lock_guard<std::mutex> lock(m_mutex);
    ClearBarLocked();
    std::fwrite(text.data(), 1, text.size(), m_err);
    // A line end is added only when the text lacks one, so a message that already ends in a line
    // feed is not doubled, and an empty message still prints a blank line.
    if (text.empty() || text.back() != '\n')
        std::fputc('\n', m_err);
    std::fflush(m_err);
}

void CCliConsole::Error(const std::string& what, const std::string& why)
{
    // One message, one line: a line feed in a file name is shown as "\n".
    ErrLine(what.empty() ? "pellaro: " + EscapedText(why)
                         : "pellaro: " + EscapedText(what) + ": " + EscapedText(why));
}

// Redraws in place with a carriage return, the new text, and then spaces over whatever a longer
// previous bar left behind. For example, a 65-column bar drawn after a 70-column one is followed
// by 5 spaces. The new width is kept for the next redraw and for ClearBarLocked.
void CCliConsole::DrawBar(const std::string& text)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::fputc('\r', m_err);
    std::fwrite(text.data(), 1, text.size(), m_err);
    for (size_t i = text.size(); i < m_nBarWidth; ++i)
        std::fputc(' ', m_err);
    m_nBarWidth = text.size();
    m_bBarShown = true;
    std::fflush(m_err);
}

// A line feed leaves the finished bar on screen. Resetting the width stops the next bar from
// padding out to this one.
void CCliConsole::EndBar()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_bBarShown)
        return;
    std::fputc('\n', m_err);
    std::fflush(m_err);
    m_bBarShown = false;
    m_nBarWidth = 0;
}

// ---------------------------------------------------------------------------
// JSON

void CJsonWriter::BeforeValue()
{
    // Decides the separator before a new value. Right after a key nothing is added, because the
    // colon already separates. Otherwise every value in an open container except the first gets a
    // comma. m_first holds one flag per open container, and at top level it is empty, so no comma
    // is written there.
    if (m_bAfterKey) {
        m_bAfterKey = false;
        return;
    }
    if (!m_first.empty()) {
        if (!m_first.back())
            m_text += ',';
        m_first.back() = false;
    }
}

CJsonWriter& CJsonWriter::BeginObject()
{
    BeforeValue();
    m_text += '{';
    // Each open container pushes a first flag and its End call pops it. EndObject and EndArray
    // skip BeforeValue, so a closing bracket never gets a comma.
    m_first.push_back(true);
    return *this;
}

CJsonWriter& CJsonWriter::EndObject()
{
    m_text += '}';
    if (!m_first.empty())
        m_first.pop_back();
    return *this;
}

CJsonWriter& CJsonWriter::BeginArray()
{
    BeforeValue();
    m_text += '[';
    m_first.push_back(true);
    return *this;
}

CJsonWriter& CJsonWriter::EndArray()
{
    m_text += ']';
    if (!m_first.empty())
        m_first.pop_back();
    return *this;
}

CJsonWriter& CJsonWriter::Key(const char* key)
{
    // The key goes through String, which puts the comma before it. m_bAfterKey then makes the
    // value that follows skip its own separator.
    String(key);
    m_text += ':';
    m_bAfterKey = true;
    return *this;
}

namespace {

// Length of the valid UTF-8 sequence at `at`, 0 when the bytes there are not one.
size_t Utf8SequenceLength(const std::string& text, size_t at)
{
    // Accepts only well-formed UTF-8. The lead byte fixes the length and the allowed range of the
    // second byte, and each later byte must be a continuation byte from 0x80 to 0xBF. For example,
    // E2 82 AC gives 3, while ED A0 80 gives 0 because A0 is above 9F.
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;   // range of the second byte
    // C0 and C1 are not allowed as leads because they could only begin overlong two-byte forms,
    // and leads from F5 up would go beyond U+10FFFF.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;   // no overlong forms
        if (lead == 0xED)
            high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        if (lead == 0xF4)
            high = 0x8F;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    // A sequence cut short by the end of the string is rejected rather than read past the end.
    if (at + length > text.size())
        return 0;
    if (byte(at + 1) < low || byte(at + 1) > high)
        return 0;
    for (size_t i = 2; i < length; ++i)
        if (byte(at + i) < 0x80 || byte(at + i) > 0xBF)
            return 0;
    return length;
}

} // namespace

CJsonWriter& CJsonWriter::String(const std::string& value)
{
    BeforeValue();
    static const char digits[] = "0123456789abcdef";
    m_text += '"';
    for (size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        const unsigned char u = static_cast<unsigned char>(c);
        // A byte from 0x80 up either starts a valid sequence that is copied whole, or is replaced
        // by U+FFFD on its own, so one bad byte before ASCII text costs only that byte.
        if (u >= 0x80) {
            const size_t length = Utf8SequenceLength(value, i);
            if (length == 0) {
                m_text += "\xEF\xBF\xBD";   // U+FFFD for a byte that is not UTF-8
            } else {
                m_text.append(value, i, length);
                // The step is length - 1 because the loop's ++i supplies the last step.
                i += length - 1;
            }
            continue;
        }
        switch (c) {
        case '"': m_text += "\\\""; break;
        case '\\': m_text += "\\\\"; break;
        case '\n': m_text += "\\n"; break;
        case '\r': m_text += "\\r"; break;
        case '\t': m_text += "\\t"; break;
        default:
            if (u < 0x20 || u == 0x7F) {
                m_text += "\\u00";
                m_text += digits[u >> 4];
                m_text += digits[u & 0x0F];
            } else {
                m_text += c;
            }
        }
    }
    m_text += '"';
    return *this;
}

CJsonWriter& CJsonWriter::Raw(const std::string& json)
{
    // The text goes in unchecked, so the caller must supply valid JSON, but it still counts as one
    // value when commas are placed.
    BeforeValue();
    m_text += json;
    return *this;
}

CJsonWriter& CJsonWriter::Number(uint64_t value)
{
    BeforeValue();
    m_text += std::to_string(value);
    return *this;
}

CJsonWriter& CJsonWriter::Bool(bool value)
{
    BeforeValue();
    m_text += value ? "true" : "false";
    return *this;
}

CJsonWriter& CJsonWriter::Null()
{
    BeforeValue();
    m_text += "null";
    return *this;
}

// ---------------------------------------------------------------------------
// Progress

std::string FormatByteSize(uint64_t bytes)
{
    // Binary units with one decimal place: 1536 gives 1.5 KiB and 1048576 gives 1.0 MiB. Below
    // 1024 the count fits in unsigned, so the cast loses nothing.
    char text[32];
    if (bytes >= 1024u * 1024u)
        std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
    else if (bytes >= 1024u)
        std::snprintf(text, sizeof text, "%.1f KiB", static_cast<double>(bytes) / 1024.0);
    else
        std::snprintf(text, sizeof text, "%u B", static_cast<unsigned>(bytes));
    return text;
}

namespace {

std::string FormatDuration(double seconds)
{
    if (seconds < 0)
        seconds = 0;
    // Rounds to the nearest second after negatives are clamped to 0. For example, 3725.4 s gives
    // 1:02:05 and 65 s gives 1:05.
    const unsigned long total = static_cast<unsigned long>(seconds + 0.5);
    char text[32];
    if (total >= 3600)
        std::snprintf(text, sizeof text, "%lu:%02lu:%02lu", total / 3600, total / 60 % 60, total % 60);
    else
        std::snprintf(text, sizeof text, "%lu:%02lu", total / 60, total % 60);
    return text;
}

// Bar mode redraws at most once every 100 ms, except for the final draw.
constexpr auto kBarInterval = std::chrono::milliseconds(100);
constexpr size_t kBarCells = 20;   // the whole line stays within 80 columns

} // namespace

CProgressDisplay::CProgressDisplay(CCliConsole& console, ProgressMode mode)
    : m_console(console), m_mode(mode)
{
}

std::string CProgressDisplay::Label() const
{
    return m_status.empty() ? std::string("Transfer") : m_status;
}

void CProgressDisplay::OnTransferBegin(TransferPhase phase, uint32_t total)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_mode == ProgressMode::Off)
        return;
    // If a new range starts while a bar is still up, that bar's line is ended first so the old bar
    // stays on screen instead of being overwritten.
    if (m_bActive && m_mode == ProgressMode::Bar)
        m_console.EndBar();
    m_bActive = true;
    m_status = phase == TransferPhase::Write     ? "Write"
               : phase == TransferPhase::Compare ? "Compare"
                                                 : "Read";
    m_nTotal = total;
    m_nPos = 0;
    // Lines mode prints its first line when 10% is reached; nothing is printed at 0%.
    m_nNextTenth = 1;
    m_start = Clock::now();
    // The default time point lies far in the past, so the first Show in bar mode draws at once.
    m_lastDraw = Clock::time_point();
}

void CProgressDisplay::OnTransferComplete()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_mode == ProgressMode::Off || !m_bActive)
        return;
    Show(true);
    m_bActive = false;
}

void CProgressDisplay::OnTransferProgress(uint32_t position)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_mode == ProgressMode::Off || !m_bActive)
        return;
    m_nPos = position;
    // Position 0 draws nothing, so the first line or bar appears only after some progress.
    if (position > 0)
        Show(false);
}

// Closes a range that may not have completed. m_bActive is cleared first, so a later
// OnTransferComplete does nothing. Show(true) then reports the range as ended early when the
// position is short of the total.
void CProgressDisplay::Finish()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_mode == ProgressMode::Off || !m_bActive)
        return;
    m_bActive = false;
    Show(true);
}

void CProgressDisplay::Show(bool final)
{
    // The caller must hold m_mutex. Rate is the average in bytes per second since OnTransferBegin.
    const Clock::time_point now = Clock::now();
    const double elapsed = std::chrono::duration<double>(now - m_start).count();
    const double rate = elapsed > 0.0 ? static_cast<double>(m_nPos) / elapsed : 0.0;
    // The product is computed in 64 bits so m_nPos * 100 cannot overflow, and an empty range
    // counts as 100%. For example, 3000000 of 4000000 bytes gives 75.
    const uint32_t percent =
        m_nTotal ? static_cast<uint32_t>(static_cast<uint64_t>(m_nPos) * 100u / m_nTotal) : 100u;
    char text[256];

    const bool incomplete = final && m_nPos < m_nTotal;   // the range ended early
    if (m_mode == ProgressMode::Lines) {
        if (incomplete) {
            m_console.ErrLine(Label() + ": ended at " + std::to_string(m_nPos) + " of " +
                              std::to_string(m_nTotal) + " bytes");
            return;
        }
        // For example, 1250000 of 4000000 bytes gives tenth 3. A line is printed only once tenth
        // reaches m_nNextTenth, so tenths skipped between calls collapse into one line, and tenth
        // 10 is left to the final call.
        const uint32_t tenth =
            m_nTotal ? static_cast<uint32_t>(static_cast<uint64_t>(m_nPos) * 10u / m_nTotal) : 10u;
        if (!final && (tenth < m_nNextTenth || tenth >= 10))
            return;   // the last tenth is written once, when the range is done
        m_nNextTenth = tenth + 1;
        // The final line gives the total time and the average rate. A progress line gives the
        // current rate and the time left, or --:-- while no rate is known.
        if (final)
            std::snprintf(text, sizeof text, "%s: %u%% (%u of %u bytes) in %s, %s/s", Label().c_str(),
                          percent, m_nPos, m_nTotal, FormatDuration(elapsed).c_str(),
                          FormatByteSize(static_cast<uint64_t>(rate)).c_str());
        else
            std::snprintf(text, sizeof text, "%s: %u%% (%u of %u bytes, %s/s, %s left)",
                          Label().c_str(), percent, m_nPos, m_nTotal,
                          FormatByteSize(static_cast<uint64_t>(rate)).c_str(),
                          rate > 0.0 ? FormatDuration((m_nTotal - m_nPos) / rate).c_str() : "--:--");
        m_console.ErrLine(text);
        return;
    }

    if (!final && now - m_lastDraw < kBarInterval)
        return;
    m_lastDraw = now;
    // Cells are filled in proportion to position: half of the total fills 10 of the 20 cells with
    // '#' and leaves 10 as '-'. An empty range shows a full bar.
    const size_t filled =
        m_nTotal ? static_cast<size_t>(static_cast<uint64_t>(m_nPos) * kBarCells / m_nTotal) : kBarCells;
    std::string bar(filled, '#');
    bar.append(kBarCells - filled, '-');
    // The right-hand field is chosen in order: early end, normal end, an estimate of time left, or
    // --:-- when the rate is still zero.
    const std::string left = incomplete ? "ended after " + FormatDuration(elapsed)
                             : final    ? "done in " + FormatDuration(elapsed)
                             : rate > 0.0 ? FormatDuration((m_nTotal - m_nPos) / rate) + " left"
                                          : "--:-- left";
    // %-7s pads each label to the width of "Compare", the longest label, so the bars line up.
    std::snprintf(text, sizeof text, "%-7s [%s] %3u%% %s / %s %s/s %s", Label().c_str(),
                  bar.c_str(), percent, FormatByteSize(m_nPos).c_str(),
                  FormatByteSize(m_nTotal).c_str(), FormatByteSize(static_cast<uint64_t>(rate)).c_str(),
                  left.c_str());
    m_console.DrawBar(text);
    // Ending the bar after the final draw leaves the finished bar on its own line.
    if (final)
        m_console.EndBar();
}

// ---------------------------------------------------------------------------
// Trace

void CCliTracer::OnOutputReport(const uint8_t* report, uint32_t length, bool ok)
{
    // Exchanges are serialised by the session, so the line buffer is never shared.
    m_line = m_label;
    // Each line holds the label, the direction, the byte count and the bytes in hex, with FAILED
    // appended when the send failed.
    m_line += "hid> " + std::to_string(length);
    if (report && length) {
        m_line += ' ';
        AppendHexBytes(m_line, report, length);
    }
    if (!ok)
        m_line += " FAILED";
    Emit();
}

// One line can go to both stderr and the log, depending on m_bShow and m_pLog.
void CCliTracer::Emit()
{
    if (m_bShow)
        m_console.ErrLine(m_line);
    if (m_pLog)
        m_pLog->Line(m_line);
}

void CCliTracer::OnInputReport(uint32_t lengthArgument, const uint8_t* received, uint32_t shown,
                               bool ok)
{
    char head[24];
    // The header shows the length argument, not the number of bytes received, and only the first
    // shown bytes follow it. Even a full 8-digit hex value fits in head.
    std::snprintf(head, sizeof head, "hid< 0x%04x", lengthArgument);
    m_line = m_label;
    m_line += head;
    if (!ok) {
        m_line += " FAILED";   // nothing was received
    } else if (received && shown) {
        m_line += ' ';
        AppendHexBytes(m_line, received, shown);
    }
    Emit();
}

// ---------------------------------------------------------------------------
// Log

CCliLog::~CCliLog()
{
    if (m_file)
        std::fclose(m_file);
}

bool CCliLog::Open(const std::string& path)
{
    // "a" appends to the file. The "e" flag, a glibc extension, opens it close-on-exec so child
    // processes do not inherit the log.
    m_file = std::fopen(path.c_str(), "ae");
    return m_file != nullptr;
}

void CCliLog::Line(const std::string& text)
{
    if (!m_file)
        return;
    // Each line is stamped in UTC, ISO 8601 form with milliseconds. The milliseconds come from the
    // same now as the seconds, so the two parts agree.
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char stamp[80];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(millis));
    // Escaping happens outside the lock. The lock keeps the stamp and the text of one line
    // together when threads log at the same time.
    const std::string escaped = EscapedText(text, true);
    std::lock_guard<std::mutex> lock(m_mutex);
    std::fputs(stamp, m_file);
    std::fwrite(escaped.data(), 1, escaped.size(), m_file);
    if (escaped.empty() || escaped.back() != '\n')
        std::fputc('\n', m_file);
    std::fflush(m_file);
}

// ---------------------------------------------------------------------------
// Diagnostics

CCliDiagnostics::CCliDiagnostics(CCliConsole& console, bool show, CCliLog* log)
    : m_console(console), m_bShow(show), m_pLog(log), m_pPrevious(SetDiagnosticsSink(this))
{
}

CCliDiagnostics::~CCliDiagnostics()
{
    // Puts back the sink that was active at construction, so nested CCliDiagnostics must be
    // destroyed in reverse order.
    SetDiagnosticsSink(m_pPrevious);
}

void CCliDiagnostics::Write(const char* text)
{
    // Nothing is built when neither output is enabled.
    if (!text || (!m_bShow && !m_pLog))
        return;
    // Shown as written, less its line end.
    std::string shown = text;
    while (!shown.empty() && (shown.back() == '\n' || shown.back() == '\r'))
        shown.pop_back();
    shown = EscapedText(shown);   // one line per event
    if (m_bShow)
        m_console.ErrLine(shown);
    if (m_pLog)
        m_pLog->Line(shown);
}

// ---------------------------------------------------------------------------
// Stop signals

namespace {

std::atomic<int> g_nStopSignals{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free counter");

// Saved state for nested installs. Depth counts live CCliStopSignals, Previous holds the replaced
// handlers for SIGINT, SIGTERM and SIGHUP, and PreviousPipe holds the earlier SIGPIPE disposition.
struct StopSignalInstallation
{
    static constexpr size_t kCount = 3;
    static constexpr int kSignals[kCount] = {SIGINT, SIGTERM, SIGHUP};
    std::mutex Mutex;
    int Depth = 0;
    struct sigaction Previous[kCount];
    struct sigaction PreviousPipe;
};

StopSignalInstallation& Installation()
{
    static StopSignalInstallation installation;
    return installation;
}

// The handler's word to the thread that calls the wakers: a byte in a pipe.
int g_stopPipe[2] = {-1, -1};
std::atomic<int> g_stopWriteEnd{-1};   // what the handler writes to

// Each waker is stored with an id so each CCliStopWake removes only its own entry. Thread runs
// RunStopWakers for the outermost installation.
struct StopWakers
{
    std::mutex Mutex;
    uint64_t NextId = 1;
    std::vector<std::pair<uint64_t, std::function<void()>>> Wakers;
    std::thread Thread;
};

StopWakers& Wakers()
{
    static StopWakers wakers;
    return wakers;
}

extern "C" void OnStopSignal(int)
{
    // Does only async-signal-safe work: an atomic increment and a write(2) to a nonblocking pipe.
    // errno is saved and restored so the interrupted code never sees the write's errno. When the
    // pipe is full or there is no pipe, the byte is dropped but the count still rises.
    g_nStopSignals.fetch_add(1);
    const int saved = errno;
    const int writeEnd = g_stopWriteEnd.load();
    if (writeEnd >= 0) {
        const char byte = 's';
        [[maybe_unused]] const ssize_t n = ::write(writeEnd, &byte, 1);
    }
    errno = saved;
}

// Reads the pipe until told to quit ('q'); calls every waker after each signal.
void RunStopWakers(int readEnd)
{
    for (;;) {
        char byte = 0;
        // EINTR is retried. End of file, a read error or 'q' ends the thread, and every other byte
        // runs one round of all wakers. The wakers run under w.Mutex, so a waker that creates or
        // destroys a CCliStopWake would block on that mutex.
        const ssize_t n = ::read(readEnd, &byte, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || byte == 'q')
            return;
        StopWakers& w = Wakers();
        std::lock_guard<std::mutex> lock(w.Mutex);
        for (const auto& entry : w.Wakers)
            entry.second();
    }
}

} // namespace

CCliStopSignals::CCliStopSignals()
{
    StopSignalInstallation& s = Installation();
    std::lock_guard<std::mutex> lock(s.Mutex);
    // Only the outermost instance installs anything, and the count is reset only then.
    if (s.Depth++ > 0)
        return;
    g_nStopSignals.store(0);
    // If the pipe or the thread cannot be created, the write end stays at -1: signals are still
    // counted, but no waker is called.
    if (::pipe2(g_stopPipe, O_CLOEXEC) == 0) {
        // The handler must never block on a full pipe.
        ::fcntl(g_stopPipe[1], F_SETFL, ::fcntl(g_stopPipe[1], F_GETFL) | O_NONBLOCK);
        g_stopWriteEnd.store(g_stopPipe[1]);
        try {
            Wakers().Thread = std::thread(RunStopWakers, g_stopPipe[0]);
        } catch (const std::system_error&) {
            g_stopWriteEnd.store(-1);
            ::close(g_stopPipe[0]);
            ::close(g_stopPipe[1]);
            g_stopPipe[0] = g_stopPipe[1] = -1;
        }
    } else {
        g_stopPipe[0] = g_stopPipe[1] = -1;
    }
    // sa_flags stays zero, so there is no SA_RESTART, and a blocking system call interrupted by a
    // stop signal may fail with EINTR.
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < StopSignalInstallation::kCount; ++i)
        sigaction(StopSignalInstallation::kSignals[i], &action, &s.Previous[i]);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    // With SIGPIPE ignored, a write to a closed pipe or socket returns EPIPE instead of ending the
    // process.
    sigaction(SIGPIPE, &ignore, &s.PreviousPipe);
}

CCliStopSignals::~CCliStopSignals()
{
    StopSignalInstallation& s = Installation();
    std::lock_guard<std::mutex> lock(s.Mutex);
    // Only the last instance to go away restores the saved handlers.
    if (--s.Depth > 0)
        return;
    for (size_t i = 0; i < StopSignalInstallation::kCount; ++i)
        sigaction(StopSignalInstallation::kSignals[i], &s.Previous[i], nullptr);
    sigaction(SIGPIPE, &s.PreviousPipe, nullptr);
    // The write end is cleared before anything closes, so the handler stops writing to a
    // descriptor that is about to be closed and may be reused.
    g_stopWriteEnd.store(-1);
    if (g_stopPipe[1] >= 0) {
        // 'q' makes the reader thread return, and the thread is joined before the pipe is closed,
        // so it never reads a closed descriptor.
        const char quit = 'q';
        [[maybe_unused]] const ssize_t n = ::write(g_stopPipe[1], &quit, 1);
        if (Wakers().Thread.joinable())
            Wakers().Thread.join();
        ::close(g_stopPipe[0]);
        ::close(g_stopPipe[1]);
        g_stopPipe[0] = g_stopPipe[1] = -1;
    }
}

CCliStopWake::CCliStopWake(std::function<void()> wake)
{
    // Registers wake for the lifetime of this object. It is called on the reader thread after each
    // stop signal, not inside the handler.
    StopWakers& w = Wakers();
    std::lock_guard<std::mutex> lock(w.Mutex);
    m_nId = w.NextId++;
    w.Wakers.emplace_back(m_nId, std::move(wake));
}

CCliStopWake::~CCliStopWake()
{
    StopWakers& w = Wakers();
    std::lock_guard<std::mutex> lock(w.Mutex);
    // Removal is by id, so other wakers, including ones holding equal functions, stay registered.
    std::erase_if(w.Wakers, [&](const auto& entry) { return entry.first == m_nId; });
}

int CCliStopSignals::Count()
{
    // Number of stop signals since the outermost CCliStopSignals was installed.
    return g_nStopSignals.load();
}
