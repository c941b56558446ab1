// --db values, passwords kept out of them, and how a record left running is shown.
#include "UnitStore.h"

#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

bool StartsWith(const std::string& text, const char* prefix)
{
    // rfind starting at 0 can only match at position 0, so this is a prefix test.
    return text.rfind(prefix, 0) == 0;
}

bool IsUrl(const std::string& text)
{
    return StartsWith(text, "postgresql://") || StartsWith(text, "postgres://");
}

// The start and end of a "password=" value in key=value settings or a URL's
// query ("?password=..."), from `from`; npos when there is none.
size_t FindPasswordValue(const std::string& text, size_t from, size_t& end, bool url)
{
    // Every occurrence of "password" is tried, so a value like "mypassword=x" is skipped and a
    // later real key is still found.
    for (size_t at = text.find("password", from); at != std::string::npos; at = text.find("password", at + 1)) {
        // A whole key: at the start, after a space, '?' or '&'.
        if (at > 0 && text[at - 1] != ' ' && text[at - 1] != '\t' && text[at - 1] != '?' && text[at - 1] != '&')
            continue;
        // Skips the 8 letters of "password"; spaces may stand before '='.
        size_t p = at + 8;
        while (p < text.size() && text[p] == ' ')
            ++p;
        if (p >= text.size() || text[p] != '=')
            continue;
        ++p;
        // In a URL query no spaces are skipped after '='; in key=value settings they are.
        while (!url && p < text.size() && text[p] == ' ')
            ++p;
        size_t e = p;
        // A URL value runs to the next '&'. A quoted value runs to and includes its closing quote,
        // and a backslash skips the next character. A bare value runs to whitespace. For "host=h
        // password='a b' user=u", the span covers "'a b'".
        if (url) {
            while (e < text.size() && text[e] != '&')
                ++e;
        } else if (e < text.size() && text[e] == '\'') {
            for (++e; e < text.size() && text[e] != '\''; ++e)
                if (text[e] == '\\')
                    ++e;
            // Keeps end within the text when the closing quote is missing.
            e = std::min(e + 1, text.size());
        } else {
            while (e < text.size() && text[e] != ' ' && text[e] != '\t')
                ++e;
        }
        end = e;
        return p;
    }
    return std::string::npos;
}

// The password of a URL's user part ("user:SECRET@host"): its start and end.
size_t FindUrlPassword(const std::string& text, size_t& end)
{
    const size_t scheme = text.find("://");
    if (scheme == std::string::npos)
        return std::string::npos;
    const size_t authority = scheme + 3;
    size_t stop = text.find_first_of("/?", authority);
    if (stop == std::string::npos)
        stop = text.size();
    const size_t at = text.rfind('@', stop);
    if (at == std::string::npos || at < authority)
        return std::string::npos;
    const size_t colon = text.find(':', authority);
    if (colon == std::string::npos || colon > at)
        return std::string::npos;
    end = at;
    return colon + 1;
}

} // namespace

std::string MaskDbPassword(const std::string& text)
{
    std::string masked = text;
    size_t end = 0;
    // Every URL in the text (a libpq message may quote one).
    for (size_t from = 0; (from = masked.find("://", from)) != std::string::npos; from += 3) {
        // The URL is taken to begin after the last space before "://", so a URL quoted inside a
        // message is masked in place.
        size_t begin = masked.rfind(' ', from);
        begin = begin == std::string::npos ? 0 : begin + 1;
        std::string url = masked.substr(begin);
        const size_t p = FindUrlPassword(url, end);
        // An empty password ("u:@h") gives end == p and is left as it is.
        if (p != std::string::npos && end > p)
            masked.replace(begin + p, end - p, "***");
    }
    const bool url = IsUrl(masked);
    // The search restarts just past the "***" that replaced the value, so the masked text is not
    // matched again.
    for (size_t p = FindPasswordValue(masked, 0, end, url); p != std::string::npos;
         p = FindPasswordValue(masked, p + 3, end, url))
        masked.replace(p, end - p, "***");
    return masked;
}

bool ParseDbTarget(const std::string& text, DbTarget& target, std::string& error)
{
    // Starts from a default target, so "none" returns with no store kind set.
    target = DbTarget();
    if (text == "none")
        return true;
    if (StartsWith(text, "sqlite:")) {
        target.Kind = DbKind::Sqlite;
        target.Path = text.substr(7);
        if (target.Path.empty()) {
            error = "--db sqlite: needs a file name (sqlite:PATH)";
            return false;
        }
        return true;
    }
    std::string conn;
    if (IsUrl(text)) {
        conn = text;
    } else if (StartsWith(text, "service:") && text.size() > 8) {
        conn = "service=" + text.substr(8);
    } else if (text.find('=') != std::string::npos) {
        conn = text;
    } else {
        error = "--db: '" + MaskDbPassword(text) +
                "' is none of: none, sqlite:PATH, postgresql://..., service:NAME, or libpq settings (key=value)";
        return false;
    }
    size_t end = 0;
    // A password in either the URL's user part or a password= setting is refused, and the error
    // text shows the value masked.
    if ((IsUrl(conn) && FindUrlPassword(conn, end) != std::string::npos) ||
        FindPasswordValue(conn, 0, end, IsUrl(conn)) != std::string::npos) {
        error = "--db: '" + MaskDbPassword(text) +
                "' holds a password; a command line is visible to every user of the machine. Put it in "
                "~/.pgpass (or the file PGPASSFILE names), a service file, or PGPASSWORD";
        return false;
    }
    target.Kind = DbKind::Postgres;
    target.ConnInfo = conn;
    return true;
}

std::string UnitShownState(const UnitRecord& record, const std::string& thisHost, int staleHours)
{
    // Only records still marked running are reinterpreted; every other state is shown as stored.
    if (record.State != kUnitRunning)
        return record.State;
    if (record.Host == thisHost && record.Pid > 0) {
        // Signal 0 only probes the pid; ESRCH means no such process, while other errors such as
        // EPERM leave it counted as alive.
        if (::kill(static_cast<pid_t>(record.Pid), 0) != 0 && errno == ESRCH)
            return kUnitInterrupted;
        // Its number taken by another program since.
        char comm[64] = {};
        const std::string path = "/proc/" + std::to_string(record.Pid) + "/comm";
        if (FILE* file = std::fopen(path.c_str(), "r")) {
            const bool read = std::fgets(comm, sizeof comm, file) != nullptr;
            std::fclose(file);
            // The process name is compared on its first 7 characters; an unreadable file leaves
            // the unit as running.
            if (read && std::strncmp(comm, "pellaro", 7) != 0)
                return kUnitInterrupted;
        }
    }
    // Elsewhere: no unit takes this long, its station is gone.
    std::time_t limit = std::time(nullptr) - static_cast<std::time_t>(staleHours) * 3600;
    std::tm utc{};
    gmtime_r(&limit, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    // Both texts are UTC in the same ISO layout, so a string comparison orders them by time.
    if (record.Started < text)
        return kUnitInterrupted;
    return kUnitRunning;
}
