// Helpers shared by the flash tests: scratch files, and a recorder of the
// message boxes the dialog would show for the flash jobs' events.
#pragma once

#include "DialogWords.h"
#include "FlashFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace flashtest {

// The defaulted == lets tests compare whole vectors of messages at once.
struct Message
{
    std::string Text;
    std::string Caption;
    MessageIcon Icon;
    bool operator==(const Message&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Message& m)
{
    // Indexed by the enum value, so this order must follow MessageIcon's order.
    static const char* const icons[] = {"Error", "Information", "Warning"};
    return os << "{\"" << m.Text << "\", \"" << m.Caption << "\", " << icons[static_cast<int>(m.Icon)]
              << "}";
}

// Turns job events into the boxes the dialog would show; events for which FlashJobMessageBox gives
// no box are dropped. The mutex is needed because jobs report from their workers while the test
// reads.
class CMessageRecorder : public CFlashJobObserver
{
public:
    void OnFlashJobEvent(const FlashJobEvent& event) override
    {
        JobMessageBox box;
        if (FlashJobMessageBox(event, box))
            ShowMessage(box.Text.c_str(), box.Caption.c_str(), box.Icon);
    }
    // Answers every job with a default-constructed BurnAreaChoice.
    BurnAreaChoice CurrentBurnAreaChoice() override { return BurnAreaChoice(); }
    void ShowMessage(const char* text, const char* caption, MessageIcon icon)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_messages.push_back({text, caption, icon});
    }
    // Returns a copy taken under the lock, so the caller never reads the vector while a worker
    // appends to it.
    std::vector<Message> Messages() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_messages;
    }
    void ClearMessages()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_messages.clear();
    }

private:
    mutable std::mutex m_mutex;
    std::vector<Message> m_messages;
};

// A directory of its own for one test, removed afterwards. Dumps flush every
// chunk, so it lives in memory (/dev/shm) when the machine has it.
class CScratchDir
{
public:
    CScratchDir()
    {
        const std::filesystem::path shm = "/dev/shm";
        std::error_code ec;
        // Falls back to googletest's temporary directory where /dev/shm is missing.
        std::string base = std::filesystem::is_directory(shm, ec) ? shm.string() : testing::TempDir();
        std::string pattern = base + "/pellaro-flash-XXXXXX";
        // mkdtemp needs a writable, NUL-terminated buffer, which a std::string's data does not
        // guarantee before C++17.
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        // If mkdtemp fails, m_path stays empty and the destructor removes nothing.
        if (mkdtemp(name.data()))
            m_path = name.data();
    }
    ~CScratchDir()
    {
        std::error_code ec;
        if (!m_path.empty())
            std::filesystem::remove_all(m_path, ec);
    }
    // Not copyable, so only one object ever removes the directory.
    CScratchDir(const CScratchDir&) = delete;
    CScratchDir& operator=(const CScratchDir&) = delete;

    std::string File(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// Bytes that differ from one address to the next and from seed to seed.
inline std::vector<uint8_t> RandomBytes(size_t length, uint32_t seed)
{
    std::vector<uint8_t> bytes(length);
    // seed + 1 keeps seed 0 from starting at state 0, so each seed starts differently.
    uint64_t state = 0x9E3779B97F4A7C15ull * (seed + 1);
    for (size_t i = 0; i < length; i += 8) {
        uint64_t v = (state += 0x9E3779B97F4A7C15ull);   // splitmix64
        v = (v ^ (v >> 30)) * 0xBF58476D1CE4E5B9ull;
        v = (v ^ (v >> 27)) * 0x94D049BB133111EBull;
        v ^= v >> 31;
        // The final block copies only the bytes left: a length of 13 takes 8 and then 5.
        std::memcpy(bytes.data() + i, &v, std::min<size_t>(8, length - i));
    }
    return bytes;
}

inline void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<uint8_t> ReadBytes(const std::string& path)
{
    // ios::ate opens at the end, so tellg gives the size. A missing file gives an empty vector, as
    // does an empty one.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in)
        return {};
    std::vector<uint8_t> bytes(static_cast<size_t>(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

// Lower-case hex digits of the bytes, without separators.
inline std::string HexOf(const uint8_t* bytes, size_t count)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        // High nibble first: the byte 0xA5 becomes "a5".
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0F];
    }
    return text;
}

} // namespace flashtest
