// Recording a device's HID traffic into a JSON-lines file, and replaying such
// a file as a device: for support (a technician records a session, support
// replays it without the device) and for regression tests.
//
// The file: a first line with the format version, the tool's version, the
// transport, the interface's attributes, its raw report descriptor (hex) and
// the time; then one line per HID call: sequence number, time offset, kind
// (output or input), report ID, the length argument as passed, the bytes sent
// (output) or answered and their count (input), the result and the errno.
// Nothing else: no file names, no host names.
#pragma once

#include "HidBackend.h"

#include <cstdio>
#include <memory>
#include <map>
#include <mutex>
#include <string>
#include <vector>

constexpr int kHidRecordingFormat = 1;

// A backend that passes everything to another one and writes the traffic of
// the device it takes (the interface a program locks) into a file, one line
// per call, flushed at once so that a crash keeps what happened.
class CHidRecordingBackend : public CHidBackend
{
public:
    CHidRecordingBackend(CHidBackend& inner, std::string transport, std::string toolVersion);
    ~CHidRecordingBackend() override;

    // Opens FILE for writing (replacing it); false with errno set.
    bool Open(const std::string& path);
    // The backend whose traffic is recorded from now on.
    void SetInner(CHidBackend& inner) { m_pInner = &inner; }
    void SetTransport(std::string transport) { m_transport = std::move(transport); }

    bool Enumerate(std::vector<HidNodeInfo>& nodes) override;
    std::unique_ptr<CHidConnection> Open(const std::string& path, HidOpenError& error) override;
    // Devices come and go as the recorded backend tells (nothing is recorded).
    std::unique_ptr<CHidHotplugMonitor> CreateHotplugMonitor() override
    {
        return m_pInner->CreateHotplugMonitor();
    }

    // Used by the connections.
    void WriteLine(const std::string& line);
    double Elapsed() const;

private:
    CHidBackend* m_pInner;
    std::map<std::string, std::pair<std::string, std::string>> m_whereabouts;   // path: port, serial
    std::string m_transport;
    std::string m_toolVersion;
    std::mutex m_mutex;
    FILE* m_file = nullptr;
    double m_start = 0;
};

// One call of a recording.
struct HidRecordedCall
{
    size_t Line = 0;              // line number in the file
    bool IsOutput = false;
    uint8_t ReportId = 0;
    uint32_t Length = 0;          // the length argument as passed
    std::vector<uint8_t> Bytes;   // sent (output) or answered (input)
    bool Ok = true;
    int Errno = 0;
};

// A backend that presents the recorded interface and answers each call from
// the recording, in order. A call that differs from the recorded one (kind,
// length argument, or bytes sent), or comes after the end, fails as refused
// with the call number and the first differing byte in its reason.
class CHidReplayBackend : public CHidBackend
{
public:
    // Reads and checks the whole file; false with the reason (and its line
    // number) in `error`.
    bool Load(const std::string& path, std::string& error);

    bool Enumerate(std::vector<HidNodeInfo>& nodes) override;
    std::unique_ptr<CHidConnection> Open(const std::string& path, HidOpenError& error) override;

    // After a run: true when every recorded call was answered; false with the
    // first unused call (number, line, kind and length) in `why` otherwise.
    bool UsedUp(std::string& why) const;

    // The next call to answer (shared by the connections).
    size_t m_nNext = 0;
    HidAttributes m_attributes;
    std::string m_port;
    std::string m_serial;
    std::vector<uint8_t> m_descriptor;
    std::vector<HidRecordedCall> m_calls;
    std::string m_transport;
};
