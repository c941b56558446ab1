/*
 * Sends every diagnostics line to one process-wide sink, which is standard error until another is
 * installed. The per-thread label is added in a stack buffer before the sink mutex is taken. That
 * mutex is held across each Write, so lines from different threads never mix and a sink cannot be
 * swapped out in the middle of a write. CDiagnosticsCapture installs itself when constructed and
 * puts back the sink it replaced when destroyed, so nested captures unwind in reverse order.
 */
#include "Diagnostics.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace {

class CStderrSink : public CDiagnosticsSink
{
public:
    void Write(const char* text) override
    {
        std::fputs(text, stderr);
        // Flushed after each line so the line is out before the call returns.
        std::fflush(stderr);
    }
};

CStderrSink g_stderrSink;
std::mutex g_sinkMutex;
CDiagnosticsSink* g_pSink = &g_stderrSink;
// Each thread has its own copy; an empty first character means no label.
thread_local char t_szLabel[64] = "";

} // namespace

void SetDiagnosticsThreadLabel(const char* label)
{
    std::snprintf(t_szLabel, sizeof t_szLabel, "%s", label ? label : "");
}

const char* DiagnosticsThreadLabel()
{
    return t_szLabel;
}

CDiagnosticsSink* SetDiagnosticsSink(CDiagnosticsSink* sink)
{
    std::lock_guard<std::mutex> lock(g_sinkMutex);
    CDiagnosticsSink* previous = g_pSink;
    // Null falls back to the stderr sink, so g_pSink is never null and DebugOutput needs no check.
    g_pSink = sink ? sink : &g_stderrSink;
    return previous;
}

void DebugOutput(const char* text)
{
    text = text ? text : "";
    // Has room for a 1023-character line, the 63-character label, the brackets and the space;
    // anything longer is cut by snprintf.
    char labelled[1024 + sizeof t_szLabel + 4];
    if (t_szLabel[0]) {
        std::snprintf(labelled, sizeof labelled, "[%s] %s", t_szLabel, text);
        text = labelled;
    }
    // Taken only after formatting, so the lock covers just the sink's Write.
    std::lock_guard<std::mutex> lock(g_sinkMutex);
    g_pSink->Write(text);
}

void DebugOutputF(const char* format, ...)
{
    char line[1024];
    va_list args;
    va_start(args, format);
    // Cuts the text at 1023 characters and always ends it with a terminator.
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    DebugOutput(line);
}

CDiagnosticsCapture::CDiagnosticsCapture() : m_pPrevious(SetDiagnosticsSink(this)) {}

CDiagnosticsCapture::~CDiagnosticsCapture()
{
    SetDiagnosticsSink(m_pPrevious);
}

void CDiagnosticsCapture::Write(const char* text)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.emplace_back(text);
}

std::vector<std::string> CDiagnosticsCapture::Lines() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Returns a copy, so the caller can go through it while other threads keep writing.
    return m_lines;
}

bool CDiagnosticsCapture::Contains(const std::string& line) const
{
    return Count(line) > 0;
}

size_t CDiagnosticsCapture::Count(const std::string& line) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    size_t n = 0;
    // Lines are compared whole, including any trailing "\n" the writer added.
    for (const std::string& l : m_lines)
        if (l == line)
            ++n;
    return n;
}

void CDiagnosticsCapture::Clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.clear();
}
