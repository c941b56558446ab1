/*
 * Records the report traffic of a HID session as JSON lines, and plays such a file back in place
 * of a device. CHidRecordingBackend wraps another backend and gives each opened connection a
 * CRecordingConnection. From the first successful Lock on, that connection writes one header line
 * and then one line per output or input report, all through WriteLine. CHidReplayBackend::Load
 * checks a file into a list of calls. Its single node opens to a CReplayConnection, which answers
 * each call with the next recorded one and fails with EPROTO on any mismatch. UsedUp then tells
 * whether every recorded call was consumed.
 */
#include "HidRecording.h"

#include "BoundedRead.h"
#include "HexFormat.h"
#include "HidCaps.h"

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>

namespace {

// The largest line of a recording: a report of 65535 bytes (the most a HID
// report can hold) or a report descriptor of that size, in hex, with the
// call's other fields. Anything longer is not a recording.
constexpr size_t kMaxRecordingLine = 1024 * 1024;
// The whole recording: a burn of the largest chip with its backup and
// compare reads is about 512 MB of hex; twice that is not a recording.
constexpr uint64_t kMaxRecordingBytes = 1024ull * 1024 * 1024;

double Now()
{
    // Seconds on the steady clock; only differences are meaningful, which is how Elapsed uses it.
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// ---------------------------------------------------------------------------
// The lines of a recording are flat JSON objects: string, number, true,
// false and null values.

struct JsonValue
{
    // A "null" value keeps the default Null kind.
    enum Type { String, Number, Bool, Null } Kind = Null;
    std::string Text;
    double Value = 0;
    bool Flag = false;
};

// Parses one line holding a single object of string, number, boolean and null values; nested
// objects and arrays fail. Clears out first, and on failure puts a short reason in why.
bool ParseFlatObject(const std::string& line, std::map<std::string, JsonValue>& out, std::string& why)
{
    out.clear();
    size_t i = 0;
    // Carriage returns count as blanks, so a line ending in CR LF still parses.
    const auto skip = [&]() {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r'))
            ++i;
    };
    // Reads a quoted string and leaves i just past its closing quote. A backslash keeps the next
    // character as it is, except n and t, which become newline and tab; so \" gives a quote. Fails
    // when the closing quote is missing.
    const auto string = [&](std::string& s) {
        if (i >= line.size() || line[i] != '"')
            return false;
        ++i;
        s.clear();
        while (i < line.size() && line[i] != '"') {
            if (line[i] == '\\') {
                if (i + 1 >= line.size())
                    return false;
                const char e = line[i + 1];
                s += e == 'n' ? '\n' : e == 't' ? '\t' : e;
                i += 2;
                continue;
            }
            s += line[i++];
        }
        if (i >= line.size())
            return false;
        ++i;
        return true;
    };
    skip();
    if (i >= line.size() || line[i] != '{') {
        why = "not a JSON object";
        return false;
    }
    ++i;
    skip();
    // An empty object "{}" is accepted.
    if (i < line.size() && line[i] == '}') {
        ++i;
    } else {
        for (;;) {
            skip();
            std::string key;
            if (!string(key)) {
                why = "a key is not a string";
                return false;
            }
            skip();
            if (i >= line.size() || line[i] != ':') {
                why = "no ':' after \"" + key + "\"";
                return false;
            }
            ++i;
            skip();
            JsonValue v;
            if (i < line.size() && line[i] == '"') {
                v.Kind = JsonValue::String;
                if (!string(v.Text)) {
                    why = "the value of \"" + key + "\" is cut off";
                    return false;
                }
            } else if (line.compare(i, 4, "true") == 0 || line.compare(i, 5, "false") == 0) {
                v.Kind = JsonValue::Bool;
                v.Flag = line[i] == 't';
                i += v.Flag ? 4 : 5;
            } else if (line.compare(i, 4, "null") == 0) {
                i += 4;
            } else {
                // strtod takes as much of a number as it can and sets end after it. For "12.5,"
                // Value is 12.5 and i stops at the comma. When strtod takes nothing, the value is
                // none of the allowed kinds.
                char* end = nullptr;
                v.Value = std::strtod(line.c_str() + i, &end);
                if (end == line.c_str() + i) {
                    why = "the value of \"" + key + "\" is not a string, number, true, false or null";
                    return false;
                }
                v.Kind = JsonValue::Number;
                i = static_cast<size_t>(end - line.c_str());
            }
            // A repeated key keeps only its last value.
            out[key] = v;
            skip();
            if (i < line.size() && line[i] == ',') {
                ++i;
                continue;
            }
            if (i < line.size() && line[i] == '}') {
                ++i;
                break;
            }
            why = "the object does not end after \"" + key + "\"";
            return false;
        }
    }
    skip();
    // Anything but blanks after the closing brace fails the line.
    if (i != line.size()) {
        why = "text after the object";
        return false;
    }
    return true;
}

// Succeeds only for a number key whose value lies in 0..max. For example, report_id 256 fails
// against a max of 0xFF.
bool Number(const std::map<std::string, JsonValue>& o, const char* key, double max, double& value)
{
    const auto it = o.find(key);
    if (it == o.end() || it->second.Kind != JsonValue::Number || it->second.Value < 0 ||
        it->second.Value > max)
        return false;
    value = it->second.Value;
    return true;
}

// Succeeds only for a string key; value is left unchanged otherwise.
bool Text(const std::map<std::string, JsonValue>& o, const char* key, std::string& value)
{
    const auto it = o.find(key);
    if (it == o.end() || it->second.Kind != JsonValue::String)
        return false;
    value = it->second.Text;
    return true;
}

// ---------------------------------------------------------------------------
// Recording

// A port or serial as a JSON string's content: printable ASCII, without the
// characters that would need escaping.
std::string JsonSafe(const std::string& text)
{
    // Keeps at most 128 characters and turns every control, non-ASCII, quote or backslash
    // character into '_'. For example, 1-2"x becomes 1-2_x.
    std::string safe;
    for (const char ch : text.substr(0, 128))
        safe += (ch >= 0x20 && ch < 0x7F && ch != '"' && ch != '\\') ? ch : '_';
    return safe;
}

// Passes every call on to the wrapped connection. It keeps the last attributes and descriptor
// read, for the header line. Report calls are written only after the first successful Lock.
class CRecordingConnection : public CHidConnection
{
public:
    CRecordingConnection(CHidRecordingBackend& backend, std::unique_ptr<CHidConnection> inner,
                         std::string tool, std::string transport, std::string port, std::string serial)
        : m_backend(backend), m_inner(std::move(inner)), m_tool(std::move(tool)),
          m_transport(std::move(transport)), m_port(JsonSafe(port)), m_serial(JsonSafe(serial))
    {
    }

    bool GetAttributes(HidAttributes& attributes) override
    {
        const bool ok = m_inner->GetAttributes(attributes);
        // The header written at Lock uses what was kept here. Attributes and descriptor must
        // therefore be read before Lock for the header to carry them.
        if (ok)
            m_attributes = attributes;
        return ok;
    }
    bool GetReportDescriptor(std::vector<uint8_t>& descriptor) override
    {
        const bool ok = m_inner->GetReportDescriptor(descriptor);
        if (ok)
            m_descriptor = descriptor;
        return ok;
    }
    bool SetOutputReport(const uint8_t* report, uint32_t length, int& error) override
    {
        const bool ok = m_inner->SetOutputReport(report, length, error);
        // An output line's count is the whole report length, or 0 when there are no bytes.
        Record(true, length, report, report ? length : 0, ok, error);
        return ok;
    }
    bool GetInputReport(uint8_t* buffer, uint32_t lengthArgument, uint32_t bufferSize,
                        uint32_t& received, int& error) override
    {
        // The requested ID is taken before the call because the answer overwrites the buffer's
        // first byte.
        const uint8_t id = buffer && bufferSize ? buffer[0] : 0;
        const bool ok = m_inner->GetInputReport(buffer, lengthArgument, bufferSize, received, error);
        m_id = id;
        // A failed input request is recorded with no answer bytes and a count of 0.
        Record(false, lengthArgument, buffer, ok ? received : 0, ok, error);
        return ok;
    }
    const char* ErrorDetail() const override { return m_inner->ErrorDetail(); }
    bool Lock(int& error) override
    {
        if (!m_inner->Lock(error))
            return false;
        // The device a program takes is the one recorded.
        if (!m_bRecording) {
            m_bRecording = true;
            std::string line;
            char head[256];
            const std::time_t now = std::time(nullptr);
            std::tm utc{};
            // The time stamp is in UTC.
            gmtime_r(&now, &utc);
            char stamp[32];
            std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
            // The header ends with the descriptor's opening quote. Its hex follows, and then port
            // and serial close the object.
            std::snprintf(head, sizeof head,
                          "{\"format\":%d,\"tool\":\"%s\",\"transport\":\"%s\",\"vendor\":%u,"
                          "\"product\":%u,\"version\":%u,\"time\":\"%s\",\"descriptor\":\"",
                          kHidRecordingFormat, m_tool.c_str(), m_transport.c_str(),
                          m_attributes.VendorID, m_attributes.ProductID, m_attributes.VersionNumber,
                          stamp);
            line = head;
            AppendHexBytes(line, m_descriptor.data(), m_descriptor.size(), false);
            line += "\",\"port\":\"" + m_port + "\",\"serial\":\"" + m_serial + "\"}";
            m_backend.WriteLine(line);
        }
        return true;
    }

private:
    // Each line numbers the call from 1 within this connection. t is seconds since the backend was
    // created. An output's report ID is its first sent byte, or 0 with none; an input's is the ID
    // saved before the call. errno is 0 when the call succeeded.
    void Record(bool output, uint32_t length, const uint8_t* bytes, uint32_t count, bool ok, int error)
    {
        if (!m_bRecording)
            return;
        char head[200];
        std::snprintf(head, sizeof head,
                      "{\"seq\":%zu,\"t\":%.6f,\"kind\":\"%s\",\"report_id\":%u,\"length\":%u,",
                      ++m_nSequence, m_backend.Elapsed(), output ? "output" : "input",
                      output ? (bytes && count ? bytes[0] : 0u) : m_id, length);
        // One line buffer for every call: it grows to the largest report once.
        m_line.assign(head);
        m_line += output ? "\"sent\":\"" : "\"answer\":\"";
        if (bytes)
            AppendHexBytes(m_line, bytes, count, false);
        char tail[80];
        std::snprintf(tail, sizeof tail, "\",\"count\":%u,\"ok\":%s,\"errno\":%d}", count,
                      ok ? "true" : "false", ok ? 0 : error);
        m_line += tail;
        m_backend.WriteLine(m_line);
    }

    CHidRecordingBackend& m_backend;
    std::unique_ptr<CHidConnection> m_inner;
    std::string m_tool;
    std::string m_transport;
    std::string m_port;
    std::string m_serial;
    HidAttributes m_attributes;
    std::vector<uint8_t> m_descriptor;
    bool m_bRecording = false;
    size_t m_nSequence = 0;
    std::string m_line;
    // The report ID of the last input request, read from the buffer before the wrapped call.
    uint8_t m_id = 0;
};

// ---------------------------------------------------------------------------
// Replay

class CReplayConnection : public CHidConnection
{
public:
    // Answers calls from the backend's loaded recording. The position m_nNext lives in the
    // backend, so every replay connection consumes the same sequence of calls.
    explicit CReplayConnection(CHidReplayBackend& backend) : m_backend(backend) {}

    bool GetAttributes(HidAttributes& attributes) override
    {
        // Attributes and descriptor come from the recording's first line, so these never fail.
        attributes = m_backend.m_attributes;
        return true;
    }
    bool GetReportDescriptor(std::vector<uint8_t>& descriptor) override
    {
        descriptor = m_backend.m_descriptor;
        return true;
    }
    bool SetOutputReport(const uint8_t* report, uint32_t length, int& error) override
    {
        const HidRecordedCall* call = Next(true, length, error);
        if (!call)
            return false;
        // Next has already checked kind and length, so this compares the bytes. Sent 01 02 03
        // against recorded 01 02 04 differs at byte 2. A recorded call with fewer bytes than the
        // length also counts as a difference.
        for (uint32_t i = 0; i < length; ++i) {
            if (i >= call->Bytes.size() || report[i] != call->Bytes[i]) {
                std::snprintf(m_detail, sizeof m_detail,
                              "call %zu (line %zu of the recording) differs at byte %u: 0x%02x sent, "
                              "0x%02x recorded",
                              m_backend.m_nNext, call->Line, i, report[i],
                              i < call->Bytes.size() ? call->Bytes[i] : 0u);
                error = EPROTO;
                return false;
            }
        }
        // A matching call returns the recorded outcome, with its recorded error number when it
        // failed.
        error = call->Ok ? 0 : call->Errno;
        return call->Ok;
    }
    bool GetInputReport(uint8_t* buffer, uint32_t lengthArgument, uint32_t bufferSize,
                        uint32_t& received, int& error) override
    {
        received = 0;
        const HidRecordedCall* call = Next(false, lengthArgument, error);
        if (!call)
            return false;
        // The first buffer byte holds the requested report ID, which must equal the recorded one.
        if (call->ReportId != buffer[0]) {
            std::snprintf(m_detail, sizeof m_detail,
                          "call %zu (line %zu of the recording) asks for report %u, the recording for %u",
                          m_backend.m_nNext, call->Line, buffer[0], call->ReportId);
            error = EPROTO;
            return false;
        }
        if (!call->Ok) {
            error = call->Errno;
            return false;
        }
        // Copies at most bufferSize bytes: a 64-byte recorded answer into a 32-byte buffer gives
        // 32.
        const uint32_t count = static_cast<uint32_t>(std::min<size_t>(call->Bytes.size(), bufferSize));
        std::memcpy(buffer, call->Bytes.data(), count);
        received = count;
        error = 0;
        return true;
    }
    // Null when the last call left no detail.
    const char* ErrorDetail() const override { return m_detail[0] ? m_detail : nullptr; }

private:
    // The recorded call that answers this one, or null (with the reason).
    const HidRecordedCall* Next(bool output, uint32_t length, int& error)
    {
        // The detail is cleared so it describes only this call. m_nNext advances even when the
        // call fails, so a rejected call is still consumed and numbers stay 1-based.
        m_detail[0] = '\0';
        const size_t number = ++m_backend.m_nNext;
        // Every recorded call is already consumed.
        if (number > m_backend.m_calls.size()) {
            std::snprintf(m_detail, sizeof m_detail,
                          "call %zu comes after the end of the recording (%zu calls)", number,
                          m_backend.m_calls.size());
            error = EPROTO;
            return nullptr;
        }
        const HidRecordedCall& call = m_backend.m_calls[number - 1];
        // Kind and length must both match: an input request of 0x40 against a recorded 0x41 fails.
        if (call.IsOutput != output || call.Length != length) {
            std::snprintf(m_detail, sizeof m_detail,
                          "call %zu (line %zu of the recording) is an %s of length 0x%x, the "
                          "recording has an %s of length 0x%x",
                          number, call.Line, output ? "output report" : "input request", length,
                          call.IsOutput ? "output report" : "input request", call.Length);
            error = EPROTO;
            return nullptr;
        }
        return &call;
    }

    CHidReplayBackend& m_backend;
    char m_detail[256] = "";
};

} // namespace

// ---------------------------------------------------------------------------

CHidRecordingBackend::CHidRecordingBackend(CHidBackend& inner, std::string transport,
                                           std::string toolVersion)
    : m_pInner(&inner), m_transport(std::move(transport)), m_toolVersion(std::move(toolVersion)),
      m_start(Now())
{
}

CHidRecordingBackend::~CHidRecordingBackend()
{
    if (m_file)
        std::fclose(m_file);
}

bool CHidRecordingBackend::Open(const std::string& path)
{
    // "w" truncates an existing file; the glibc "e" flag opens it close-on-exec.
    m_file = std::fopen(path.c_str(), "we");
    return m_file != nullptr;
}

// Remembers each node's port and serial by path, so that Open can put them into the header; the
// node list itself passes through unchanged.
bool CHidRecordingBackend::Enumerate(std::vector<HidNodeInfo>& nodes)
{
    if (!m_pInner->Enumerate(nodes))
        return false;
    // The same mutex guards this map and the file written by WriteLine.
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const HidNodeInfo& node : nodes)
        m_whereabouts[node.Path] = {node.Port, node.Serial};
    return true;
}

std::unique_ptr<CHidConnection> CHidRecordingBackend::Open(const std::string& path, HidOpenError& error)
{
    std::unique_ptr<CHidConnection> inner = m_pInner->Open(path, error);
    if (!inner)
        return nullptr;
    // A path not seen by Enumerate gets an empty port and serial.
    std::pair<std::string, std::string> where;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto found = m_whereabouts.find(path);
        if (found != m_whereabouts.end())
            where = found->second;
    }
    return std::make_unique<CRecordingConnection>(*this, std::move(inner), m_toolVersion, m_transport,
                                                  where.first, where.second);
}

void CHidRecordingBackend::WriteLine(const std::string& line)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_file)
        return;
    std::fwrite(line.data(), 1, line.size(), m_file);
    std::fputc('\n', m_file);
    // Flushing after each line keeps every call written so far if the run stops early.
    std::fflush(m_file);
}

double CHidRecordingBackend::Elapsed() const
{
    return Now() - m_start;
}

// Reads the file in bounded lines. The first line is the header, with format, IDs, descriptor and
// the optional port, serial and transport; each later line is one call. The call list and m_nNext
// start over, and most errors name the path and line.
bool CHidReplayBackend::Load(const std::string& path, std::string& error)
{
    CBoundedLineReader in(kMaxRecordingLine, kMaxRecordingBytes);
    if (!in.Open(path)) {
        error = "cannot read " + path + ": " + std::strerror(in.Errno());
        return false;
    }
    m_calls.clear();
    m_nNext = 0;
    std::string line;
    size_t number = 0;
    std::map<std::string, JsonValue> o;
    std::string why;
    const auto fail = [&](const std::string& what) {
        error = path + ", line " + std::to_string(number) + ": " + what;
        return false;
    };
    for (;;) {
        const BoundedReadStatus status = in.Next(line);
        if (status == BoundedReadStatus::End)
            break;
        // Counting before the checks gives the failing line its 1-based number in the message.
        ++number;
        if (status == BoundedReadStatus::Error) {
            error = "cannot read " + path + ": " + std::strerror(in.Errno());
            m_calls.clear();
            return false;
        }
        if (status == BoundedReadStatus::LineTooLong) {
            m_calls.clear();
            return fail("longer than " + std::to_string(kMaxRecordingLine) + " bytes");
        }
        if (status == BoundedReadStatus::TooLarge) {
            error = path + ": larger than " + std::to_string(kMaxRecordingBytes) + " bytes";
            m_calls.clear();
            return false;
        }
        if (!ParseFlatObject(line, o, why)) {
            // An empty last line is only the file's end.
            std::string next;
            // An empty line ends the load only when the reader has nothing after it; elsewhere it
            // fails as not an object.
            if (line.empty() && in.Next(next) == BoundedReadStatus::End)
                break;
            return fail(why);
        }
        double value = 0;
        if (number == 1) {
            if (!Number(o, "format", 1e9, value))
                return fail("the first line names no format version");
            // The format is compared after conversion to int, so 1.9 reads as 1.
            if (static_cast<int>(value) != kHidRecordingFormat)
                return fail("format version " + std::to_string(static_cast<long>(value)) +
                            " is not the version " + std::to_string(kHidRecordingFormat) +
                            " this tool reads");
            double vendor = 0, product = 0, version = 0;
            std::string descriptor;
            if (!Number(o, "vendor", 0xFFFF, vendor) || !Number(o, "product", 0xFFFF, product) ||
                !Number(o, "version", 0xFFFF, version) || !Text(o, "descriptor", descriptor))
                return fail("the first line lacks the interface's vendor, product, version or descriptor");
            // The descriptor must be at least one hex byte.
            if (!ParseHexBytes(descriptor, m_descriptor) || m_descriptor.empty())
                return fail("the report descriptor is not hexadecimal bytes");
            // Recordings before port and serial were kept have neither.
            if (!Text(o, "port", m_port))
                m_port.clear();
            if (!Text(o, "serial", m_serial))
                m_serial.clear();
            // The descriptor is parsed only to check it; the collections are discarded, and a
            // failure names its byte offset.
            std::vector<HidPreparsedData> collections;
            size_t offset = 0;
            const HidParseResult parsed =
                ParseReportDescriptor(m_descriptor.data(), m_descriptor.size(), collections, &offset);
            if (parsed != HidParseResult::Ok)
                return fail(std::string("the report descriptor does not parse: ") +
                            HidParseResultText(parsed) + " at byte " + std::to_string(offset));
            m_attributes.VendorID = static_cast<uint16_t>(vendor);
            m_attributes.ProductID = static_cast<uint16_t>(product);
            m_attributes.VersionNumber = static_cast<uint16_t>(version);
            // The transport is optional; when it is missing, m_transport keeps its previous value.
            Text(o, "transport", m_transport);
            continue;
        }
        HidRecordedCall call;
        call.Line = number;
        std::string kind, bytes;
        double id = 0, length = 0, count = 0, seq = 0, err = 0;
        // Calls must be numbered from 1 without gaps, so the third call line must say seq 3.
        if (!Number(o, "seq", 1e12, seq) || static_cast<size_t>(seq) != m_calls.size() + 1)
            return fail("the calls are not numbered 1, 2, 3, ... in order");
        if (!Text(o, "kind", kind) || (kind != "output" && kind != "input"))
            return fail("\"kind\" is neither \"output\" nor \"input\"");
        call.IsOutput = kind == "output";
        // Report IDs lie in 0..255 and error numbers in 0..4095.
        if (!Number(o, "report_id", 0xFF, id) || !Number(o, "length", 0xFFFFFFFFu, length) ||
            !Number(o, "count", 0xFFFFFFFFu, count) || !Number(o, "errno", 4095, err))
            return fail("a call lacks its report ID, length, count or errno");
        // An output's bytes come from "sent" and an input's from "answer"; their number must equal
        // "count".
        if (!Text(o, call.IsOutput ? "sent" : "answer", bytes) || !ParseHexBytes(bytes, call.Bytes) ||
            call.Bytes.size() != static_cast<size_t>(count))
            return fail("the call's bytes are not hexadecimal or not as many as its count");
        const auto ok = o.find("ok");
        if (ok == o.end() || ok->second.Kind != JsonValue::Bool)
            return fail("a call lacks its result");
        call.Ok = ok->second.Flag;
        call.Errno = static_cast<int>(err);
        // A failed call needs a nonzero errno, which replay returns as its error.
        if (!call.Ok && call.Errno == 0)
            return fail("a failed call has no errno");
        call.ReportId = static_cast<uint8_t>(id);
        call.Length = static_cast<uint32_t>(length);
        m_calls.push_back(std::move(call));
    }
    // Only a file with no lines at all is empty here.
    if (number == 0)
        return fail("the recording is empty");
    return true;
}

// Presents one node, "replay:0", with the recorded attributes, descriptor, port and serial, so a
// search sees the recorded device.
bool CHidReplayBackend::Enumerate(std::vector<HidNodeInfo>& nodes)
{
    nodes.clear();
    HidNodeInfo info;
    info.Path = "replay:0";
    info.HasAttributes = true;
    info.Attributes = m_attributes;
    info.Descriptor = m_descriptor;
    info.Port = m_port;
    info.Serial = m_serial;
    nodes.push_back(std::move(info));
    return true;
}

std::unique_ptr<CHidConnection> CHidReplayBackend::Open(const std::string& path, HidOpenError& error)
{
    // Any other path is NotFound.
    if (path != "replay:0") {
        error = HidOpenError::NotFound;
        return nullptr;
    }
    error = HidOpenError::None;
    return std::make_unique<CReplayConnection>(*this);
}

// True when every recorded call was consumed. Otherwise why names what is left: with 10 calls and
// m_nNext at 7, 3 are unused and the first is call 8.
bool CHidReplayBackend::UsedUp(std::string& why) const
{
    // m_nNext can exceed the count after a call past the end, so >= also covers that.
    if (m_nNext >= m_calls.size())
        return true;
    const HidRecordedCall& call = m_calls[m_nNext];
    char text[256];
    std::snprintf(text, sizeof text,
                  "the run ended before the recording did: %zu of its %zu calls unused, the first "
                  "call %zu (line %zu), an %s of length 0x%x",
                  m_calls.size() - m_nNext, m_calls.size(), m_nNext + 1, call.Line,
                  call.IsOutput ? "output report" : "input request", call.Length);
    why = text;
    return false;
}
