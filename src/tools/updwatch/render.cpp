/*
 * Shows followed events and a run's outcome in one of three styles, chosen by MakeRenderer: plain
 * lines, a terminal bar kept on the last line with other lines printed above it, or one JSON
 * object per line. Every write is flushed at once, so a reader of a pipe sees each change as it
 * happens. Message and log text is escaped before it reaches a terminal. Outcome and BarLine turn
 * a record into the outcome line and the bar line, and BarLine is also used apart from the
 * renderers.
 */
#include "render.h"

#include <json-c/json.h>

#include <algorithm>
#include <memory>
#include <string>

#include "printable.h"

namespace updwatch {
namespace {

constexpr int kBarMax = 40;          // the widest bar
constexpr int kBarMin = 10;          // below this the bar is left out
// This is the width of the longest phase name, so the bar starts in the same column for every
// phase.
constexpr int kPhaseWidth = 14;      // "boot partition"
constexpr int kAssumedColumns = 80;  // when the terminal does not tell its width
// These ANSI colour sequences are used only for the terminal renderer's outcome line.
constexpr const char kRed[] = "\033[31m", kGreen[] = "\033[32m", kReset[] = "\033[0m";

// A JSON object released with json_object_put.
struct JsonPut {
    // Dropping the object's reference also frees every value added to it with Add.
    void operator()(json_object *o) const { json_object_put(o); }
};
using JsonObject = std::unique_ptr<json_object, JsonPut>;

// json-c takes over the reference to value, so the caller must not put it.
void Add(const JsonObject &o, const char *key, json_object *value) { json_object_object_add(o.get(), key, value); }

// A text from the followed files as a line of the terminal: anyone who
// can write the message or the log must not move the cursor, clear the screen or print a fake
// outcome, so control bytes are shown escaped (JSON escapes them itself; a notice shows what it
// quotes of a file escaped already).
std::string Shown(const std::string &text) { return tools::Printable(text, true); }

// A success record has number 0 but shows 100. Any other number is clamped to 0..100, so -21 gives
// 0 and 130 gives 100.
int Percent(const Record &r) {
    if (IsSuccess(r)) return 100;
    return std::clamp(r.number, 0, 100);
}

}  // namespace

// Any record that is not a failure is reported as success. For example, "A:-16" gives "outcome:
// failed in analysis with exit code 16: " followed by the table's meaning of 16 in phase 'A'.
std::string Outcome(const Record &last) {
    int code = RunCode(last);
    if (!IsFailure(last)) return "outcome: success: the update has been completed (exit code 0)";
    // A run fails in 'R' or 'S' only when it cannot return to its working directory at the end.
    std::string where = IsFinishedStatus(last.status) ? "at the end" : "in " + std::string(PhaseName(last.status));
    std::string line = "outcome: failed " + where + " with exit code " + std::to_string(code) + ": " +
                       ExitCodeMeaning(code, last.status);
    if (const char *note = RecordCodeNote(code, last.status)) line += std::string(" (") + note + ")";
    return line;
}

std::string BarLine(const Record &record, int columns) {
    // Subtracting one keeps the line out of the last column, so 80 columns give a width of 79.
    const int width = (columns > 0 ? columns : kAssumedColumns) - 1;
    int percent = Percent(record);
    std::string number = std::to_string(percent) + "%";
    // The fixed parts take 22 columns: the 14-column phase, " [", "] " and a 4-column percentage.
    // With a width of 79, the bar is min(40, 57) = 40 wide. The bar appears only from 32 usable
    // columns (33 columns) up.
    int barWidth = std::min(kBarMax, width - (kPhaseWidth + 1 + 2 + 1 + 4));
    if (barWidth >= kBarMin) {
        // Integer division floors, so 55% of a 40-wide bar fills 22 cells, and 100% fills all of
        // them.
        int filled = percent * barWidth / 100;
        std::string phase = PhaseName(record.status);
        // Names shorter than 14 are padded with blanks so the bar's left edge stays put.
        phase.resize(kPhaseWidth, ' ');
        // The percentage is right-aligned in 4 columns, so "5%" gets two leading blanks and "100%"
        // none.
        return phase + " [" + std::string(static_cast<size_t>(filled), '#') +
               std::string(static_cast<size_t>(barWidth - filled), '.') + "] " + std::string(4 - number.size(), ' ') +
               number;
    }
    // On a narrow terminal only the phase and percentage are shown, cut to the width. One column
    // gives a width of 0 and so an empty line.
    std::string line = std::string(PhaseName(record.status)) + " " + number;
    if (width <= 0) return "";
    if (line.size() > static_cast<size_t>(width)) line.resize(static_cast<size_t>(width));
    return line;
}

namespace {

class PlainRenderer : public Renderer {
public:
    explicit PlainRenderer(FILE *out) : out_(out) {}
    void Show(const Event &e) override {
        switch (e.kind) {
            case Event::kProgress:
                // A failure record has a negative number, so it prints no phase line here. End
                // reports it.
                if (!IsFailure(e.record)) std::fprintf(out_, "phase: %s %d%%\n", PhaseName(e.record.status), Percent(e.record));
                break;
            case Event::kMessage: std::fprintf(out_, "message: %s\n", Shown(e.text).c_str()); break;
            case Event::kLog: std::fprintf(out_, "log: %s\n", Shown(e.text).c_str()); break;
            case Event::kNotice: std::fprintf(out_, "notice: %s\n", e.text.c_str()); break;
        }
        std::fflush(out_);
    }
    void End(const Record &last) override {
        std::fprintf(out_, "%s\n", Outcome(last).c_str());
        std::fflush(out_);
    }

private:
    FILE *out_;
};

// Keeps one bar line at the bottom, as wide as the terminal: other lines are printed above it.
class TerminalRenderer : public Renderer {
public:
    TerminalRenderer(FILE *out, int columns) : out_(out), columns_(columns) {}
    void Show(const Event &e) override {
        switch (e.kind) {
            case Event::kProgress:
                if (!IsFailure(e.record)) {
                    // Only the latest non-failure progress record is kept. Every event redraws it,
                    // so the bar reappears under each line printed above.
                    bar_ = e.record;
                    haveBar_ = true;
                }
                break;
            case Event::kMessage: Above("message: " + Shown(e.text)); break;
            case Event::kLog: Above("log: " + Shown(e.text)); break;
            case Event::kNotice: Above("notice: " + e.text); break;
        }
        DrawBar();
    }
    void End(const Record &last) override {
        // The bar line has no newline of its own. Ending it here keeps the bar and puts the
        // outcome on the next line.
        if (haveBar_) std::fputs("\n", out_);
        std::fprintf(out_, "%s%s%s\n", IsFailure(last) ? kRed : kGreen, Outcome(last).c_str(), kReset);
        std::fflush(out_);
    }
    // The bar is redrawn from the kept record at the new width. Nothing is drawn before the first
    // progress record.
    void Resize(int columns) override {
        columns_ = columns;
        DrawBar();
    }

private:
    // "\r\033[K" moves to the first column and clears the line, so the text overwrites the bar.
    // The newline leaves the text above the bar's new place.
    void Above(const std::string &line) { std::fprintf(out_, "\r\033[K%s\n", line.c_str()); }
    void DrawBar() {
        // No newline follows, so the next "\r\033[K" can overwrite the bar. The flush also pushes
        // out lines written by Above when there is no bar yet.
        if (haveBar_) std::fprintf(out_, "\r\033[K%s", BarLine(bar_, columns_).c_str());
        std::fflush(out_);
    }
    FILE *out_;
    int columns_;
    // This value is meaningful only once haveBar_ is set.
    Record bar_;
    bool haveBar_ = false;
};

class JsonRenderer : public Renderer {
public:
    explicit JsonRenderer(FILE *out) : out_(out) {}
    void Show(const Event &e) override {
        JsonObject o(json_object_new_object());
        switch (e.kind) {
            case Event::kProgress:
                Add(o, "event", json_object_new_string("progress"));
                // The status is a single char with no terminator, so its length is given
                // explicitly.
                Add(o, "status", json_object_new_string_len(&e.record.status, 1));
                Add(o, "phase", json_object_new_string(PhaseName(e.record.status)));
                // The raw number is given, negative in a failure record, unlike the clamped
                // percentage of the other styles.
                Add(o, "number", json_object_new_int(e.record.number));
                break;
            case Event::kMessage:
                Add(o, "event", json_object_new_string("message"));
                // json-c escapes control bytes itself, so the text goes in as read.
                Add(o, "text", json_object_new_string(e.text.c_str()));
                break;
            case Event::kLog:
                Add(o, "event", json_object_new_string("log"));
                Add(o, "line", json_object_new_string(e.text.c_str()));
                break;
            case Event::kNotice:
                Add(o, "event", json_object_new_string("notice"));
                Add(o, "text", json_object_new_string(e.text.c_str()));
                break;
        }
        Emit(o);
    }
    void End(const Record &last) override {
        int code = RunCode(last);
        JsonObject o(json_object_new_object());
        Add(o, "event", json_object_new_string("end"));
        Add(o, "status", json_object_new_string_len(&last.status, 1));
        Add(o, "phase", json_object_new_string(PhaseName(last.status)));
        Add(o, "outcome", json_object_new_string(IsFailure(last) ? "failed" : "success"));
        // The code is 0 for a success record and the negated number for a failure.
        Add(o, "code", json_object_new_int(code));
        Add(o, "meaning", json_object_new_string(ExitCodeMeaning(code, last.status)));
        if (const char *note = RecordCodeNote(code, last.status)) Add(o, "note", json_object_new_string(note));
        Emit(o);
    }

private:
    void Emit(const JsonObject &o) {
        std::fprintf(out_, "%s\n",
                     json_object_to_json_string_ext(o.get(), JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE));
        std::fflush(out_);
    }
    FILE *out_;
};

}  // namespace

// Any style other than terminal or JSON, kPlain included, gives plain lines. Only the terminal
// renderer uses columns.
std::unique_ptr<Renderer> MakeRenderer(Style style, FILE *out, int columns) {
    switch (style) {
        case Style::kTerminal: return std::make_unique<TerminalRenderer>(out, columns);
        case Style::kJson: return std::make_unique<JsonRenderer>(out);
        default: return std::make_unique<PlainRenderer>(out);
    }
}

}  // namespace updwatch
