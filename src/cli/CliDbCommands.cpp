// history, report, db status, db flush: the questions a line asks of its
// unit records.
#include "CliCommands.h"
#include "CliCommandList.h"
#include "CliUnitRecord.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>

namespace {

// The store to read: --db, else the station's default file when it exists.
int OpenForReading(CliContext& c, std::unique_ptr<CUnitStore>& store)
{
    // Without --db the default file must already exist, so a missing or unresolvable default path
    // fails as a File failure that names the path when there is one, instead of opening a store
    // with nothing in it.
    if (c.Global.Db.empty()) {
        const std::string path = DefaultUnitDbPath();
        struct stat info {};
        if (path.empty() || ::stat(path.c_str(), &info) != 0)
            return c.Fail(FailureKind::File, "no unit records yet" + (path.empty() ? std::string() : " in " + path) +
                                                 " (a station writes them there; or give --db)");
    }
    // The second argument asks for the store to be opened for reading; a successful open with no
    // store behind it is the --db none case, which has nothing to read.
    const int status = OpenUnitStoreFor(c, true, store);
    if (status == CLI_EXIT_OK && !store)
        return c.Usage("--db none holds no records");
    return status;
}

std::string HostName()
{
    // The buffer starts zeroed and gethostname gets one byte less than its size, so the last byte
    // stays zero and the name is terminated even when it is cut short.
    char name[256] = {};
    // A failing call or an empty name falls back to "localhost", so UnitShownState always gets a
    // non-empty host.
    if (gethostname(name, sizeof name - 1) != 0 || !name[0])
        return "localhost";
    return name;
}

// Seconds between two record times ("" when either is missing or unreadable).
std::string Duration(const std::string& from, const std::string& to)
{
    // Parses a record time of the form date, 'T', time, a three-digit millisecond part and 'Z';
    // any other shape makes sscanf match fewer than 7 fields and the lambda return false.
    const auto seconds = [](const std::string& t, double& value) {
        std::tm tm{};
        int ms = 0;
        if (std::sscanf(t.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                        &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &ms) != 7)
            return false;
        // struct tm counts years from 1900 and months from 0, while the record text holds the
        // calendar year and a month from 1.
        tm.tm_year -= 1900;
        tm.tm_mon -= 1;
        // timegm reads the fields as UTC, matching the trailing 'Z', and the milliseconds are
        // added as a fraction: a start at 08:00:00.000 and an end at 08:01:30.500 give 90.5 s.
        value = static_cast<double>(timegm(&tm)) + ms / 1000.0;
        return true;
    };
    double a = 0, b = 0;
    if (!seconds(from, a) || !seconds(to, b))
        return std::string();
    char text[32];
    // The difference is not clamped, so an end earlier than the start prints a negative duration.
    std::snprintf(text, sizeof text, "%.1f s", b - a);
    return text;
}

std::string Short(const std::string& sha)
{
    // Keeps the first 12 characters of a hash for display; shorter text, including the "-"
    // placeholder used for records without an image, is returned whole.
    return sha.size() > 12 ? sha.substr(0, 12) : sha;
}

std::string OrDash(const std::string& text)
{
    return text.empty() ? "-" : text;
}

// Writes one record as a JSON object; shown is the state worked out for display and recorded_state
// the state as stored, and the two can differ.
void RecordJson(CJsonWriter& json, const UnitRecord& r, const std::string& shown)
{
    // Empty optional fields become JSON null rather than "", so a reader can tell an absent value
    // from text; unit_id, state, station_id, host, command and started are always written as
    // strings.
    const auto optional = [&](const char* key, const std::string& value) {
        json.Key(key);
        value.empty() ? json.Null() : json.String(value);
    };
    json.BeginObject().Field("unit_id", r.UnitId).Field("state", shown).Field("recorded_state", r.State);
    json.Field("station_id", r.StationId).Field("host", r.Host).Field("command", r.Command);
    optional("port", r.Port);
    optional("serial", r.Serial);
    optional("transport", r.Transport);
    optional("chip", r.Chip);
    optional("image", r.ImageFile);
    optional("image_sha256", r.ImageSha);
    optional("backup", r.BackupFile);
    optional("backup_sha256", r.BackupSha);
    json.Field("started", r.Started);
    optional("ended", r.Ended);
    optional("failure_kind", r.FailureKind);
    optional("failure_message", r.FailureMessage);
    optional("tool_version", r.ToolVersion);
    json.Key("steps").BeginArray();
    for (const UnitStep& s : r.Steps) {
        json.BeginObject().Field("name", s.Name).Field("started", s.Started);
        optional("ended", s.Ended);
        optional("result", s.Result);
        json.EndObject();
    }
    json.EndArray().EndObject();
}

// A time given to --since or --until: a date, or a date and time, in UTC.
bool IsTimeArg(const std::string& text)
{
    // Only a prefix of the pattern is compared: 10 characters is a date, 13 adds the hour, 16 the
    // minutes and 19 the seconds; the length test keeps the index inside the pattern.
    static const char pattern[] = "dddd-dd-ddTdd:dd:dd";
    if (text.size() != 10 && text.size() != 13 && text.size() != 16 && text.size() != 19)
        return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char want = pattern[i];
        // A 'd' in the pattern needs a decimal digit, any other character must match itself, so
        // "2026-1-13" or a space instead of 'T' is refused.
        if (want == 'd' ? !(text[i] >= '0' && text[i] <= '9') : text[i] != want)
            return false;
    }
    return true;
}

} // namespace

// ---------------------------------------------------------------------------
// history

int CheckHistory(CliContext& c)
{
    // Only an empty serial is refused here; whether any record has it is decided by RunHistory.
    return c.Args.Args[0].empty() ? c.Usage("history needs a serial number") : CLI_EXIT_OK;
}

int RunHistory(CliContext& c)
{
    std::unique_ptr<CUnitStore> store;
    int status = OpenForReading(c, store);
    if (status != CLI_EXIT_OK)
        return status;
    UnitQuery query;
    query.Serial = c.Args.Args[0];
    std::vector<UnitRecord> records;
    // The query filters on the serial alone; a failing Find is reported with the store's own error
    // text.
    if (!store->Find(query, records))
        return c.Fail(FailureKind::Refused, store->LastError());
    // The host name is fetched once and passed to UnitShownState for every record.
    const std::string host = HostName();
    CJsonWriter& json = c.Report.Json;
    // The JSON object is opened before the loop and closed after it, so it stays balanced even
    // when no record matched.
    json.BeginObject().Field("serial", query.Serial).Field("database", store->Where()).Key("records").BeginArray();
    std::string text = query.Serial + ": " + std::to_string(records.size()) +
                       (records.size() == 1 ? " record" : " records") + " in " + store->Where() + "\n";
    for (const UnitRecord& r : records) {
        const std::string shown = UnitShownState(r, host);
        RecordJson(json, r, shown);
        // Each record becomes a block: a line with start time, shown state, failure kind and
        // duration, then indented lines for station, image, backup, each step, the failure message
        // and the unit id.
        text += "\n" + r.Started + "  " + shown;
        if (!r.FailureKind.empty())
            text += " (" + r.FailureKind + ")";
        // Duration returns "" for a record without a readable end time, and then no " in ..." is
        // added.
        const std::string took = Duration(r.Started, r.Ended);
        if (!took.empty())
            text += " in " + took;
        text += "\n  station " + r.StationId + ", port " + OrDash(r.Port) + ", " + OrDash(r.Transport) + ", chip " +
                OrDash(r.Chip) + ", " + r.Command + "\n";
        // The image line appears when either the file or the hash is known; the missing one prints
        // as "-".
        if (!r.ImageFile.empty() || !r.ImageSha.empty())
            text += "  image " + OrDash(r.ImageFile) + ", SHA-256 " + OrDash(r.ImageSha) + "\n";
        if (!r.BackupFile.empty())
            text += "  backup " + r.BackupFile + ", SHA-256 " + OrDash(r.BackupSha) + "\n";
        for (const UnitStep& s : r.Steps)
            text += "  step " + s.Name + ": " + OrDash(s.Result) + ", " + s.Started + " to " + OrDash(s.Ended) + "\n";
        if (!r.FailureMessage.empty())
            text += "  why: " + r.FailureMessage + "\n";
        text += "  unit " + r.UnitId + ", pellaro " + OrDash(r.ToolVersion) + "\n";
    }
    json.EndArray().EndObject();
    c.Report.Text = text;
    // The report is filled in before this check, so an unknown serial still prints its "0 records"
    // line while the command ends with CLI_EXIT_FAILED.
    if (records.empty())
        return c.Fail(FailureKind::Refused, "no record of a unit with serial number " + query.Serial, CLI_EXIT_FAILED);
    return CLI_EXIT_OK;
}

// ---------------------------------------------------------------------------
// report

namespace {

// Counts of units by shown state; every Add raises Units and exactly one of the other four
// counters.
struct Tally
{
    uint64_t Units = 0;
    uint64_t Passed = 0;
    uint64_t Failed = 0;
    uint64_t Interrupted = 0;
    uint64_t Running = 0;

    // Any shown state other than passed, failed or interrupted counts as running.
    void Add(const std::string& shown)
    {
        ++Units;
        if (shown == kUnitPassed)
            ++Passed;
        else if (shown == kUnitFailed)
            ++Failed;
        else if (shown == kUnitInterrupted)
            ++Interrupted;
        else
            ++Running;
    }
    // Passed of the units that ended (interrupted ones count as not passed).
    double Yield() const
    {
        // Running units have no outcome yet and are left out: 10 units with 2 running and 6 passed
        // give 6 / 8 = 75.0; with nothing ended the yield is 0.0 rather than a division by zero.
        const uint64_t ended = Units - Running;
        return ended ? 100.0 * static_cast<double>(Passed) / static_cast<double>(ended) : 0.0;
    }
};

struct ReportData
{
    // Totals over every matched record; the maps below split the same records by one key each.
    Tally All;
    // Keyed by failure kind, with "unknown" for failed records that carry none and the interrupted
    // state as a kind of its own.
    std::map<std::string, uint64_t> FailedByKind;   // interrupted counts here too
    // Records without an image hash are gathered under "-".
    std::map<std::string, Tally> ByImage;           // SHA-256
    // When records with one hash carry different file names, the one from the last such record
    // processed is kept.
    std::map<std::string, std::string> ImageNames;  // SHA-256 -> a file name it had
    std::map<std::string, Tally> ByStation;
    // The key is the first 13 characters of the start time, i.e. the date and hour; std::map keeps
    // the hours in text order, which is time order for this fixed-width form.
    std::map<std::string, Tally> ByHour;            // "2026-12-13T08"
    // Start times of the first and last records processed, in the order Find returned them.
    std::string First, Last;
};

std::string Percent(double value)
{
    char text[16];
    // One decimal and a percent sign, e.g. 75.0 becomes "75.0%".
    std::snprintf(text, sizeof text, "%.1f%%", value);
    return text;
}

void TallyJson(CJsonWriter& json, const Tally& t)
{
    // Writes the counts as fields of an object the caller has already opened, so the caller
    // decides what else that object holds.
    json.Field("units", t.Units)
        .Field("passed", t.Passed)
        .Field("failed", t.Failed)
        .Field("interrupted", t.Interrupted)
        .Field("running", t.Running)
        .Key("yield_percent")
        .Raw(Percent(t.Yield()).substr(0, Percent(t.Yield()).size() - 1));
}

std::string TallyText(const Tally& t)
{
    // Interrupted and running counts are added only when non-zero, so a tally with 4 passed of 5
    // reads "5 units, 4 passed, 1 failed, yield 80.0%".
    std::string text = std::to_string(t.Units) + " units, " + std::to_string(t.Passed) + " passed, " +
                       std::to_string(t.Failed) + " failed";
    if (t.Interrupted)
        text += ", " + std::to_string(t.Interrupted) + " interrupted";
    if (t.Running)
        text += ", " + std::to_string(t.Running) + " running";
    return text + ", yield " + Percent(t.Yield());
}

// Escapes the five characters that are special in HTML text and attributes; every value taken from
// records passes through here before it reaches the page.
std::string Html(const std::string& text)
{
    std::string out;
    for (const char ch : text) {
        switch (ch) {
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '&': out += "&amp;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += ch;
        }
    }
    return out;
}

std::string Num(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

// Yield per hour: a bar per hour, passed in green over failed in red, and the
// yield on top.
std::string HourChart(const ReportData& d)
{
    // Sizes in SVG user units: each bar is 28 wide with an 8 gap, the plot is 180 high, starting
    // 24 down and 40 in from the left.
    const double barWidth = 28, gap = 8, height = 180, top = 24, left = 40;
    // Starting at 1 keeps the scale finite when no hour has any units; the largest hour total
    // fills the whole height.
    uint64_t most = 1;
    for (const auto& [hour, t] : d.ByHour)
        most = std::max(most, t.Units);
    // The chart grows with the number of hours but is never drawn narrower than 320.
    const double width = left + static_cast<double>(d.ByHour.size()) * (barWidth + gap) + 20;
    std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + Num(std::max(width, 320.0)) +
                      "\" height=\"" + Num(height + top + 60) + "\" role=\"img\" aria-label=\"yield per hour\">\n";
    svg += "<line x1=\"" + Num(left) + "\" y1=\"" + Num(top + height) + "\" x2=\"" + Num(width) + "\" y2=\"" +
           Num(top + height) + "\" stroke=\"#555\"/>\n";
    svg += "<text x=\"4\" y=\"" + Num(top + 4) + "\" font-size=\"11\">" + std::to_string(most) + "</text>\n";
    double x = left + gap / 2;
    for (const auto& [hour, t] : d.ByHour) {
        // With most at 20, an hour of 10 units with 7 passed gets a scale of 9, a green bar 63
        // high and a red bar of 3 units 27 high stacked on it.
        const double scale = height / static_cast<double>(most);
        const double passedH = static_cast<double>(t.Passed) * scale;
        // Failed, interrupted and running units all fall into the red part, since it is units
        // minus passed.
        const double otherH = static_cast<double>(t.Units - t.Passed) * scale;
        const double base = top + height;
        svg += "<rect x=\"" + Num(x) + "\" y=\"" + Num(base - passedH) + "\" width=\"" + Num(barWidth) +
               "\" height=\"" + Num(passedH) + "\" fill=\"#3a9d4f\"><title>" + Html(hour) + ":00 passed " +
               std::to_string(t.Passed) + "</title></rect>\n";
        svg += "<rect x=\"" + Num(x) + "\" y=\"" + Num(base - passedH - otherH) + "\" width=\"" + Num(barWidth) +
               "\" height=\"" + Num(otherH) + "\" fill=\"#d0453b\"><title>" + Html(hour) + ":00 not passed " +
               std::to_string(t.Units - t.Passed) + "</title></rect>\n";
        // The yield label sits 4 units above the top of the stacked bar.
        svg += "<text x=\"" + Num(x + barWidth / 2) + "\" y=\"" + Num(base - passedH - otherH - 4) +
               "\" font-size=\"10\" text-anchor=\"middle\">" + Html(Percent(t.Yield())) + "</text>\n";
        // Keys of at least 13 characters are labelled by the two hour digits after the 'T';
        // anything shorter is shown whole.
        svg += "<text x=\"" + Num(x + barWidth / 2) + "\" y=\"" + Num(base + 14) +
               "\" font-size=\"10\" text-anchor=\"middle\">" + Html(hour.size() >= 13 ? hour.substr(11, 2) : hour) +
               "h</text>\n";
        x += barWidth + gap;
    }
    svg += "<rect x=\"" + Num(left) + "\" y=\"" + Num(top + height + 30) +
           "\" width=\"10\" height=\"10\" fill=\"#3a9d4f\"/><text x=\"" + Num(left + 14) + "\" y=\"" +
           Num(top + height + 39) + "\" font-size=\"11\">passed</text>\n";
    svg += "<rect x=\"" + Num(left + 70) + "\" y=\"" + Num(top + height + 30) +
           "\" width=\"10\" height=\"10\" fill=\"#d0453b\"/><text x=\"" + Num(left + 84) + "\" y=\"" +
           Num(top + height + 39) + "\" font-size=\"11\">failed or interrupted</text>\n";
    return svg + "</svg>\n";
}

// Failures by kind: one horizontal bar each.
std::string KindChart(const ReportData& d)
{
    // Labels are right-aligned to x 110 and the longest bar is 360 wide.
    const double rowHeight = 24, left = 110, barMax = 360;
    // Starting at 1 avoids dividing by zero; the kind with the largest count gets the full width.
    uint64_t most = 1;
    for (const auto& [kind, count] : d.FailedByKind)
        most = std::max(most, count);
    // At least one row of height is kept so the "no failures" text has room.
    const double height = static_cast<double>(std::max<size_t>(d.FailedByKind.size(), 1)) * rowHeight + 10;
    std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + Num(left + barMax + 60) +
                      "\" height=\"" + Num(height) + "\" role=\"img\" aria-label=\"failures by kind\">\n";
    if (d.FailedByKind.empty())
        svg += "<text x=\"4\" y=\"18\" font-size=\"12\">no failures</text>\n";
    double y = 5;
    for (const auto& [kind, count] : d.FailedByKind) {
        // Bars are scaled against the largest count: with counts 8 and 2, the bars are 360 and 90
        // wide.
        const double w = barMax * static_cast<double>(count) / static_cast<double>(most);
        svg += "<text x=\"" + Num(left - 6) + "\" y=\"" + Num(y + 15) +
               "\" font-size=\"12\" text-anchor=\"end\">" + Html(kind) + "</text>\n";
        // Interrupted records are drawn grey to set them apart from failures with a kind.
        svg += "<rect x=\"" + Num(left) + "\" y=\"" + Num(y + 3) + "\" width=\"" + Num(w) +
               "\" height=\"16\" fill=\"" + (kind == kUnitInterrupted ? "#8a8a8a" : "#d0453b") + "\"/>\n";
        svg += "<text x=\"" + Num(left + w + 6) + "\" y=\"" + Num(y + 15) + "\" font-size=\"12\">" +
               std::to_string(count) + "</text>\n";
        y += rowHeight;
    }
    return svg + "</svg>\n";
}

std::string TallyRow(const std::string& name, const Tally& t)
{
    // name goes into the cell as it is, so callers escape it first; this lets the image row carry
    // a <code> element.
    return "<tr><td>" + name + "</td><td>" + std::to_string(t.Units) + "</td><td>" + std::to_string(t.Passed) +
           "</td><td>" + std::to_string(t.Failed) + "</td><td>" + std::to_string(t.Interrupted) + "</td><td>" +
           Html(Percent(t.Yield())) + "</td></tr>\n";
}

std::string HtmlPage(const ReportData& d, const std::string& scope, const std::string& made)
{
    // The header row is shared by the three tables.
    const char head[] = "<tr><th></th><th>units</th><th>passed</th><th>failed</th><th>interrupted</th><th>yield</th></tr>\n";
    // The content security policy forbids loading anything except inline styles; the charts are
    // inline SVG, so the page needs no other file.
    std::string page =
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
        "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'\">\n"
        "<title>Pellaro unit report</title>\n<style>\n"
        "body{font-family:sans-serif;margin:24px;color:#222}table{border-collapse:collapse;margin:8px 0 20px}\n"
        "td,th{border:1px solid #ccc;padding:3px 10px;text-align:right}td:first-child,th:first-child{text-align:left}\n"
        "th{background:#eee}.big{font-size:20px}code{font-size:12px}\n</style></head><body>\n";
    page += "<h1>Unit report</h1>\n<p>" + Html(scope) + "<br>made " + Html(made) + "</p>\n";
    page += "<p class=\"big\">" + Html(TallyText(d.All)) + "</p>\n";
    page += "<h2>Yield per hour (UTC)</h2>\n" + HourChart(d);
    page += "<h2>Failures by kind</h2>\n" + KindChart(d);
    page += "<h2>Per image</h2>\n<table>\n" + std::string(head);
    for (const auto& [sha, t] : d.ByImage) {
        const auto name = d.ImageNames.find(sha);
        // Each image row shows the short hash and, when one was recorded, the file name; the "-"
        // group of records without a hash shows just "-".
        page += TallyRow("<code>" + Html(Short(sha)) + "</code> " +
                             Html(name == d.ImageNames.end() ? std::string() : name->second),
                         t);
    }
    page += "</table>\n<h2>Per station</h2>\n<table>\n" + std::string(head);
    for (const auto& [station, t] : d.ByStation)
        page += TallyRow(Html(station), t);
    page += "</table>\n<h2>Per hour (UTC)</h2>\n<table>\n" + std::string(head);
    for (const auto& [hour, t] : d.ByHour)
        page += TallyRow(Html(hour + ":00"), t);
    return page + "</table>\n</body></html>\n";
}

} // namespace

int CheckReport(CliContext& c)
{
    // Both bounds accept only the shapes IsTimeArg allows; an option that is absent is not
    // checked.
    for (const char* option : {"--since", "--until"})
        if (c.Args.Has(option) && !IsTimeArg(c.Args.Value(option)))
            return c.Usage(std::string(option) + ": '" + c.Args.Value(option) +
                           "' is not a UTC time like 2026-12-13 or 2026-12-13T08:00");
    if (c.Args.Has("--image")) {
        const std::string sha = c.Args.Value("--image");
        // Up to 64 hex digits are accepted, so a leading part of a hash can be given; case is left
        // to RunReport, which lowers it.
        const bool hex = sha.size() <= 64 &&
                         std::all_of(sha.begin(), sha.end(), [](char ch) { return std::isxdigit(static_cast<unsigned char>(ch)); });
        if (!hex)
            return c.Usage("--image: '" + sha + "' is not (the start of) a SHA-256 in hexadecimal");
    }
    // --force only means something together with --html.
    if (c.Args.Has("--force") && !c.Args.Has("--html"))
        return c.Usage("--force goes with --html FILE");
    if (c.Args.Has("--html") && !c.Args.Has("--force")) {
        struct stat info {};
        // Without --force an existing file at the --html path is refused before any record is
        // read, so a report is not written only to fail at the end.
        if (::stat(c.Args.Value("--html").c_str(), &info) == 0)
            return c.Usage(c.Args.Value("--html") + " exists; give --force to replace it");
    }
    return CLI_EXIT_OK;
}

int RunReport(CliContext& c)
{
    std::unique_ptr<CUnitStore> store;
    int status = OpenForReading(c, store);
    if (status != CLI_EXIT_OK)
        return status;
    UnitQuery query;
    query.Since = c.Args.Value("--since");
    query.Until = c.Args.Value("--until");
    query.StationId = c.Args.Value("--station");
    std::string sha = c.Args.Value("--image");
    // Hex digits are lowered before the query, so an upper-case --image selects the same records
    // as the lower-case form.
    std::transform(sha.begin(), sha.end(), sha.begin(), [](char ch) { return static_cast<char>(std::tolower(static_cast<unsigned char>(ch))); });
    query.ImageSha = sha;
    // Records are asked for oldest first, which fixes the order the loop sees them in.
    query.OldestFirst = true;
    std::vector<UnitRecord> records;
    if (!store->Find(query, records))
        return c.Fail(FailureKind::Refused, store->LastError());

    const std::string host = HostName();
    ReportData d;
    for (const UnitRecord& r : records) {
        // Every record is tallied once in All and once in each of the image, station and hour
        // maps, so each of those groupings adds up to the totals.
        const std::string shown = UnitShownState(r, host);
        d.All.Add(shown);
        if (shown == kUnitFailed)
            ++d.FailedByKind[r.FailureKind.empty() ? "unknown" : r.FailureKind];
        else if (shown == kUnitInterrupted)
            ++d.FailedByKind[kUnitInterrupted];
        const std::string image = r.ImageSha.empty() ? "-" : r.ImageSha;
        d.ByImage[image].Add(shown);
        if (!r.ImageFile.empty())
            d.ImageNames[image] = r.ImageFile.substr(r.ImageFile.rfind('/') + 1);
        d.ByStation[r.StationId].Add(shown);
        // A start time shorter than 13 characters is used whole as its hour key.
        d.ByHour[r.Started.substr(0, 13)].Add(shown);
        if (d.First.empty())
            d.First = r.Started;
        d.Last = r.Started;
    }

    // scope describes the filters in effect and is shared by the text report and the HTML page.
    std::string scope = "records of " + store->Where();
    if (!query.Since.empty())
        scope += " since " + query.Since;
    if (!query.Until.empty())
        scope += " until " + query.Until;
    if (!query.StationId.empty())
        scope += ", station " + query.StationId;
    if (!query.ImageSha.empty())
        scope += ", image " + query.ImageSha;

    CJsonWriter& json = c.Report.Json;
    json.BeginObject().Field("database", store->Where());
    // Filters that were not given are written as null rather than as empty strings.
    json.Key("since");
    query.Since.empty() ? json.Null() : json.String(query.Since);
    json.Key("until");
    query.Until.empty() ? json.Null() : json.String(query.Until);
    json.Key("station");
    query.StationId.empty() ? json.Null() : json.String(query.StationId);
    json.Key("image");
    query.ImageSha.empty() ? json.Null() : json.String(query.ImageSha);
    // The totals go straight into the top-level object next to the filters, not under a key of
    // their own.
    TallyJson(json, d.All);
    json.Key("failed_by_kind").BeginObject();
    for (const auto& [kind, count] : d.FailedByKind)
        json.Field(kind.c_str(), count);
    json.EndObject().Key("per_image").BeginArray();
    for (const auto& [image, t] : d.ByImage) {
        json.BeginObject().Field("image_sha256", image);
        const auto name = d.ImageNames.find(image);
        json.Key("image");
        name == d.ImageNames.end() ? json.Null() : json.String(name->second);
        TallyJson(json, t);
        json.EndObject();
    }
    json.EndArray().Key("per_station").BeginArray();
    for (const auto& [station, t] : d.ByStation) {
        json.BeginObject().Field("station_id", station);
        TallyJson(json, t);
        json.EndObject();
    }
    json.EndArray().Key("per_hour").BeginArray();
    for (const auto& [hour, t] : d.ByHour) {
        // The hour key gets ":00Z" so the JSON carries a full UTC time of the hour's start.
        json.BeginObject().Field("hour", hour + ":00Z");
        TallyJson(json, t);
        json.EndObject();
    }
    json.EndArray();

    std::string text = "Report of " + scope + "\n" + TallyText(d.All) + "\n";
    if (!d.FailedByKind.empty()) {
        text += "Failed by kind:";
        for (const auto& [kind, count] : d.FailedByKind)
            text += " " + kind + " " + std::to_string(count);
        text += "\n";
    }
    text += "Per image:\n";
    for (const auto& [image, t] : d.ByImage) {
        const auto name = d.ImageNames.find(image);
        text += "  " + Short(image) + " " + (name == d.ImageNames.end() ? std::string("-") : name->second) + ": " +
                TallyText(t) + "\n";
    }
    text += "Per station:\n";
    for (const auto& [station, t] : d.ByStation)
        text += "  " + station + ": " + TallyText(t) + "\n";
    text += "Per hour (UTC):\n";
    for (const auto& [hour, t] : d.ByHour)
        text += "  " + hour + ":00: " + TallyText(t) + "\n";

    if (c.Args.Has("--html")) {
        const std::string path = c.Args.Value("--html");
        // The page is written next to the target under a ".partial" name and renamed only when
        // complete, so the target path never holds a half-written page.
        const std::string partial = path + ".partial";
        {
            // The stream lives in this block, so it is closed before the rename below.
            std::ofstream out(partial, std::ios::binary | std::ios::trunc);
            out << HtmlPage(d, scope, UnitTimeNow());
            out.flush();
            // A failed write removes the partial file and closes the JSON object before failing,
            // so the JSON output stays well-formed.
            if (!out) {
                ::unlink(partial.c_str());
                json.EndObject();
                return c.Fail(FailureKind::File, "cannot write " + partial + ": " + std::strerror(errno));
            }
        }
        // std::rename replaces an existing file at path; CheckReport has allowed that only with
        // --force.
        if (std::rename(partial.c_str(), path.c_str()) != 0) {
            ::unlink(partial.c_str());
            json.EndObject();
            return c.Fail(FailureKind::File, "cannot rename " + partial + " to " + path + ": " + std::strerror(errno));
        }
        // The html field is added only after the rename succeeded.
        json.Field("html", path);
        text += "HTML report: " + path + "\n";
    }
    json.EndObject();
    c.Report.Text = text;
    return CLI_EXIT_OK;
}

// ---------------------------------------------------------------------------
// db status, db flush

int RunDbStatus(CliContext& c)
{
    std::unique_ptr<CUnitStore> store;
    int status = OpenForReading(c, store);
    if (status != CLI_EXIT_OK)
        return status;
    CJsonWriter& json = c.Report.Json;
    json.BeginObject()
        .Field("engine", store->Engine())
        .Field("database", store->Where())
        .Field("schema_version", static_cast<uint32_t>(UnitSchemaVersion()));
    std::vector<UnitRecord> records;
    // Reachability is tested by running a query with no filters; its result also gives the record
    // count.
    const bool reachable = store->Find(UnitQuery(), records) != 0;
    json.Field("reachable", reachable);
    json.Key("records");
    // records is null when the store could not be queried, not 0.
    reachable ? json.Number(records.size()) : json.Null();
    std::string text = "Database: " + store->Where() + " (" + store->Engine() + ", schema version " +
                       std::to_string(UnitSchemaVersion()) + ")\n";
    text += reachable ? "Records: " + std::to_string(records.size()) + "\n"
                      : "Records: unknown, " + store->LastError() + "\n";
    // Only a spooled store has a spool to describe; other engines get no spool section.
    if (auto* spooled = dynamic_cast<CSpooledUnitStore*>(store.get())) {
        std::string oldest;
        // Spooled also returns the time of the oldest waiting record through the pointer, or
        // leaves it empty.
        const size_t waiting = spooled->Spooled(&oldest);
        json.Key("spool").BeginObject().Field("file", spooled->Spool().Where()).Field("records", static_cast<uint64_t>(waiting));
        json.Key("oldest");
        oldest.empty() ? json.Null() : json.String(oldest);
        json.EndObject();
        text += "Spool: " + spooled->Spool().Where() + ", " + std::to_string(waiting) +
                (waiting == 1 ? " record" : " records") + " waiting" + (oldest.empty() ? "" : ", oldest from " + oldest) +
                (waiting ? " ('pellaro db flush' delivers them)" : "") + "\n";
    }
    json.EndObject();
    c.Report.Text = text;
    // The report is complete before this point, so an unreachable store still prints its engine
    // and error while the command fails.
    if (!reachable)
        return c.Fail(FailureKind::Refused, store->LastError());
    return CLI_EXIT_OK;
}

int RunDbFlush(CliContext& c)
{
    std::unique_ptr<CUnitStore> store;
    int status = OpenForReading(c, store);
    if (status != CLI_EXIT_OK)
        return status;
    // Only a spooled store can be flushed; any other store is a usage error naming its engine.
    auto* spooled = dynamic_cast<CSpooledUnitStore*>(store.get());
    if (!spooled)
        return c.Usage(std::string("the spool belongs to a PostgreSQL database; ") + store->Where() + " is " +
                       store->Engine());
    size_t delivered = 0;
    // Flush reports through the pointer how many records it delivered, even when it stops partway.
    const int flushed = spooled->Flush(&delivered);
    // The waiting count is read after the flush, so it shows what is still left in the spool.
    const size_t left = spooled->Spooled();
    // The counts are reported before the flush's result is checked, so a partial delivery still
    // shows how far it got.
    c.Report.Json.BeginObject()
        .Field("database", store->Where())
        .Field("delivered", static_cast<uint64_t>(delivered))
        .Field("waiting", static_cast<uint64_t>(left))
        .EndObject();
    c.Report.Text = "Delivered " + std::to_string(delivered) + (delivered == 1 ? " record" : " records") + " to " +
                    store->Where() + "; " + std::to_string(left) + " waiting in the spool.\n";
    if (!flushed)
        return c.Fail(FailureKind::Refused, "the spool was not delivered: " + spooled->LastError());
    return CLI_EXIT_OK;
}
